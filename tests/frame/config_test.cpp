/*
 * Checks how settings travel between a JSON file, an in-memory map and the credential store, and
 * how odd stored values are read through View. The Config tests put a file at SETTINGS_PATH or a
 * key in the fixture's store, call load_config or save_config, then compare the resulting map,
 * file text, store contents and printed lines. The API key is the special case: it belongs in the
 * store, and stays in the file only while the store has not taken it over. The SettingsView tests
 * need neither file nor store, since they build their maps directly.
 */
#include "core/frame/config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "core/frame/credentials.h"
#include "core/frame/paths.h"
#include "support/test_support.h"

namespace quillory::config {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The store the program would use, minus the OS: a value, or a failure on demand.
class MemoryStore final : public CredentialStore {
 public:
  // The tests set and inspect this directly, so they can tell what the store holds without going
  // through load_config.
  std::string key;
  // While set, both read and write throw, and key keeps its old value. A test can switch it on and
  // off between calls.
  bool broken = false;
  // Counts attempts, not successes: write raises it before it can throw, so a failed write
  // followed by a good one adds 2.
  int writes = 0;
  std::string read() override {
    if (broken) throw CredentialStoreError("store unavailable");
    return key;
  }
  void write(const std::string& k) override {
    ++writes;
    if (broken) throw CredentialStoreError("store unavailable");
    key = k;
  }
};

class Config : public ::testing::Test {
 protected:
  // Runs before each test body, so the loads and saves of a Config test reach this fixture's
  // store.
  void SetUp() override { install_credential_store(store); }
  void TearDown() override { install_credential_store(nullptr); }

  // Runs f and returns what it printed.
  template <class F>
  std::string printed(F f) {
    ::testing::internal::CaptureStdout();
    // GoogleTest allows one stdout capture at a time, so f must not call printed itself. Its own
    // failure messages go to stdout too, so an EXPECT that fails inside f ends up in the returned
    // text.
    f();
    return ::testing::internal::GetCapturedStdout();
  }

  // Shared with the code under test, so a key or broken flag set here takes effect at the next
  // load or save. GoogleTest builds a new fixture for each test, so the key, flag and count start
  // afresh.
  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
};

// The preview's default follows the machine's cores.
const std::string DEFAULT_FILE =
    "{\n"
    "  \"model_size\": \"small\",\n"
    "  \"language\": \"en\",\n"
    "  \"languages\": [],\n"
    "  \"language_hotkey\": \"\",\n"
    "  \"vad_filter\": false,\n"
    "  \"beam_size\": 5,\n"
    "  \"temperature\": 0.0,\n"
    "  \"condition_on_previous_text\": false,\n"
    "  \"fitted_window\": true,\n"
    "  \"finish_while_speaking\": true,\n"
    "  \"auto_stop_silence_s\": 0,\n"
    "  \"transcription_backend\": \"local\",\n"
    "  \"transcription_server_url\": \"\",\n"
    "  \"transcription_server_model\": \"whisper-1\",\n"
    "  \"hotkey_enabled\": true,\n"
    "  \"hotkey\": \"<ctrl>+<alt>+d\",\n"
    "  \"hotkey_mode\": \"hold\",\n"
    "  \"keep_microphone_ready\": false,\n"
    "  \"microphone\": \"\",\n"
    "  \"sound_cues\": false,\n"
    "  \"paste_last_hotkey\": \"\",\n"
    "  \"live_preview\": \"" +
    std::string(default_live_preview(std::thread::hardware_concurrency())) +
    "\",\n"
    "  \"appearance\": \"system\",\n"
    "  \"mode\": \"Note\",\n"
    "  \"intensity\": \"Polish\",\n"
    "  \"voice_profile_enabled\": true,\n"
    "  \"cleaner_backend\": \"auto\",\n"
    "  \"ollama_url\": \"http://127.0.0.1:11434\",\n"
    "  \"ollama_model\": \"llama3.1:8b\",\n"
    "  \"openrouter_api_key\": \"\",\n"
    "  \"openrouter_model\": \"anthropic/claude-haiku-4.5\",\n"
    "  \"history_limit\": 25\n"
    "}";

// A missing file is the normal first run, not a load failure: nothing is printed, and loading does
// not create the file. The fixture deletes no files, so the test depends on starting without one.
TEST_F(Config, FreshStartUsesDefaultsAndWritesNothing) {
  EXPECT_EQ(printed([] { EXPECT_EQ(load_config(), DEFAULT_CONFIG); }), "");
  EXPECT_FALSE(fs::exists(paths::SETTINGS_PATH()));
  // A new setting has to be added to this count and, in its table position, to DEFAULT_FILE.
  EXPECT_EQ(DEFAULT_CONFIG.size(), 32u);
  EXPECT_EQ(DEFAULT_CONFIG["hotkey"], "<ctrl>+<alt>+d");
}

TEST(ConfigDefaults, LivePreviewNeedsFourCores) {
  // Zero is a real input: std::thread::hardware_concurrency returns it when the number of cores is
  // unknown, and the preview is then off. The rows 3 and 4 pin both sides of the limit.
  const std::pair<unsigned, const char*> rows[] = {{0, "off"}, {1, "off"},    {2, "off"},
                                                   {3, "off"}, {4, "window"}, {16, "window"}};
  // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
  // addresses.
  for (const auto& [cores, value] : rows) EXPECT_STREQ(default_live_preview(cores), value) << cores;
}

// Compares the text byte for byte, so key order, the two-space indent, number format (0.0 against
// 0) and the absence of a final newline are all part of the contract.
TEST_F(Config, SaveOfDefaultsWritesTheExactFile) {
  EXPECT_TRUE(save_config(DEFAULT_CONFIG).ok());
  EXPECT_EQ(read_file(paths::SETTINGS_PATH()), DEFAULT_FILE);
}

TEST_F(Config, HandEditedFileKeepsKnownKeysAndDropsTheRest) {
  // The two raw literals join into one JSON object. It mixes an unknown key, a known key with the
  // wrong type and text outside ASCII, with the keys out of table order.
  write_file(paths::SETTINGS_PATH(),
             R"({"extra": [1, 2], "mode": "Reply", "ollama_model": "llämä 😀", "history_limit": "lots",)"
             R"( "temperature": 0.25})");
  const Settings loaded = load_config();
  EXPECT_EQ(loaded["mode"], "Reply");
  EXPECT_EQ(loaded["history_limit"], "lots") << "values are taken as stored";
  EXPECT_FALSE(loaded.contains("extra"));
  // Keys the file lacks are filled in from the defaults, so a loaded map has the full set whatever
  // the file held.
  EXPECT_EQ(loaded.size(), DEFAULT_CONFIG.size());
  EXPECT_EQ(loaded.begin().key(), "model_size") << "table order, not file order";

  EXPECT_TRUE(save_config(loaded).ok());
  std::string expected = DEFAULT_FILE;
  // The text in from must occur in expected: otherwise find gives npos, and replace throws
  // std::out_of_range instead of quietly leaving the text unchanged.
  auto swap = [&](const std::string& from, const std::string& to) {
    expected.replace(expected.find(from), from.size(), to);
  };
  swap("\"mode\": \"Note\"", "\"mode\": \"Reply\"");
  swap("\"llama3.1:8b\"", "\"ll\\u00e4m\\u00e4 \\ud83d\\ude00\"");
  swap("\"history_limit\": 25", "\"history_limit\": \"lots\"");
  swap("\"temperature\": 0.0", "\"temperature\": 0.25");
  EXPECT_EQ(read_file(paths::SETTINGS_PATH()), expected);
}

TEST_F(Config, BadFilesPrintTheLoadFailureAndKeepDefaults) {
  struct Case {
    const char* name;
    // Puts the bad file, or a directory, at the settings path just before the load.
    std::function<void()> make;
  } cases[] = {
      {"invalid JSON", [] { write_file(paths::SETTINGS_PATH(), "{\"mode\": \"Reply\","); }},
      {"array at the top", [] { write_file(paths::SETTINGS_PATH(), "[{\"mode\": \"Reply\"}]"); }},
      {"a number at the top", [] { write_file(paths::SETTINGS_PATH(), "42"); }},
      {"unreadable", [] { fs::create_directories(paths::SETTINGS_PATH()); }},
  };
  for (const auto& c : cases) {
    // Clears what the case before left behind. The last case needs this, because a directory
    // cannot be created where the regular file holding 42 still stands.
    fs::remove_all(paths::SETTINGS_PATH());
    c.make();
    // Starts as JSON null, so the comparison with the defaults below can pass only if load_config
    // returned them.
    Settings loaded;
    const std::string out = printed([&] { loaded = load_config(); });
    EXPECT_TRUE(out.starts_with("[Config] Load failed: ")) << c.name << ": " << out;
    // Only the prefix and the line count are checked here, since the rest of the message differs
    // with the cause. Exactly one newline means a failure is reported once, on a single line.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.name;
    EXPECT_EQ(loaded, DEFAULT_CONFIG) << c.name;
  }
}

// A bare space as the last part of a combination gains angle brackets on loading. The match is
// narrow: the form already in brackets, the capitalised Space and a lone space without a plus sign
// come through unchanged.
TEST_F(Config, HotkeyMigration) {
  struct Case {
    const char* stored;
    const char* loaded;
  } cases[] = {
      {"<cmd>+<option>+space", "<cmd>+<option>+<space>"},
      {"<ctrl>+space", "<ctrl>+<space>"},
      {"<cmd>+<option>+<space>", "<cmd>+<option>+<space>"},
      {"<cmd>+Space", "<cmd>+Space"},
      {"space", "space"},
  };
  for (const auto& c : cases) {
    Settings file = {{"hotkey", c.stored}};
    write_file(paths::SETTINGS_PATH(), file.dump());
    EXPECT_EQ(load_config()["hotkey"], c.loaded) << c.stored;
  }
}

TEST_F(Config, KeyInTheFileMovesToTheStoreOnTheNextSave) {
  write_file(paths::SETTINGS_PATH(), R"({"openrouter_api_key": "sk-or-file"})");
  const Settings loaded = load_config();
  EXPECT_EQ(loaded["openrouter_api_key"], "sk-or-file");
  // Loading only reads. The key is usable in the map at once, but it reaches the store only with a
  // save.
  EXPECT_EQ(store->key, "");

  EXPECT_TRUE(save_config(loaded).ok());
  EXPECT_EQ(store->key, "sk-or-file");
  // The default file has an empty key, so this equality also proves that the save blanked the key
  // in the file.
  EXPECT_EQ(read_file(paths::SETTINGS_PATH()), DEFAULT_FILE);
  EXPECT_EQ(load_config()["openrouter_api_key"], "sk-or-file") << "read back from the store";
}

TEST_F(Config, KeyOnlyInTheStoreSurvivesAnEmptyFileValue) {
  // An empty string, null and false in the file all mean that the file has no key, so the store's
  // key is used. Saving the loaded map must then not take the blank file value for a wish to
  // delete the stored key.
  for (const char* file : {R"({"openrouter_api_key": ""})", R"({"openrouter_api_key": null})",
                           R"({"openrouter_api_key": false})"}) {
    store->key = "sk-stored";
    write_file(paths::SETTINGS_PATH(), file);
    const Settings loaded = load_config();
    EXPECT_EQ(loaded["openrouter_api_key"], "sk-stored") << file;
    EXPECT_TRUE(save_config(loaded).ok());
    EXPECT_EQ(store->key, "sk-stored") << file;
  }
}

// A picker click saves the settings: the store, which may take seconds or prompt, is asked
// only when the key changed.
TEST_F(Config, TheStoreIsWrittenOnlyWhenTheKeyChanged) {
  store->key = "sk-stored";
  Settings settings = load_config();
  settings["mode"] = "Reply";
  EXPECT_TRUE(save_config(settings).ok());
  // Only mode differs from what was loaded, so the save has no reason to touch the store.
  EXPECT_EQ(store->writes, 0);
  settings["openrouter_api_key"] = "sk-new";
  EXPECT_TRUE(save_config(settings).ok());
  // The second save of the same map finds sk-new already stored, which is why the count below is 1
  // and not 2.
  EXPECT_TRUE(save_config(settings).ok());
  EXPECT_EQ(store->writes, 1);
  EXPECT_EQ(store->key, "sk-new");

  // A write that failed is tried again by the next save.
  store->broken = true;
  // The failed attempt must not be remembered as stored, or the next save would see no change and
  // the new key would be lost.
  settings["openrouter_api_key"] = "sk-newer";
  EXPECT_FALSE(printed([&] { EXPECT_FALSE(save_config(settings).ok()); }).empty());
  store->broken = false;
  EXPECT_TRUE(save_config(settings).ok());
  EXPECT_EQ(store->key, "sk-newer");
  // One write for sk-new, one failed attempt for sk-newer and one successful retry.
  EXPECT_EQ(store->writes, 3);
}

// The window's start-up: the store is read later, on a worker; a save meanwhile leaves the
// stored key alone, and one after the read asks the store only for a new key.
TEST_F(Config, AKeyReadLaterIsLeftAloneUntilItCame) {
  store->key = "sk-stored";
  Settings settings = load_config(KeyStore::Later);
  // Null marks a key not yet read, which differs from an empty string: saving null leaves the
  // stored key alone, while saving an empty string removes it. View shows both as empty text, so
  // code that must tell them apart has to look at the map.
  EXPECT_TRUE(settings["openrouter_api_key"].is_null());
  EXPECT_EQ(View(settings).openrouter_api_key(), "");
  settings["mode"] = "Reply";
  EXPECT_TRUE(save_config(settings).ok());
  EXPECT_EQ(store->writes, 0);
  EXPECT_EQ(store->key, "sk-stored");
  // A load without KeyStore::Later asks the store straight away, which confirms that the save
  // above neither erased nor replaced the key.
  EXPECT_EQ(load_config()["openrouter_api_key"], "sk-stored");
  EXPECT_EQ(load_config()["mode"], "Reply");

  // Putting the late key into the map must not count as a change: it equals what the store holds,
  // so the save below writes nothing.
  settings["openrouter_api_key"] = read_stored_key();
  EXPECT_EQ(settings["openrouter_api_key"], "sk-stored");
  EXPECT_TRUE(save_config(settings).ok());
  EXPECT_EQ(store->writes, 0);

  // A store that cannot answer leaves the key unread: saves still leave it alone.
  store->broken = true;
  Settings unread;
  EXPECT_NE(printed([&] { unread = read_stored_key(); }).find("Could not read the OpenRouter key"),
            std::string::npos);
  // Null rather than an empty string, because an empty string put into the map would make the next
  // save delete a key that merely could not be read.
  EXPECT_TRUE(unread.is_null());
}

// An empty string in the map is an explicit request to delete. No load comes before the save, so
// the stored key has to go even though this test never read it.
TEST_F(Config, EmptyKeyRemovesTheStoredOne) {
  store->key = "sk-old";
  EXPECT_TRUE(save_config(DEFAULT_CONFIG).ok());
  EXPECT_EQ(store->key, "");
}

// Without a keyring (no Secret Service on the desktop) every other setting still loads and
// saves; only the key is reported, and a key the file held is not lost.
TEST_F(Config, UnavailableStoreLosesNoSetting) {
  write_file(paths::SETTINGS_PATH(), R"({"mode": "Article"})");
  store->broken = true;

  Settings loaded;
  EXPECT_EQ(printed([&] { loaded = load_config(); }),
            "[Config] Could not read the OpenRouter key: store unavailable\n");
  EXPECT_EQ(loaded["mode"], "Article");
  // The immediate load yields an empty string when the store fails, unlike read_stored_key, which
  // yields null.
  EXPECT_EQ(loaded["openrouter_api_key"], "");

  loaded["mode"] = "Reply";
  loaded["openrouter_api_key"] = "sk-typed";
  Status saved;
  EXPECT_EQ(printed([&] { saved = save_config(loaded); }),
            "[Config] Could not store the OpenRouter key: store unavailable\n");
  // The save reports an error although the settings file was written. The returned text is the
  // printed line without its prefix and newline, so a caller can show it as it is.
  EXPECT_EQ(saved.error(), "Could not store the OpenRouter key: store unavailable");
  std::string expected = DEFAULT_FILE;
  // The length 6 is the word Note with its two quotes. The new key is absent from the expected
  // text: a key the file did not hold before is never put there as a fallback.
  expected.replace(expected.find("\"Note\""), 6, "\"Reply\"");
  EXPECT_EQ(read_file(paths::SETTINGS_PATH()), expected) << "saved, with the key still out of the file";
}

// Moving the key out of the file has to wait for the store. If the file were blanked while the
// store fails, the only saved copy would be gone, so the save updates mode and keeps the key where
// it was.
TEST_F(Config, KeyTheFileHoldsStaysThereUntilTheStoreTakesIt) {
  write_file(paths::SETTINGS_PATH(), R"({"openrouter_api_key": "sk-or-file"})");
  store->broken = true;
  Settings loaded = load_config();
  loaded["mode"] = "Reply";
  EXPECT_FALSE(printed([&] { EXPECT_FALSE(save_config(loaded).ok()); }).empty());
  const Settings file = Settings::parse(read_file(paths::SETTINGS_PATH()));
  EXPECT_EQ(file["mode"], "Reply");
  EXPECT_EQ(file["openrouter_api_key"], "sk-or-file");

  store->broken = false;
  EXPECT_TRUE(save_config(loaded).ok());
  EXPECT_EQ(store->key, "sk-or-file");
  // Once the store has accepted the key, the same save empties the file's copy.
  EXPECT_EQ(Settings::parse(read_file(paths::SETTINGS_PATH()))["openrouter_api_key"], "");
}

TEST_F(Config, SaveFailureLeavesTheMapAndReports) {
  // A regular file where the support directory belongs means that the settings file cannot be
  // created inside it.
  testing::write_file(paths::SUPPORT_DIR(), "a file in the way");
  Settings s = DEFAULT_CONFIG;
  Status saved;
  const std::string out = printed([&] { saved = save_config(s); });
  EXPECT_TRUE(out.starts_with("[Config] Save failed: ")) << out;
  EXPECT_EQ("[Config] " + saved.error() + "\n", out);
  EXPECT_EQ(s, DEFAULT_CONFIG);
}

TEST_F(Config, TextThatIsNotUtf8FailsTheSaveCleanly) {
  // Leaves a good file in place, so the check at the end can show that the failed save did not
  // truncate or replace it.
  EXPECT_TRUE(save_config(DEFAULT_CONFIG).ok());
  Settings s = DEFAULT_CONFIG;
  // The byte 0xFF cannot occur in valid UTF-8, so this text has no JSON form.
  s["ollama_model"] = std::string("bad \xff byte");
  const std::string out = printed([&] { EXPECT_FALSE(save_config(s).ok()); });
  EXPECT_TRUE(out.starts_with("[Config] Save failed: ")) << out;
  EXPECT_EQ(read_file(paths::SETTINGS_PATH()), DEFAULT_FILE);
}

TEST_F(Config, DirectoryInPlaceOfTheFile) {
  // A directory at the settings path makes both ways fail: it cannot be read as a file, and a file
  // cannot be put in its place.
  fs::create_directories(paths::SETTINGS_PATH());
  const std::string where = paths::SETTINGS_PATH().string();
  EXPECT_EQ(printed([] { EXPECT_EQ(load_config(), DEFAULT_CONFIG); }),
            "[Config] Load failed: cannot read " + where + ": Is a directory\n");

  Status saved;
  EXPECT_EQ(printed([&] { saved = save_config(DEFAULT_CONFIG); }),
            "[Config] Save failed: cannot replace " + where + ": Is a directory\n");
  EXPECT_FALSE(saved.ok());
  // A failed save must also remove its temporary file, whose name would start with settings.json
  // and a further dot. The directory in the way is named without that dot, so it does not trip the
  // check.
  for (const auto& entry : fs::directory_iterator(paths::SUPPORT_DIR())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("settings.json.")) << entry.path();
  }
}

// A value nested as deep as a 20 KB file can hold (10,000 levels).
Settings nested(int levels) {
  // Zero levels gives the bare text, and each pass wraps it in one more array. The loop works from
  // the inside out and moves the value, so building 10,000 levels needs neither deep recursion nor
  // repeated copies.
  Settings v = "deep";
  for (int i = 0; i < levels; ++i) {
    Settings outer = Settings::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

TEST_F(Config, NestingDeeperThanAnyRealFileIsRefused) {
  // Reading: a nested value under a known or an unknown key, on a worker-sized stack.
  for (const char* key : {"mode", "extra"}) {
    // 100,000 opening and as many closing brackets, far beyond the limit of 64. A reader that used
    // one stack frame per level could overflow the small stack before it reported anything.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    write_file(paths::SETTINGS_PATH(),
               std::string(R"({"intensity": "Shape", ")") + key + "\": " + deep + "}");
    std::string out;
    testing::run_on_stack(testing::SMALL_STACK,
                          [&] { out = printed([] { EXPECT_EQ(load_config(), DEFAULT_CONFIG); }); });
    // The valid intensity in the same file is dropped as well: too much nesting refuses the whole
    // file, even when it sits under a key that would be ignored.
    EXPECT_EQ(out, "[Config] Load failed: JSON nested deeper than 64 levels\n") << key;
  }
  // The deepest path here is five levels: the outer object, two arrays, an object and an array. It
  // stays below the limit, and the nested mode is then kept as stored, without a type check.
  write_file(paths::SETTINGS_PATH(), R"({"extra": [[{"a": [1]}]], "mode": [["Reply"]]})");
  EXPECT_EQ(load_config()["mode"], Settings::parse(R"([["Reply"]])")) << "shallow nesting loads";

  // Writing: refused whole, instead of a file hundreds of megabytes long.
  EXPECT_TRUE(save_config(DEFAULT_CONFIG).ok());
  Settings s = DEFAULT_CONFIG;
  // With a two-space indent, a level at depth d costs about 4d spaces for its opening and closing
  // lines. Over 10,000 levels that adds up to some 200 MB, so the depth has to be checked before
  // the text is built.
  s["mode"] = nested(10'000);
  Status saved;
  EXPECT_EQ(printed([&] { saved = save_config(s); }),
            "[Config] Save failed: the value of mode nests deeper than the 64 levels "
            "settings.json may hold\n");
  EXPECT_FALSE(saved.ok());
  EXPECT_EQ(read_file(paths::SETTINGS_PATH()), DEFAULT_FILE);
  // The settings object itself is the first level, so a value may add 63 more: 1 + 63 = 64, the
  // largest depth allowed.
  s["mode"] = nested(63);
  EXPECT_TRUE(save_config(s).ok()) << "63 levels in a 64-level file";
}

TEST_F(Config, ThousandsOfUnknownKeysAreSkipped) {
  std::string file = "{";
  // Each entry ends in a comma, which the two mode entries appended below rely on to complete a
  // valid object.
  for (int i = 0; i < 100'000; ++i) file += "\"k" + std::to_string(i) + "\": [" + std::to_string(i) + "], ";
  file += R"("mode": "Article", "mode": "Reply"})";
  write_file(paths::SETTINGS_PATH(), file);
  const Settings loaded = load_config();
  EXPECT_EQ(loaded["mode"], "Reply") << "the last of a repeated key";
  EXPECT_EQ(loaded.size(), DEFAULT_CONFIG.size());
}

// One rule per kind of value; a value that does not convert gives the default and says so.
TEST(SettingsView, OddValuesByOneRulePerKind) {
  using Read = std::function<Settings(const View&)>;
  // Each reader turns its getter's result into a Settings value, so whole numbers, fractions,
  // truths and texts can share one table and one comparison.
  const Read beam = [](const View& v) { return v.beam_size(); };
  const Read history = [](const View& v) { return v.history_limit(); };
  const Read temperature = [](const View& v) { return v.temperature(); };
  const Read vad = [](const View& v) { return v.vad_filter(); };
  const Read hotkey_on = [](const View& v) { return v.hotkey_enabled(); };
  const Read language = [](const View& v) { return v.language(); };
  const Read url = [](const View& v) { return v.ollama_url(); };
  const Read model = [](const View& v) { return v.ollama_model(); };
  const Read backend = [](const View& v) { return v.cleaner_backend(); };
  const Read hotkey_mode = [](const View& v) { return v.hotkey_mode(); };
  // The rules differ between a number and the same number as text: -2.9 is cut to -2, but the text
  // 2.5 is refused; 1e12 is clamped to 1,000,000, but a text of eight digits is refused. A lower
  // limit belongs to the setting: history_limit refuses -1, while beam_size accepts -2.
  struct Case {
    const char* name;
    Settings map;
    Read read;
    Settings expected;
    // The line quotes the stored value as compact JSON. A long one is cut, as in the
    // cleaner_backend case, where the first 40 characters remain and an ellipsis follows. Missing
    // keys, and a map that is not an object, take the default without a line.
    std::string line;  // printed, without "[Config] " and the newline; "" for none
  } cases[] = {
      {"whole number as text", {{"beam_size", " 3 "}}, beam, 3, ""},
      {"whole number with sign", {{"history_limit", "+7"}}, history, 7, ""},
      {"fraction cut towards zero", {{"beam_size", -2.9}}, beam, -2, ""},
      {"truth as whole number", {{"beam_size", true}}, beam, 1, ""},
      {"huge whole number clamped", {{"history_limit", 1e12}}, history, 1'000'000, ""},
      {"word for a whole number",
       {{"beam_size", "five"}},
       beam,
       5,
       "Setting beam_size holds \"five\", not a whole number — using 5"},
      {"fraction as text",
       {{"history_limit", "2.5"}},
       history,
       25,
       "Setting history_limit holds \"2.5\", not a whole number — using 25"},
      {"unlimited by hand",
       {{"history_limit", -1}},
       history,
       25,
       "Setting history_limit holds -1, not a whole number of at least 1 — using 25"},
      {"nothing kept by hand",
       {{"history_limit", "0"}},
       history,
       25,
       "Setting history_limit holds \"0\", not a whole number of at least 1 — using 25"},
      {"null whole number",
       {{"beam_size", nullptr}},
       beam,
       5,
       "Setting beam_size holds null, not a whole number — using 5"},
      {"too many digits",
       {{"beam_size", "12345678"}},
       beam,
       5,
       "Setting beam_size holds \"12345678\", not a whole number — using 5"},
      {"number as text", {{"temperature", " 0.4 "}}, temperature, 0.4, ""},
      {"number with exponent", {{"temperature", "1e-1"}}, temperature, 0.1, ""},
      {"word for a number",
       {{"temperature", "warm"}},
       temperature,
       0.0,
       "Setting temperature holds \"warm\", not a number — using 0.0"},
      {"infinite number",
       {{"temperature", "inf"}},
       temperature,
       0.0,
       "Setting temperature holds \"inf\", not a number — using 0.0"},
      {"list for a number",
       {{"temperature", {1, 2}}},
       temperature,
       0.0,
       "Setting temperature holds [1,2], not a number — using 0.0"},
      {"truthy text", {{"vad_filter", "no"}}, vad, true, ""},
      {"empty text is false", {{"hotkey_enabled", ""}}, hotkey_on, false, ""},
      {"zero is false", {{"hotkey_enabled", 0}}, hotkey_on, false, ""},
      {"null is false", {{"hotkey_enabled", nullptr}}, hotkey_on, false, ""},
      {"empty list is false", {{"vad_filter", Settings::array()}}, vad, false, ""},
      {"missing truth takes the default", Settings::object(), hotkey_on, true, ""},
      {"language as stored", {{"language", "fr"}}, language, "fr", ""},
      {"empty language detects", {{"language", ""}}, language, "", ""},
      {"false language detects", {{"language", false}}, language, "", ""},
      {"null language detects", {{"language", nullptr}}, language, "", ""},
      {"number for a language",
       {{"language", 7}},
       language,
       "en",
       "Setting language holds 7, not a language code — using \"en\""},
      {"text outside its choices kept", {{"hotkey_mode", "sideways"}}, hotkey_mode, "sideways", ""},
      {"number for a text",
       {{"ollama_url", 42}},
       url,
       "http://127.0.0.1:11434",
       "Setting ollama_url holds 42, not a text — using \"http://127.0.0.1:11434\""},
      {"null for a text",
       {{"ollama_model", nullptr}},
       model,
       "llama3.1:8b",
       "Setting ollama_model holds null, not a text — using \"llama3.1:8b\""},
      {"long value cut in the line",
       {{"cleaner_backend", Settings::array({"ollama", "openrouter", "off", "auto", "ollama"})}},
       backend,
       "auto",
       "Setting cleaner_backend holds [\"ollama\",\"openrouter\",\"off\",\"auto\",\"oll…, not a text — using "
       "\"auto\""},
      {"not an object at all", Settings::array(), beam, 5, ""},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    // The View is built and read inside the capture, so a line printed at either step is caught.
    const Settings got = c.read(View(c.map));
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Fractions are compared with a tolerance of a few units in the last place, so a parsed 0.1
    // need not match bit for bit. The other kinds must be equal.
    if (c.expected.is_number_float()) {
      EXPECT_DOUBLE_EQ(got.get<double>(), c.expected.get<double>()) << c.name;
    } else {
      EXPECT_EQ(got, c.expected) << c.name;
    }
    EXPECT_EQ(out, c.line.empty() ? "" : "[Config] " + c.line + "\n") << c.name;
  }
}

TEST(SettingsView, DefaultsComeFromTheDefaultMap) {
  const Settings none = Settings::object();
  const View empty(none), defaults(DEFAULT_CONFIG);
  // A View over an empty object has to fall back on each default, while one over DEFAULT_CONFIG
  // reads it from the map. Running the same checks on both shows that the fallbacks agree with the
  // table. The getters are listed by hand, so a new one is covered once it is added here.
  for (const View* v : {&empty, &defaults}) {
    EXPECT_EQ(v->model_size(), DEFAULT_CONFIG["model_size"]);
    EXPECT_EQ(v->language(), DEFAULT_CONFIG["language"]);
    EXPECT_EQ(v->vad_filter(), DEFAULT_CONFIG["vad_filter"]);
    EXPECT_EQ(v->beam_size(), DEFAULT_CONFIG["beam_size"]);
    EXPECT_EQ(v->temperature(), DEFAULT_CONFIG["temperature"]);
    EXPECT_EQ(v->condition_on_previous_text(), DEFAULT_CONFIG["condition_on_previous_text"]);
    EXPECT_EQ(v->fitted_window(), DEFAULT_CONFIG["fitted_window"]);
    EXPECT_EQ(v->finish_while_speaking(), DEFAULT_CONFIG["finish_while_speaking"]);
    EXPECT_EQ(v->auto_stop_silence_s(), 0.0);
    EXPECT_EQ(v->hotkey_enabled(), DEFAULT_CONFIG["hotkey_enabled"]);
    EXPECT_EQ(v->hotkey(), DEFAULT_CONFIG["hotkey"]);
    EXPECT_EQ(v->hotkey_mode(), DEFAULT_CONFIG["hotkey_mode"]);
    EXPECT_EQ(v->appearance(), DEFAULT_CONFIG["appearance"]);
    EXPECT_EQ(v->mode(), DEFAULT_CONFIG["mode"]);
    EXPECT_EQ(v->intensity(), DEFAULT_CONFIG["intensity"]);
    EXPECT_EQ(v->voice_profile_enabled(), DEFAULT_CONFIG["voice_profile_enabled"]);
    EXPECT_EQ(v->cleaner_backend(), DEFAULT_CONFIG["cleaner_backend"]);
    EXPECT_EQ(v->ollama_url(), DEFAULT_CONFIG["ollama_url"]);
    EXPECT_EQ(v->ollama_model(), DEFAULT_CONFIG["ollama_model"]);
    EXPECT_EQ(v->openrouter_api_key(), DEFAULT_CONFIG["openrouter_api_key"]);
    EXPECT_EQ(v->openrouter_model(), DEFAULT_CONFIG["openrouter_model"]);
    EXPECT_EQ(v->history_limit(), DEFAULT_CONFIG["history_limit"]);
  }
}

}  // namespace
}  // namespace quillory::config
