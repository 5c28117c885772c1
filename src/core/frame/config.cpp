/*
 * Loads, saves and reads the settings, with one table of defaults deciding which keys exist, their
 * order and the fallback values. load_config overlays the file on that table and fills in the key
 * from the credential store, or leaves it null for read_stored_key and join_stored_key to supply
 * later. save_config goes the other way: the key to the store first, then the rest to the file.
 * Both paths share known_key, which remembers what the store holds so that an unchanged key costs
 * no store write. View converts values at each read and falls back to the table, with a log line,
 * when a value does not fit.
 */
#include "core/frame/config.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/frame/credentials.h"
#include "core/frame/files.h"
#include "core/frame/json_file.h"
#include "core/frame/log.h"
#include "core/frame/paths.h"
#include "core/frame/strings.h"

namespace fs = std::filesystem;

namespace quillory::config {

namespace {

// key_unread and join_stored_key spell this name out themselves, so a rename has to reach them
// too.
constexpr const char* KEY_FIELD = "openrouter_api_key";

// Built on first use and shared by read_stored_key and save_config for the life of the process.
KnownKey& known_key() {
  static KnownKey known;
  return known;
}

#if defined(__APPLE__)
constexpr const char* DEFAULT_HOTKEY = "<cmd>+<option>+d";
#else
constexpr const char* DEFAULT_HOTKEY = "<ctrl>+<alt>+d";
#endif

}  // namespace

// hardware_concurrency may return 0 when the count is unknown, which lands on "off" like any count
// below 4.
const char* default_live_preview(unsigned cores) { return cores >= 4 ? "window" : "off"; }

namespace {

// A new setting starts here: load_config copies only these keys from the file. The type of each
// default matters as well, because the View getters call get on it with a fixed type, and a text
// default behind whole_number would throw.
Settings make_defaults() {
  Settings d = Settings::object();
  d["model_size"] = "small";
  d["language"] = "en";
  d["languages"] = Settings::array();
  d["language_hotkey"] = "";
  d["vad_filter"] = false;
  d["beam_size"] = 5;
  d["temperature"] = 0.0;
  d["condition_on_previous_text"] = false;
  d["fitted_window"] = true;
  d["finish_while_speaking"] = true;
  d["auto_stop_silence_s"] = 0;
  d["transcription_backend"] = "local";
  d["transcription_server_url"] = "";
  d["transcription_server_model"] = "whisper-1";
  d["hotkey_enabled"] = true;
  d["hotkey"] = DEFAULT_HOTKEY;
  d["hotkey_mode"] = "hold";
  d["keep_microphone_ready"] = false;
  d["microphone"] = "";
  d["sound_cues"] = false;
  d["paste_last_hotkey"] = "";
  d["live_preview"] = default_live_preview(std::thread::hardware_concurrency());
  d["appearance"] = "system";
  d["mode"] = "Note";
  d["intensity"] = "Polish";
  d["voice_profile_enabled"] = true;
  d["cleaner_backend"] = "auto";
  d["ollama_url"] = "http://127.0.0.1:11434";
  d["ollama_model"] = "llama3.1:8b";
  d[KEY_FIELD] = "";
  d["openrouter_model"] = "anthropic/claude-haiku-4.5";
  d["history_limit"] = 25;
  return d;
}

// The hotkey once written "...+space" now spells the key "<space>".
void migrate_hotkey(Settings& settings) {
  // "<ctrl>+<alt>+space" loses its last five characters and becomes "<ctrl>+<alt>+<space>". The
  // new spelling no longer ends in "+space", so running this on every load changes nothing
  // further.
  auto& hotkey = settings["hotkey"];
  if (!hotkey.is_string()) return;
  std::string text = hotkey.get<std::string>();
  constexpr std::string_view suffix = "+space";
  if (text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
    text.replace(text.size() - 5, 5, "<space>");
    hotkey = text;
  }
}

// Only the table's keys are built, so a file with thousands of others loads in linear time.
bool is_known(std::string_view key) { return DEFAULT_CONFIG.contains(key); }

// The key settings.json holds now ("" when none or unreadable).
std::string key_in_file() {
  // Builds only the key's entry. A missing or broken file counts as holding no key, so the save
  // that asks can still go on.
  try {
    const Settings file = json_file::parse(files::read_file(paths::SETTINGS_PATH()),
                                           [](std::string_view name) { return name == KEY_FIELD; });
    const auto it = file.is_object() ? file.find(KEY_FIELD) : file.end();
    return it != file.end() && it->is_string() ? it->get<std::string>() : "";
  } catch (const std::exception&) {
    return "";
  }
}

// A value for a log line: JSON, ASCII only, cut after 40 characters.
std::string shown(const Settings& value) {
  // Checked before dump, which recurses into nested values.
  if (json_file::depth(value) > json_file::MAX_DEPTH) return "a value nested too deeply";
  // The replace handler keeps invalid UTF-8 from throwing while a log line is built. Escaping to
  // ASCII means the cut below cannot split a multi-byte character.
  std::string text = value.dump(-1, ' ', true, Settings::error_handler_t::replace);
  if (text.size() > 40) text = text.substr(0, 40) + "…";
  return text;
}

// Returns a reference into DEFAULT_CONFIG, so it stays valid after the caller's map is gone.
const Settings& fallback(const char* key, const Settings& value, const char* kind) {
  const Settings& d = DEFAULT_CONFIG.at(key);
  say("Config",
      std::string("Setting ") + key + " holds " + shown(value) + ", not " + kind + " — using " + d.dump());
  return d;
}

}  // namespace

// Filled during static initialisation, so an initialiser in another source file must not count on
// it being ready.
const Settings DEFAULT_CONFIG = make_defaults();

namespace detail {

std::string serialize(const Settings& settings, const std::string& key) {
  // Works on a copy, so the caller's map keeps its real key. Assigning to an existing entry leaves
  // its place in the order unchanged. dump throws on invalid UTF-8 here, which save_config reports
  // as a failed save.
  Settings copy = settings;
  copy[KEY_FIELD] = key;
  // Two-space indent, ", "/": " layout, everything outside ASCII as \u escapes, no newline.
  return copy.dump(2, ' ', true);
}

}  // namespace detail

Settings read_stored_key() {
  try {
    const auto store = credential_store();
    const std::string key = store->read();
    // Recorded so that a later save with the same key can skip the store.
    known_key().set(store, key);
    return key;
  } catch (const std::exception& e) {
    say("Config", std::string("Could not read the OpenRouter key: ") + e.what());
    // Null rather than "" lets the caller tell a failed read from a store that holds no key.
    return nullptr;
  }
}

bool key_unread(const Settings& settings) {
  const auto it = settings.find("openrouter_api_key");
  return it == settings.end() || it->is_null();
}

void join_stored_key(Settings& settings, Settings key) {
  // The test comes at the moment of joining, because the read may have taken a while and a key may
  // have been typed since.
  if (key_unread(settings)) settings["openrouter_api_key"] = std::move(key);
}

Settings load_config(KeyStore key_store) {
  Settings settings = DEFAULT_CONFIG;
  try {
    const fs::path& path = paths::SETTINGS_PATH();
    if (fs::exists(path)) {
      const Settings file = json_file::parse(files::read_file(path), is_known);
      if (!file.is_object()) throw std::runtime_error("settings.json does not hold a JSON object");
      // Walks the defaults, not the file: order stays that of the table and keys missing from the
      // file keep their default. Parsing has finished by now, so a malformed file leaves the
      // defaults untouched.
      for (auto& [key, value] : settings.items()) {
        if (auto it = file.find(key); it != file.end()) value = *it;
      }
    }
  } catch (const std::exception& e) {
    say("Config", std::string("Load failed: ") + e.what());
  }
  // A hand-edited null or other non-text counts as no key: the stored one is used, where
  // the next save would otherwise erase it from the store.
  auto& key = settings[KEY_FIELD];
  if (!key.is_string() || key.get_ref<const std::string&>().empty()) {
    // Later never touches the store, so this path does not block on it.
    key = key_store == KeyStore::Later ? Settings(nullptr) : read_stored_key();
    // Turns a failed read into an empty text, so null remains only for callers that chose Later.
    if (key_store == KeyStore::Read && key.is_null()) key = "";
  }
  migrate_hotkey(settings);
  return settings;
}

Status save_config(const Settings& settings) {
  // One save at a time: saves run on workers, and two at once would interleave the key
  // store's writes.
  static std::mutex saving;
  const std::lock_guard lock(saving);
  const auto it = settings.find(KEY_FIELD);
  const std::string key = it != settings.end() && it->is_string() ? it->get<std::string>() : "";
  // A key not read yet is not known to differ from the stored one.
  const bool unread = it != settings.end() && it->is_null();
  // Kept aside instead of returned at once: the other settings are still written when the store
  // fails.
  std::string key_failure;
  if (const auto store = credential_store(); !unread && !known_key().holds(store, key)) {
    try {
      // Forgotten before the write, since a write that throws leaves the store's content
      // uncertain. The next save then does not mistake the old value for the current one and tries
      // again.
      known_key().set(store, std::nullopt);
      store->write(key);
      known_key().set(store, key);
    } catch (const std::exception& e) {
      key_failure = std::string("Could not store the OpenRouter key: ") + e.what();
      say("Config", key_failure);
    }
  }
  try {
    for (const auto& [name, value] : settings.items()) {
      // The object around all settings adds one level, hence the + 1: a value already MAX_DEPTH
      // deep is refused. Written out, it would make load_config reject the whole file.
      if (json_file::depth(value) + 1 > json_file::MAX_DEPTH) {
        throw std::runtime_error("the value of " + name + " nests deeper than the " +
                                 std::to_string(json_file::MAX_DEPTH) + " levels settings.json may hold");
      }
    }
    paths::ensure_dirs();
    // The key stays where it already is until the store can take it: a key the writer put
    // in the file is never dropped by a save that could not store it.
    const std::string kept = !key_failure.empty() && !key.empty() && key == key_in_file() ? key : "";
    // Normally kept is "", so the key in settings does not reach the file. The conditions above
    // are tested in order, and the file is read back only after the store has failed.
    files::write_file_atomically(paths::SETTINGS_PATH(), detail::serialize(settings, kept), files::PRIVATE);
  } catch (const std::exception& e) {
    const std::string reason = std::string("Save failed: ") + e.what();
    say("Config", reason);
    return Failure{reason};
  }
  // Reached only when the file was written. If both steps fail, the file's failure is the one
  // returned and the key's is only logged.
  if (!key_failure.empty()) return Failure{key_failure};
  return {};
}

// ---- conversions --------------------------------------------------------------------------

std::optional<int> to_whole_number(const Settings& v) {
  constexpr long long LIMIT = 1'000'000;
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // Tested before is_number_integer, which is true for unsigned values too. Read as signed,
  // 18446744073709551615 would turn into -1; here it is cut to 1,000,000.
  if (v.is_number_unsigned())
    return static_cast<int>(std::min<unsigned long long>(v.get<unsigned long long>(), LIMIT));
  if (v.is_number_integer())
    return static_cast<int>(std::clamp<long long>(v.get<long long>(), -LIMIT, LIMIT));
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // Clamping leaves NaN as it is, and casting it to int is undefined. Infinities are fine: they
    // clamp to the limit. After that the cast drops the fraction, so -2.9 gives -2.
    if (std::isnan(d)) return std::nullopt;
    return static_cast<int>(std::clamp<double>(d, -LIMIT, LIMIT));
  }
  if (!v.is_string()) return std::nullopt;
  std::string_view s = strings::strip(v.get_ref<const std::string&>());
  const bool negative = !s.empty() && s[0] == '-';
  // Only one sign is taken off: "+-5" fails the digit test below, and a lone "-" becomes empty and
  // is refused. So is "12.5", although the JSON number 12.5 gives 12.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty() || s.size() > 7 ||
      !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int n = 0;
  // The error needs no check: one to seven digits make at most 9,999,999, which fits an int.
  std::from_chars(s.data(), s.data() + s.size(), n);
  return negative ? -n : n;
}

std::optional<double> to_number(const Settings& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  double d = 0;
  if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    // from_chars, unlike strtod, ignores the locale: "0.4" is 0.4 under a German one too.
    std::string_view s = strings::strip(v.get_ref<const std::string&>());
    // from_chars accepts a leading minus but not a plus.
    if (s.starts_with('+')) s.remove_prefix(1);
    const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), d);
    // The whole text must be used up: "0.4x" stops at the x and is refused. "1e999" comes back
    // with a range error.
    if (s.empty() || error != std::errc() || end != s.data() + s.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // from_chars also reads "inf" and "nan", which end here.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

bool to_truth(const Settings& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  // Only arrays and objects are left at this point.
  return !v.empty();
}

// ---- View ---------------------------------------------------------------------------------

const Settings* View::find(const char* key) const {
  // A map that is not an object acts like an empty one, so each setting takes its default. The
  // pointer returned points into the map and lasts only while the map is unchanged.
  if (!settings_.is_object()) return nullptr;
  const auto it = settings_.find(key);
  return it == settings_.end() ? nullptr : &*it;
}

std::string View::text(const char* key) const {
  const Settings* v = find(key);
  if (v && v->is_string()) return v->get<std::string>();
  // A missing key takes the default silently; only a value of the wrong kind goes through fallback
  // and leaves a log line.
  return (v ? fallback(key, *v, "a text") : DEFAULT_CONFIG.at(key)).get<std::string>();
}

bool View::truth(const char* key) const {
  const Settings* v = find(key);
  return to_truth(v ? *v : DEFAULT_CONFIG.at(key));
}

int View::whole_number(const char* key) const {
  const Settings* v = find(key);
  if (v) {
    // The conversion may succeed for other kinds: true gives 1 and "7" gives 7, both without a log
    // line.
    if (const auto n = to_whole_number(*v)) return *n;
  }
  return (v ? fallback(key, *v, "a whole number") : DEFAULT_CONFIG.at(key)).get<int>();
}

double View::number(const char* key) const {
  const Settings* v = find(key);
  if (v) {
    if (const auto d = to_number(*v)) return *d;
  }
  return (v ? fallback(key, *v, "a number") : DEFAULT_CONFIG.at(key)).get<double>();
}

std::string View::language() const {
  const Settings* v = find("language");
  // Must come before the fallback: null or false asks for detection, while the default would force
  // "en".
  if (v && !v->is_string() && !to_truth(*v)) return "";
  if (v && !v->is_string()) return fallback("language", *v, "a language code").get<std::string>();
  return text("language");
}

std::vector<std::string> View::languages() const {
  std::vector<std::string> codes;
  const Settings* v = find("languages");
  if (!v || v->is_null()) return codes;
  const auto add = [&](std::string code) {
    // Normalised before the comparison, so "EN" and " en" count as one repeat. The first
    // occurrence sets the position in the cycle.
    code = strings::lower_ascii(strings::strip(code));
    if (!code.empty() && std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
  };
  if (v->is_string()) {
    // A hand-written "en, de" counts as the list it spells.
    const std::string& text = v->get_ref<const std::string&>();
    for (std::size_t at = 0; at <= text.size();) {
      // Either character ends a piece. In "en, de" the comma at 2 gives "en", the space at 3 gives
      // an empty piece that add drops, and the end at 6 gives "de". Then at is 7 and the loop
      // stops.
      const std::size_t end = std::min(text.find_first_of(", ", at), text.size());
      add(text.substr(at, end - at));
      at = end + 1;
    }
    return codes;
  }
  if (!v->is_array()) {
    fallback("languages", *v, "a list of language codes");
    return codes;
  }
  // Items that are not texts are skipped without a log line, and the rest of the list still
  // counts.
  for (const Settings& item : *v)
    if (item.is_string()) add(item.get<std::string>());
  return codes;
}

// The name each getter passes must be in make_defaults: for a missing key DEFAULT_CONFIG.at throws
// on a name it does not know.
std::string View::language_hotkey() const { return text("language_hotkey"); }
std::string View::paste_last_hotkey() const { return text("paste_last_hotkey"); }
std::string View::microphone() const { return text("microphone"); }
bool View::sound_cues() const { return truth("sound_cues"); }

std::string View::model_size() const { return text("model_size"); }
bool View::vad_filter() const { return truth("vad_filter"); }
bool View::keep_microphone_ready() const { return truth("keep_microphone_ready"); }
std::string View::live_preview() const { return text("live_preview"); }
int View::beam_size() const { return whole_number("beam_size"); }
double View::temperature() const { return number("temperature"); }
bool View::condition_on_previous_text() const { return truth("condition_on_previous_text"); }
bool View::fitted_window() const { return truth("fitted_window"); }
bool View::finish_while_speaking() const { return truth("finish_while_speaking"); }
// Negative or absurd values turn it off rather than stopping every take at once.
double View::auto_stop_silence_s() const {
  const double seconds = number("auto_stop_silence_s");
  // 1.5 and 600 pass unchanged; -1 and 601 give 0.
  return seconds > 0 && seconds <= 600 ? seconds : 0;
}
std::string View::transcription_backend() const { return text("transcription_backend"); }
std::string View::transcription_server_url() const { return text("transcription_server_url"); }
std::string View::transcription_server_model() const { return text("transcription_server_model"); }
bool View::hotkey_enabled() const { return truth("hotkey_enabled"); }
std::string View::hotkey() const { return text("hotkey"); }
std::string View::hotkey_mode() const { return text("hotkey_mode"); }
std::string View::appearance() const { return text("appearance"); }
std::string View::mode() const { return text("mode"); }
std::string View::intensity() const { return text("intensity"); }
bool View::voice_profile_enabled() const { return truth("voice_profile_enabled"); }
std::string View::cleaner_backend() const { return text("cleaner_backend"); }
std::string View::ollama_url() const { return text("ollama_url"); }
std::string View::ollama_model() const { return text("ollama_model"); }
std::string View::openrouter_api_key() const {
  const Settings* v = find(KEY_FIELD);
  // Sent through text, a null would log a wrong-kind line at each read while the key is still
  // awaited.
  return v && v->is_null() ? "" : text(KEY_FIELD);  // null: not read from the store yet
}
std::string View::openrouter_model() const { return text("openrouter_model"); }
// Fewer than one record kept would delete the whole history after every dictation.
int View::history_limit() const {
  const int limit = whole_number("history_limit");
  if (limit >= 1) return limit;
  // find cannot return null here: a missing key would have given the default of 25, so a limit
  // below 1 comes from a stored value.
  return fallback("history_limit", *find("history_limit"), "a whole number of at least 1").get<int>();
}

}  // namespace quillory::config
