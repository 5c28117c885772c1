#include "core/frame/config.h"

#include "core/frame/credentials.h"
#include "core/frame/paths.h"
#include "support/test_support.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <functional>

namespace quillory::config {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// The store the program would use, minus the OS: a value, or a failure on demand.
class MemoryStore final : public CredentialStore {
 public:
  std::string key;
  bool broken = false;
  std::string read() override {
    if (broken) throw CredentialStoreError("store unavailable");
    return key;
  }
  void write(const std::string& k) override {
    if (broken) throw CredentialStoreError("store unavailable");
    key = k;
  }
};

class Config : public ::testing::Test {
 protected:
  void SetUp() override { install_credential_store(store); }
  void TearDown() override { install_credential_store(nullptr); }

  // Runs f and returns what it printed.
  template <class F>
  std::string printed(F f) {
    ::testing::internal::CaptureStdout();
    f();
    return ::testing::internal::GetCapturedStdout();
  }

  std::shared_ptr<MemoryStore> store = std::make_shared<MemoryStore>();
};

const char* const DEFAULT_FILE =
    "{\n"
    "  \"model_size\": \"small\",\n"
    "  \"language\": \"en\",\n"
    "  \"vad_filter\": false,\n"
    "  \"beam_size\": 5,\n"
    "  \"temperature\": 0.0,\n"
    "  \"condition_on_previous_text\": false,\n"
    "  \"hotkey_enabled\": true,\n"
    "  \"hotkey\": \"<ctrl>+<alt>+d\",\n"
    "  \"hotkey_mode\": \"hold\",\n"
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

TEST_F(Config, FreshStartUsesDefaultsAndWritesNothing) {
  EXPECT_EQ(printed([] { EXPECT_EQ(load_config(), DEFAULT_CONFIG); }), "");
  EXPECT_FALSE(fs::exists(paths::SETTINGS_PATH()));
  EXPECT_EQ(DEFAULT_CONFIG.size(), 19u);
  EXPECT_EQ(DEFAULT_CONFIG["hotkey"], "<ctrl>+<alt>+d");
}

TEST_F(Config, SaveOfDefaultsWritesTheExactFile) {
  save_config(DEFAULT_CONFIG);
  EXPECT_EQ(read_file(paths::SETTINGS_PATH()), DEFAULT_FILE);
}

TEST_F(Config, HandEditedFileKeepsKnownKeysAndDropsTheRest) {
  write_file(paths::SETTINGS_PATH(),
             R"({"extra": [1, 2], "mode": "Reply", "ollama_model": "llämä 😀", "history_limit": "lots",)"
             R"( "temperature": 0.25})");
  const Settings loaded = load_config();
  EXPECT_EQ(loaded["mode"], "Reply");
  EXPECT_EQ(loaded["history_limit"], "lots") << "values are taken as stored";
  EXPECT_FALSE(loaded.contains("extra"));
  EXPECT_EQ(loaded.size(), 19u);
  EXPECT_EQ(loaded.begin().key(), "model_size") << "table order, not file order";

  save_config(loaded);
  std::string expected = DEFAULT_FILE;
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
    std::function<void()> make;
  } cases[] = {
      {"invalid JSON", [] { write_file(paths::SETTINGS_PATH(), "{\"mode\": \"Reply\","); }},
      {"array at the top", [] { write_file(paths::SETTINGS_PATH(), "[{\"mode\": \"Reply\"}]"); }},
      {"a number at the top", [] { write_file(paths::SETTINGS_PATH(), "42"); }},
      {"unreadable", [] { fs::create_directories(paths::SETTINGS_PATH()); }},
  };
  for (const auto& c : cases) {
    fs::remove_all(paths::SETTINGS_PATH());
    c.make();
    Settings loaded;
    const std::string out = printed([&] { loaded = load_config(); });
    EXPECT_TRUE(out.starts_with("[Config] Load failed: ")) << c.name << ": " << out;
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.name;
    EXPECT_EQ(loaded, DEFAULT_CONFIG) << c.name;
  }
}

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
  EXPECT_EQ(store->key, "");

  save_config(loaded);
  EXPECT_EQ(store->key, "sk-or-file");
  EXPECT_EQ(read_file(paths::SETTINGS_PATH()), DEFAULT_FILE);
  EXPECT_EQ(load_config()["openrouter_api_key"], "sk-or-file") << "read back from the store";
}

TEST_F(Config, KeyOnlyInTheStoreSurvivesAnEmptyFileValue) {
  for (const char* file : {R"({"openrouter_api_key": ""})", R"({"openrouter_api_key": null})",
                           R"({"openrouter_api_key": false})"}) {
    store->key = "sk-stored";
    write_file(paths::SETTINGS_PATH(), file);
    const Settings loaded = load_config();
    EXPECT_EQ(loaded["openrouter_api_key"], "sk-stored") << file;
    save_config(loaded);
    EXPECT_EQ(store->key, "sk-stored") << file;
  }
}

TEST_F(Config, EmptyKeyRemovesTheStoredOne) {
  store->key = "sk-old";
  save_config(DEFAULT_CONFIG);
  EXPECT_EQ(store->key, "");
}

TEST_F(Config, UnavailableStore) {
  write_file(paths::SETTINGS_PATH(), R"({"mode": "Article"})");
  store->broken = true;

  Settings loaded;
  EXPECT_EQ(printed([&] { loaded = load_config(); }), "[Config] Load failed: store unavailable\n");
  EXPECT_EQ(loaded["mode"], "Article") << "values read before the failure stay";

  loaded["mode"] = "Reply";
  EXPECT_EQ(printed([&] { save_config(loaded); }), "[Config] Save failed: store unavailable\n");
  EXPECT_EQ(read_file(paths::SETTINGS_PATH()), R"({"mode": "Article"})") << "file left as it was";
}

TEST_F(Config, SaveFailureLeavesTheMapAndReports) {
  testing::write_file(paths::SUPPORT_DIR(), "a file in the way");
  Settings s = DEFAULT_CONFIG;
  const std::string out = printed([&] { save_config(s); });
  EXPECT_TRUE(out.starts_with("[Config] Save failed: ")) << out;
  EXPECT_EQ(s, DEFAULT_CONFIG);
}

TEST_F(Config, TextThatIsNotUtf8FailsTheSaveCleanly) {
  save_config(DEFAULT_CONFIG);
  Settings s = DEFAULT_CONFIG;
  s["ollama_model"] = std::string("bad \xff byte");
  const std::string out = printed([&] { save_config(s); });
  EXPECT_TRUE(out.starts_with("[Config] Save failed: ")) << out;
  EXPECT_EQ(read_file(paths::SETTINGS_PATH()), DEFAULT_FILE);
}

}  // namespace
}  // namespace quillory::config
