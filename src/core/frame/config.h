#pragma once
// The writer's settings: thirty keys with defaults, kept in "settings.json" (the
// OpenRouter key excepted, which lives in the credential store), and one typed view that
// every reader uses.

#include <array>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/frame/result.h"

namespace quillory::config {

// The stored and passed form: values as the file holds them, keys in DEFAULT_CONFIG order.
using Settings = nlohmann::ordered_json;

// Keys in file order. The hotkey default depends on the platform.
extern const Settings DEFAULT_CONFIG;

inline constexpr std::array<const char*, 5> MODEL_SIZES{"tiny", "base", "small", "medium", "large"};
inline constexpr std::array<const char*, 4> MODES{"Article", "Note", "Reply", "Raw Capture"};
inline constexpr std::array<const char*, 3> INTENSITIES{"Preserve", "Polish", "Shape"};
inline constexpr std::array<const char*, 3> LIVE_PREVIEWS{"off", "window", "overlay"};

// `live_preview`'s default on a machine with `cores` cores: a preview keeps about one core
// busy while the writer speaks, so "window" from 4 cores on, "off" below.
const char* default_live_preview(unsigned cores);

// Whether load_config asks the key store (which may take seconds or prompt) for a key the
// file does not hold.
enum class KeyStore { Read, Later };

// Defaults overlaid with settings.json and the stored key. Never throws: a file that cannot
// be read or parsed (or nests deeper than json_file::MAX_DEPTH) prints "[Config] Load
// failed: {e}" and keeps the defaults; an unreachable key store prints "[Config] Could not
// read the OpenRouter key: {e}" and leaves the key empty. With KeyStore::Later a key the
// file does not hold is left null, "not read yet": the window reads it with
// read_stored_key on a worker, and a save leaves the store alone meanwhile.
Settings load_config(KeyStore key_store = KeyStore::Read);

// The key the store holds; null (and the reason printed as for load_config) when it cannot
// be read. Any thread; blocks for the store.
Settings read_stored_key();
// Whether `settings` still waits for the stored key (null: not read yet).
bool key_unread(const Settings& settings);
// A key read from the store, or kept from an earlier map, joins `settings` only while it
// holds none: a key typed meanwhile wins.
void join_stored_key(Settings& settings, Settings key);

// Stores the key (an empty key removes it; a null one, not read yet, leaves the store as it
// is), then writes settings.json whole with the key empty — whether or not the store worked. Failures print a
// line and come back as the same text without its tag:
//   "Could not store the OpenRouter key: {e}" — settings.json was written; a key the file
//     already held stays in it until a save can move it into the store;
//   "Save failed: {e}" — settings.json was not written and the old file stays (also for a
//     value nested deeper than the file may hold).
// Any thread; saves run one at a time. The key store is asked only when the key differs
// from the one it is known to hold (it may take seconds or prompt): never on the UI thread.
Status save_config(const Settings& settings);

// The conversions the view applies, for callers that check a value before storing it.
// Whole number: an integer (clamped to ±1,000,000), a number cut towards zero, true/false as
// 1/0, or a text of an optional sign and up to 7 digits, white space around allowed.
std::optional<int> to_whole_number(const Settings& value);
// Number: a finite number, true/false as 1/0, or a text holding only a decimal number.
std::optional<double> to_number(const Settings& value);
// Truth: false for null, false, 0, "", [] and {}; true for every other value ("no" too).
bool to_truth(const Settings& value);

// A typed, read-only look at a settings map. A missing key gives its DEFAULT_CONFIG value;
// a value of the key's kind is converted by the rule above; any other value gives the
// default too, with the line "[Config] Setting {key} holds {value}, not {kind} — using
// {default}". Texts are taken as stored, also outside their list of choices (each reader
// says what it does with those). Holds a reference: the map must outlive the view. Any
// thread, as long as nobody changes the map meanwhile.
class View {
 public:
  explicit View(const Settings& settings) : settings_(settings) {}
  View(Settings&&) = delete;

  std::string model_size() const;
  // A language code; "" lets the recogniser detect the language. Any false value (null,
  // false, 0, …) counts as "".
  std::string language() const;
  // The languages a hotkey cycles through, lower-cased, blanks and repeats dropped; empty
  // when the single `language` is all there is. "auto" among them: detect, among the others.
  std::vector<std::string> languages() const;
  // Cycles `language` through `languages`; "" when unset.
  std::string language_hotkey() const;
  // Inserts the newest finished dictation again; "" when unset.
  std::string paste_last_hotkey() const;
  // The input device by name; "" for the system's default.
  std::string microphone() const;
  // Short sounds at a take's start, stop, done and error.
  bool sound_cues() const;
  bool vad_filter() const;
  bool keep_microphone_ready() const;
  // "off", "window" or "overlay" (dictation/live_preview.h); other texts as stored.
  std::string live_preview() const;
  int beam_size() const;
  double temperature() const;
  bool condition_on_previous_text() const;
  // Short takes encoded over a window fitted to them (speech/fitted_window.h).
  bool fitted_window() const;
  // Long takes transcribed in pieces while they record, and the last piece in the pause
  // before the release (dictation/pieces.h).
  bool finish_while_speaking() const;
  // Seconds of silence after speech that end a toggle-mode or record-button take as if
  // stopped; 0 (the default) never. Hold-mode takes never stop on their own.
  double auto_stop_silence_s() const;
  // "local" (this computer's engine) or "server" (an OpenAI-compatible speech server at
  // transcription_server_url); other texts as stored, which the transcriber takes as "local".
  std::string transcription_backend() const;
  std::string transcription_server_url() const;
  std::string transcription_server_model() const;
  bool hotkey_enabled() const;
  std::string hotkey() const;
  std::string hotkey_mode() const;
  std::string appearance() const;
  std::string mode() const;
  std::string intensity() const;
  bool voice_profile_enabled() const;
  std::string cleaner_backend() const;
  std::string ollama_url() const;
  std::string ollama_model() const;
  std::string openrouter_api_key() const;
  std::string openrouter_model() const;
  int history_limit() const;

 private:
  const Settings* find(const char* key) const;
  std::string text(const char* key) const;
  bool truth(const char* key) const;
  int whole_number(const char* key) const;
  double number(const char* key) const;

  const Settings& settings_;
};

namespace detail {
// The exact bytes of settings.json for a map, `openrouter_api_key` written as `key`.
std::string serialize(const Settings& settings, const std::string& key = "");
}  // namespace detail

}  // namespace quillory::config
