/*
 * Checks the way settings travel between the stored map and the controls of the settings window.
 * form_of() turns a map into a Form, where numbers are plain text as typed, and applied() lays an
 * edited Form over the map and returns a new one, parsing, trimming and clamping on the way. Keys
 * without a control have to survive that trip, and an unchanged form has to give the same map
 * back. The remaining tests cover the short texts shown for the transcription server and the model
 * download.
 */
#include "core/windows/settings_form.h"

#include <gtest/gtest.h>

namespace quillory::settings_form {
namespace {

using config::DEFAULT_CONFIG;
using config::Settings;

// In all three parsers white space around the number is ignored and the rest must be a number as a
// whole. What cannot be read gives the fallback, and what is out of range is moved to the nearest
// limit.
TEST(SettingsForm, BeamSizeAndTemperatureParseAndClamp) {
  const struct {
    const char* text;
    int beam;
  } beams[] = {{"0", 1},    {"12", 10}, {"-3", 1}, {"5.5", 5}, {"five", 5},
               {"", 5},     {" 7 ", 7}, {"+3", 3}, {"-0", 1},  {"99999999999", 10},
               {"0003", 3}, {"3 4", 5}, {"-", 5},  {"+", 5},   {"\t10\n", 10}};
  for (const auto& row : beams) EXPECT_EQ(parse_beam_size(row.text), row.beam) << '"' << row.text << '"';

  // The range is 0 to 1 and the fallback 0. "1e999" overflows and counts as large, giving 1. "nan"
  // needs care of its own, as comparing it with the limits would never be true.
  const struct {
    const char* text;
    double temperature;
  } temperatures[] = {{"1.5", 1.0},   {"-0.2", 0.0}, {"0.35", 0.35}, {"warm", 0.0},  {"", 0.0},
                      {" 0.4 ", 0.4}, {"+0.5", 0.5}, {"5e-1", 0.5},  {"1e999", 1.0}, {"1e-999", 0.0},
                      {".25", 0.25},  {"0.3x", 0.0}, {"nan", 0.0},   {"inf", 1.0},   {"0,5", 0.0}};
  for (const auto& row : temperatures)
    EXPECT_DOUBLE_EQ(parse_temperature(row.text), row.temperature) << '"' << row.text << '"';

  // The range is 0 to 600 and the fallback 0. Unlike the temperature, an infinite or overflowing
  // value gives 0 and not the upper limit: "900" becomes 600, but "inf" and "1e999" become 0.
  const struct {
    const char* text;
    double seconds;
  } silences[] = {{"3", 3.0},     {" 2.5 ", 2.5}, {"0", 0.0},   {"-3", 0.0},  {"", 0.0},
                  {"never", 0.0}, {"900", 600.0}, {"inf", 0.0}, {"nan", 0.0}, {"1e999", 0.0}};
  for (const auto& row : silences)
    EXPECT_DOUBLE_EQ(parse_silence_seconds(row.text), row.seconds) << '"' << row.text << '"';
}

TEST(SettingsForm, ApplyBuildsTheNewMapFromTheControls) {
  Settings working = DEFAULT_CONFIG;
  // These four keys have no control in the form; they are set here to see that applied() carries
  // them over.
  working["mode"] = "Reply";
  working["history_limit"] = 7;
  working["appearance"] = "dark";
  working["condition_on_previous_text"] = true;
  Form form = form_of(working);
  form.model_size = "base";
  // Two blank entries with different outcomes: a blank hotkey falls back to the default, while a
  // blank language is stored as an empty string.
  form.hotkey = "   ";
  form.language = " \t";
  form.ollama_url = "  http://127.0.0.1:9999 \n";
  form.openrouter_api_key = " sk-or-123 ";
  form.hotkey_enabled = false;
  form.vad_filter = true;
  form.beam_size = "12";
  form.temperature = "0.35";
  form.fitted_window = false;
  form.finish_while_speaking = false;
  form.auto_stop_silence_s = " 2.5 ";

  const Settings out = applied(working, form);
  EXPECT_EQ(out["model_size"], "base");
  EXPECT_EQ(out["hotkey"], DEFAULT_CONFIG["hotkey"]);
  EXPECT_EQ(out["language"], "");
  EXPECT_EQ(out["ollama_url"], "http://127.0.0.1:9999");
  EXPECT_EQ(out["openrouter_api_key"], "sk-or-123");
  EXPECT_EQ(out["hotkey_enabled"], false);
  EXPECT_EQ(out["vad_filter"], true);
  // The type is checked apart from the value, because JSON numbers compare equal across types:
  // 10.0 would pass the next line too.
  EXPECT_TRUE(out["beam_size"].is_number_integer());
  EXPECT_EQ(out["beam_size"], 10);
  EXPECT_TRUE(out["temperature"].is_number_float());
  EXPECT_EQ(out["temperature"], 0.35);
  EXPECT_EQ(out["fitted_window"], false);
  EXPECT_EQ(out["finish_while_speaking"], false);
  EXPECT_EQ(out["auto_stop_silence_s"], 2.5);
  // Keys the window does not show pass through, and the order stays the file's.
  EXPECT_EQ(out["mode"], "Reply");
  EXPECT_EQ(out["history_limit"], 7);
  EXPECT_EQ(out["appearance"], "dark");
  EXPECT_EQ(out["condition_on_previous_text"], true);
  // The key has to appear at the same offset in both texts, which shows that writing it did not
  // move it to the end.
  EXPECT_EQ(config::detail::serialize(out).find("model_size"),
            config::detail::serialize(working).find("model_size"));
  EXPECT_EQ(working["model_size"], "small") << "the working copy is not changed";
}

// The Transcription card: the choice, URL and model as typed (stripped, a blank model the
// default); the server key never enters the map; the warning and the Test line.
TEST(SettingsForm, TranscriptionCardAppliesAndWarns) {
  Form form = form_of(DEFAULT_CONFIG);
  EXPECT_EQ(form.transcription_backend, "local");
  EXPECT_EQ(form.transcription_server_model, "whisper-1");
  form.transcription_backend = "server";
  form.transcription_server_url = " http://gpu.lan:8080 ";
  form.transcription_server_model = "  ";
  const Settings out = applied(DEFAULT_CONFIG, form);
  EXPECT_EQ(out["transcription_backend"], "server");
  EXPECT_EQ(out["transcription_server_url"], "http://gpu.lan:8080");
  EXPECT_EQ(out["transcription_server_model"], "whisper-1");
  // The same number of keys as before: applying the card added none.
  EXPECT_EQ(out.size(), DEFAULT_CONFIG.size());

  // The warning names the host alone, without scheme or port.
  EXPECT_EQ(
      server_warning("http://gpu.lan:8080"),
      "⚠ http:// sends your recordings unencrypted across the network — use https:// unless the network "
      "between you and gpu.lan is yours alone.");
  // No warning where the recording stays on this machine, where the connection is encrypted, or
  // where no URL has been entered.
  for (const char* quiet : {"http://127.0.0.1:8080", "https://gpu.lan", "", "http://localhost:8080/v1"})
    EXPECT_EQ(server_warning(quiet), "") << quiet;

  // Milliseconds are shown as seconds with one decimal: 420 gives 0.4 and 1260 gives 1.3. Text
  // that came back is quoted after the time, and an empty one leaves the quotes out.
  EXPECT_EQ(server_test_outcome(true, "", 420), "✓ The server answered in 0.4 s");
  EXPECT_EQ(server_test_outcome(true, "[BLANK_AUDIO]", 1260),
            "✓ The server answered in 1.3 s: “[BLANK_AUDIO]”");
  EXPECT_EQ(server_test_outcome(false, "the server answered 401: Incorrect API key provided", 0),
            "✗ the server answered 401: Incorrect API key provided");
}

// A key not read from the store yet shows as an empty box and stays unread unless one is typed.
TEST(SettingsForm, AnUnreadKeyStaysUnreadUntilOneIsTyped) {
  Settings working = DEFAULT_CONFIG;
  // Null stands for "not read yet" and has to stay distinct from an empty string, though both show
  // as an empty box.
  working["openrouter_api_key"] = nullptr;
  Form form = form_of(working);
  EXPECT_EQ(form.openrouter_api_key, "");
  EXPECT_TRUE(applied(working, form)["openrouter_api_key"].is_null());
  form.openrouter_api_key = " sk-or-typed ";
  EXPECT_EQ(applied(working, form)["openrouter_api_key"], "sk-or-typed");
}

TEST(SettingsForm, OpeningAndApplyingUnchangedKeepsTheMap) {
  Settings working = DEFAULT_CONFIG;
  // The value passes through text and back, so the form must write it with enough digits to give
  // the same number again.
  working["temperature"] = 0.35;
  working["openrouter_api_key"] = "sk-or-1";
  working["language"] = "";
  EXPECT_EQ(applied(DEFAULT_CONFIG, form_of(DEFAULT_CONFIG)), DEFAULT_CONFIG);
  EXPECT_EQ(applied(working, form_of(working)), working);

  // A map missing shown keys gets them back in the file's order.
  Settings sparse = DEFAULT_CONFIG;
  sparse.erase("hotkey");
  sparse.erase("model_size");
  // The form supplies the two erased keys. Comparing serialized text rather than maps also checks
  // that they return to their old places.
  const Settings out = applied(sparse, form_of(DEFAULT_CONFIG));
  EXPECT_EQ(config::detail::serialize(out), config::detail::serialize(DEFAULT_CONFIG));
}

TEST(SettingsForm, ControlsShowTheStoredValues) {
  const Form defaults = form_of(DEFAULT_CONFIG);
  EXPECT_EQ(defaults.beam_size, "5");
  // A whole temperature keeps its decimal, while the beam size above shows none.
  EXPECT_EQ(defaults.temperature, "0.0");
  EXPECT_EQ(defaults.hotkey, DEFAULT_CONFIG["hotkey"].get<std::string>());
  EXPECT_EQ(defaults.openrouter_api_key, "");

  // Absent keys: switches on, "hold", "auto", empty entries, the advanced defaults.
  const Form bare = form_of(Settings::object());
  EXPECT_TRUE(bare.hotkey_enabled);
  EXPECT_TRUE(bare.voice_profile_enabled);
  EXPECT_EQ(bare.hotkey, "");
  EXPECT_EQ(bare.hotkey_mode, "hold");
  EXPECT_EQ(bare.cleaner_backend, "auto");
  EXPECT_EQ(bare.ollama_url, "");
  EXPECT_EQ(bare.model_size, "");
  EXPECT_EQ(bare.language, "en");
  EXPECT_FALSE(bare.vad_filter);
  EXPECT_TRUE(bare.fitted_window);  // a file from before "Fast short dictations"
  EXPECT_TRUE(bare.finish_while_speaking);

  // Hand-edited values: a size outside the list is shown as it is and kept at Apply.
  Settings odd = DEFAULT_CONFIG;
  odd["model_size"] = "huge";
  odd["beam_size"] = "7";
  odd["ollama_model"] = 3;
  // Values of another type are read by their truth: a non-empty string turns the switch on, and 0
  // turns it off.
  odd["vad_filter"] = "yes";
  odd["fitted_window"] = 0;
  const Form form = form_of(odd);
  EXPECT_EQ(form.model_size, "huge");
  // A size outside the list has no hardware hint, so the text is empty.
  EXPECT_EQ(model_hw(form.model_size), "");
  EXPECT_EQ(form.beam_size, "7");
  EXPECT_EQ(form.ollama_model, "3");
  EXPECT_TRUE(form.vad_filter);
  EXPECT_FALSE(form.fitted_window);
  Form none_selected = form;
  // With nothing selected the stored size is kept, not overwritten with an empty one.
  none_selected.model_size = "";
  EXPECT_EQ(applied(odd, none_selected)["model_size"], "huge");
}

TEST(SettingsForm, ModelStatusAndDownloadOutcome) {
  const ModelStatus here = model_status("base", true, false);
  EXPECT_EQ(here.status, "● Downloaded");
  EXPECT_EQ(here.button, "Downloaded ✓");
  EXPECT_FALSE(here.button_enabled);
  EXPECT_EQ(here.description, "~145 MB · fast, good accuracy");

  // The second argument says whether the model is on disk, the third whether a download is
  // running. Either one being true disables the button.
  const ModelStatus missing = model_status("large", false, false);
  EXPECT_EQ(missing.status, "● Not downloaded");
  EXPECT_EQ(missing.button, "Download");
  EXPECT_TRUE(missing.button_enabled);
  EXPECT_EQ(missing.description, "~3 GB · best accuracy, very slow without GPU");
  EXPECT_FALSE(model_status("small", false, true).button_enabled) << "one download at a time";

  EXPECT_EQ(download_outcome("base", true, ""), "base model downloaded.");
  EXPECT_EQ(download_outcome("base", false, "no network"), "Download failed: no network");
}

}  // namespace
}  // namespace quillory::settings_form
