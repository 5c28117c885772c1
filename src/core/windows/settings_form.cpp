/*
 * Carries settings between the stored JSON map and the plain values a window's controls hold.
 * form_of turns a map into a Form, mostly as text, and applied parses that text and builds a new
 * map, leaving the one passed in unchanged. Entries therefore stay as typed until applied, where
 * unusable numbers become defaults or limits instead of errors. The languages text is read through
 * config::View both there and in languages_problem, so both work on the same codes. The remaining
 * functions build display lines, and nothing here keeps state between calls.
 */
#include "core/windows/settings_form.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "core/frame/strings.h"
#include "core/speech/languages.h"
#include "core/speech/speech_server.h"

namespace quillory::settings_form {

namespace {

constexpr int BEAM_MIN = 1, BEAM_MAX = 10;

// A stored value as an entry shows it: a text as it is, any other value as its JSON text.
std::string as_text(const config::Settings& value) {
  if (value.is_string()) return value.get<std::string>();
  // A stored 5 shows as "5" and true as "true". Invalid UTF-8 inside a list or object becomes the
  // replacement character, where the default handler would make dump throw.
  return value.dump(-1, ' ', false, config::Settings::error_handler_t::replace);
}

std::string text_or(const config::Settings& settings, const char* key, const std::string& absent) {
  const auto it = settings.find(key);
  return it == settings.end() ? absent : as_text(*it);
}

bool truth_or(const config::Settings& settings, const char* key, bool absent) {
  const auto it = settings.find(key);
  return it == settings.end() ? absent : config::to_truth(*it);
}

std::string stripped(const std::string& text) { return std::string(strings::strip(text)); }

}  // namespace

std::string model_hw(std::string_view size) {
  for (const auto& [name, description] : MODEL_HW)
    if (size == name) return description;
  return "";
}

Form form_of(const config::Settings& settings) {
  // A map that is no object (null, a list) is read as an empty one, so the absent values below
  // apply. The recursion ends there, since object() is an object.
  if (!settings.is_object()) return form_of(config::Settings::object());
  const auto& d = config::DEFAULT_CONFIG;
  Form form;
  form.model_size = text_or(settings, "model_size", "");
  form.hotkey_enabled = truth_or(settings, "hotkey_enabled", true);
  form.hotkey = text_or(settings, "hotkey", "");
  form.hotkey_mode = text_or(settings, "hotkey_mode", "hold");
  form.cleaner_backend = text_or(settings, "cleaner_backend", "auto");
  form.ollama_model = text_or(settings, "ollama_model", "");
  form.ollama_url = text_or(settings, "ollama_url", "");
  form.openrouter_api_key = config::View(settings).openrouter_api_key();  // null, not read yet: ""
  form.openrouter_model = text_or(settings, "openrouter_model", "");
  form.voice_profile_enabled = truth_or(settings, "voice_profile_enabled", true);
  form.keep_microphone_ready = truth_or(settings, "keep_microphone_ready", false);
  form.live_preview = text_or(settings, "live_preview", as_text(d.at("live_preview")));
  form.language = text_or(settings, "language", as_text(d.at("language")));
  form.vad_filter = truth_or(settings, "vad_filter", config::to_truth(d.at("vad_filter")));
  form.beam_size = text_or(settings, "beam_size", as_text(d.at("beam_size")));
  form.temperature = text_or(settings, "temperature", as_text(d.at("temperature")));
  form.fitted_window = truth_or(settings, "fitted_window", config::to_truth(d.at("fitted_window")));
  form.finish_while_speaking =
      truth_or(settings, "finish_while_speaking", config::to_truth(d.at("finish_while_speaking")));
  form.auto_stop_silence_s = text_or(settings, "auto_stop_silence_s", as_text(d.at("auto_stop_silence_s")));
  form.transcription_backend =
      text_or(settings, "transcription_backend", as_text(d.at("transcription_backend")));
  form.transcription_server_url = text_or(settings, "transcription_server_url", "");
  form.transcription_server_model =
      text_or(settings, "transcription_server_model", as_text(d.at("transcription_server_model")));
  const config::View view(settings);
  form.languages = languages_text(view.languages());
  form.language_hotkey = text_or(settings, "language_hotkey", "");
  form.paste_last_hotkey = text_or(settings, "paste_last_hotkey", "");
  form.microphone = text_or(settings, "microphone", "");
  form.sound_cues = truth_or(settings, "sound_cues", false);
  return form;
}

// Drops one sign at most, so "+-3" still holds a non-digit and gives the default, as do "3.5" and
// an empty entry. "-3" is a number below the range and gives 1.
int parse_beam_size(std::string_view text) {
  std::string_view s = strings::strip(text);
  const bool negative = s.starts_with('-');
  if (s.starts_with('-') || s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return config::DEFAULT_CONFIG.at("beam_size").get<int>();
  if (negative) return BEAM_MIN;  // "-0" included: zero clamps to 1 too
  // Digits past the range saturate: "000007" is 7, "99999999999" is 10.
  long long n = 0;
  // Capping at 11 keeps n * 10 + 9 at 119 or less, so a long entry cannot overflow, and 11 still
  // lies above the range: "25" runs 2, 11 and clamps to 10.
  for (char c : s) n = std::min<long long>(n * 10 + (c - '0'), BEAM_MAX + 1);
  return static_cast<int>(std::clamp<long long>(n, BEAM_MIN, BEAM_MAX));
}

double parse_temperature(std::string_view text) {
  const double fallback = config::DEFAULT_CONFIG.at("temperature").get<double>();
  std::string_view s = strings::strip(text);
  // from_chars takes a leading minus but no plus, so "+0.3" would otherwise give the fallback.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return fallback;
  double d = 0;
  // from_chars, unlike strtod, ignores the locale.
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), d);
  // The number must fill the whole text: "0,5" stops at the comma and "abc" at its start, so both
  // give the fallback. This comes before the range check so that "1e999x" falls back too.
  if (end != s.data() + s.size()) return fallback;
  if (error == std::errc::result_out_of_range) {
    // Too large ("1e999") clamps to the top, too small ("1e-999", "-1e999") to the bottom.
    const size_t e = s.find_first_of("eE");
    // The error does not tell too large from too small, so the exponent's sign decides: in
    // "1e-999" a "-" follows the "e", which gives 0.0. Without an exponent the number counts as
    // too large unless it is negative.
    const bool tiny = e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-';
    return !tiny && !s.starts_with('-') ? 1.0 : 0.0;
  }
  // from_chars accepts "nan", and clamp would pass it on because comparisons with NaN are false.
  // "inf" goes through and clamps to 1.0.
  if (error != std::errc() || std::isnan(d)) return fallback;
  return std::clamp(d, 0.0, 1.0);
}

double parse_silence_seconds(std::string_view text) {
  std::string_view s = strings::strip(text);
  if (s.starts_with('+')) s.remove_prefix(1);
  double d = 0;
  const auto [end, error] = std::from_chars(s.data(), s.data() + s.size(), d);
  // Numbers out of double's range are turned down here, not clamped as in parse_temperature:
  // "1e999" and "inf" give 0, while "900" is cut to 600.
  if (s.empty() || end != s.data() + s.size() || error != std::errc() || !std::isfinite(d) || !(d > 0))
    return 0.0;
  return std::min(d, 600.0);
}

// Works on a copy in two passes: the form's values are written over `out`, then the keys are put
// in order. Asking `out` for a missing OpenRouter key inserts it as null, so with an empty box the
// result holds null for it.
config::Settings applied(const config::Settings& working, const Form& form) {
  config::Settings out = working.is_object() ? working : config::Settings(config::DEFAULT_CONFIG);
  const auto pick = [&out](const char* key, const std::string& value) {
    if (!value.empty()) out[key] = value;
  };
  pick("model_size", form.model_size);
  out["hotkey_enabled"] = form.hotkey_enabled;
  const std::string hotkey = stripped(form.hotkey);
  out["hotkey"] = hotkey.empty() ? config::DEFAULT_CONFIG.at("hotkey") : config::Settings(hotkey);
  pick("hotkey_mode", form.hotkey_mode);
  pick("cleaner_backend", form.cleaner_backend);
  out["voice_profile_enabled"] = form.voice_profile_enabled;
  out["keep_microphone_ready"] = form.keep_microphone_ready;
  pick("live_preview", form.live_preview);
  out["ollama_model"] = stripped(form.ollama_model);
  out["ollama_url"] = stripped(form.ollama_url);
  // A key not read from the store yet (null) stays so unless one was typed: an empty box
  // then says nothing about the stored key.
  if (const std::string key = stripped(form.openrouter_api_key);
      !key.empty() || !out["openrouter_api_key"].is_null())
    out["openrouter_api_key"] = key;
  out["openrouter_model"] = stripped(form.openrouter_model);
  out["language"] = stripped(form.language);
  out["vad_filter"] = form.vad_filter;
  out["beam_size"] = parse_beam_size(form.beam_size);
  out["temperature"] = parse_temperature(form.temperature);
  out["fitted_window"] = form.fitted_window;
  out["finish_while_speaking"] = form.finish_while_speaking;
  // Whole seconds stay whole numbers, as the default is written.
  const double silence = parse_silence_seconds(form.auto_stop_silence_s);
  // The cap of 600 in parse_silence_seconds keeps the int conversion in range. "2.0" is stored as
  // 2 and "2.5" as 2.5.
  out["auto_stop_silence_s"] =
      silence == std::floor(silence) ? config::Settings(int(silence)) : config::Settings(silence);
  pick("transcription_backend", form.transcription_backend);
  out["transcription_server_url"] = stripped(form.transcription_server_url);
  const std::string server_model = stripped(form.transcription_server_model);
  out["transcription_server_model"] = server_model.empty()
                                          ? config::DEFAULT_CONFIG.at("transcription_server_model")
                                          : config::Settings(server_model);
  // Wrapped in a map of its own so that View reads the typed text as it reads a stored one. The
  // resulting codes are stored, not the text.
  const config::Settings typed = {{"languages", form.languages}};
  out["languages"] = config::View(typed).languages();
  out["language_hotkey"] = stripped(form.language_hotkey);
  out["paste_last_hotkey"] = stripped(form.paste_last_hotkey);
  // Written even when "", so going back to the system's default replaces an earlier device name,
  // which `pick` would have kept.
  out["microphone"] = form.microphone;
  out["sound_cues"] = form.sound_cues;
  // Keys the working copy lacked were added last; the file wants the table's order.
  config::Settings ordered = config::Settings::object();
  for (const auto& [key, value] : config::DEFAULT_CONFIG.items())
    if (out.contains(key)) ordered[key] = out[key];
  // Adds the keys the table does not have, in the order `out` gives them. Without this pass they
  // would be lost at Apply.
  for (const auto& [key, value] : out.items())
    if (!ordered.contains(key)) ordered[key] = value;
  return ordered;
}

std::string languages_text(const std::vector<std::string>& codes) {
  std::string text;
  for (const std::string& code : codes) text += (text.empty() ? "" : ", ") + code;
  return text;
}

std::string languages_problem(std::string_view model_size, std::string_view language, std::string_view list) {
  const config::Settings typed = {{"languages", std::string(list)}};
  std::vector<std::string> wanted = config::View(typed).languages();
  for (const std::string& code : wanted)
    if (!languages::plausible_code(code)) return "\"" + code + "\" is no language code (en, de, …, or auto)";
  // Joined after the loop, so the code check covers the list alone while the English-only check
  // sees both. A blank language adds nothing.
  if (const std::string single = stripped(std::string(language)); !single.empty()) wanted.push_back(single);
  return languages::english_only_refusal(std::string(model_size), wanted);
}

std::string server_warning(std::string_view url) {
  if (!speech_server::plain_http_off_machine(std::string(url))) return "";
  return "⚠ http:// sends your recordings unencrypted across the network — use https:// unless the "
         "network between you and " +
         speech_server::host_of(std::string(url)) + " is yours alone.";
}

std::string server_test_outcome(bool ok, std::string_view text_or_error, long long elapsed_ms) {
  if (!ok) return "✗ " + std::string(text_or_error);
  char seconds[32];
  // One decimal: 1234 ms reads "1.2". The buffer holds any long long count of milliseconds in this
  // form.
  std::snprintf(seconds, sizeof seconds, "%.1f", double(elapsed_ms) / 1000.0);
  std::string line = "✓ The server answered in " + std::string(seconds) + " s";
  if (!text_or_error.empty()) line += ": “" + std::string(text_or_error) + "”";
  return line;
}

ModelStatus model_status(std::string_view size, bool downloaded, bool downloading) {
  ModelStatus status;
  status.downloaded = downloaded;
  status.status = downloaded ? "● Downloaded" : "● Not downloaded";
  status.button = downloaded ? "Downloaded ✓" : "Download";
  // While a download runs, the button still reads "Download" but is off.
  status.button_enabled = !downloaded && !downloading;
  status.description = model_hw(size);
  return status;
}

// `size` is used only on success and `error` only on failure.
std::string download_outcome(std::string_view size, bool ok, std::string_view error) {
  return ok ? std::string(size) + " model downloaded." : "Download failed: " + std::string(error);
}

}  // namespace quillory::settings_form
