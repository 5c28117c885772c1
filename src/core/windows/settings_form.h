#pragma once
// What the settings window decides, without widgets: the values its controls show for a
// settings map, the new map "Apply" builds from them, and the model-size status line.
// Pure functions over values; any thread.

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/frame/config.h"

namespace quillory::settings_form {

// The description under the model picker, per size of config::MODEL_SIZES.
inline constexpr std::array<std::pair<const char*, const char*>, 5> MODEL_HW{{
    {"tiny", "~75 MB · fastest, least accurate"},
    {"base", "~145 MB · fast, good accuracy"},
    {"small", "~465 MB · the sweet spot (default)"},
    {"medium", "~1.5 GB · high accuracy, slow on CPU"},
    {"large", "~3 GB · best accuracy, very slow without GPU"},
}};
// The line under the advanced card's "Finish while speaking" switch.
inline constexpr const char* FINISH_WHILE_SPEAKING_HINT =
    "Transcribes long dictations in pieces at your pauses, so the text is ready sooner after you stop.";

// The line under the advanced card's "Stop after silence" entry.
inline constexpr const char* AUTO_STOP_HINT =
    "Seconds of silence after you speak that end a toggle or record-button dictation; 0 never. "
    "Holding the hotkey never stops on its own.";

// MODEL_HW of `size`; "" for a size outside the list.
std::string model_hw(std::string_view size);

// What the window's controls hold. Picker values that are "" (no segment selected, as for
// a hand-edited value outside the list) keep the stored value at Apply.
struct Form {
  std::string model_size;
  bool hotkey_enabled = true;
  std::string hotkey;
  std::string hotkey_mode;
  std::string cleaner_backend;
  std::string ollama_model;
  std::string ollama_url;
  std::string openrouter_api_key;
  std::string openrouter_model;
  bool voice_profile_enabled = true;
  bool keep_microphone_ready = false;
  std::string live_preview;  // "off", "window", "overlay"; "" keeps the stored value
  std::string language;
  bool vad_filter = false;
  std::string beam_size;
  std::string temperature;
  bool fitted_window = true;
  bool finish_while_speaking = true;
  std::string auto_stop_silence_s;
  std::string transcription_backend;  // "local", "server"; "" keeps the stored value
  std::string transcription_server_url;
  std::string transcription_server_model;
  std::string languages;  // "en, de, auto": codes separated by commas or spaces
  std::string language_hotkey;
  std::string paste_last_hotkey;
  std::string microphone;  // a device name; "" for the system's default
  bool sound_cues = false;
};

// The languages entry's text for a stored list, and the list for a text.
std::string languages_text(const std::vector<std::string>& codes);
// Why the languages asked for cannot be used with `model_size` (an English-only model), or
// why an entry is no language code; "" when they can.
std::string languages_problem(std::string_view model_size, std::string_view language,
                              std::string_view languages);

// The controls for a map: texts as stored (other JSON values as their JSON text), switches
// by config::to_truth. Absent keys: switches on, "hold", "auto", empty entries; the five
// advanced keys show their DEFAULT_CONFIG value.
Form form_of(const config::Settings& settings);

// Optional sign and decimal digits, clamped to 1..10; anything else gives the default 5.
int parse_beam_size(std::string_view text);
// A decimal number (exponent allowed), clamped to 0.0..1.0; anything else gives 0.0.
double parse_temperature(std::string_view text);
// Seconds of silence that end a take: a decimal number up to 600; anything else (negative
// numbers too) gives 0, never.
double parse_silence_seconds(std::string_view text);

// `working` with every shown key set from `form`: entries stripped, a blank hotkey → the
// default hotkey, beam size and temperature parsed as above; a null OpenRouter key (not
// read from the store yet) stays null while the box is empty. Keys the window does not
// show pass through unchanged. Keys come in DEFAULT_CONFIG order, any others after them.
config::Settings applied(const config::Settings& working, const Form& form);

// The warning under the server URL: audio crossing the network unencrypted; "" otherwise.
std::string server_warning(std::string_view url);

// The line under the Test button for the server's answer to a second of silence, or why
// it failed.
std::string server_test_outcome(bool ok, std::string_view text_or_error, long long elapsed_ms);

// The model status row for one size.
struct ModelStatus {
  bool downloaded = false;  // the status in SUCCESS and a flat button, else MUTED and primary
  std::string status;       // "● Downloaded" / "● Not downloaded"
  std::string button;       // "Downloaded ✓" / "Download"
  bool button_enabled = false;
  std::string description;  // model_hw(size)
};
ModelStatus model_status(std::string_view size, bool downloaded, bool downloading);

// The progress label when a download ends: "{size} model downloaded." or
// "Download failed: {error}".
std::string download_outcome(std::string_view size, bool ok, std::string_view error);

}  // namespace quillory::settings_form
