// One hold-mode dictation with every real part: the XInput2 hotkey pressed with xdotool,
// espeak-ng speech played into PulseAudio's null sink, the real recorder, the engine with a
// generated model, the pipeline without a writing model, insertion through xclip/xdotool
// into a focused Qt line edit in another window, and the real history database. The
// generated model's words are random: the test follows what flowed, not the words. A second
// test retries a stored take from the History window with the same real parts.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <fstream>
#include <iterator>
#include <optional>

#include "core/desktop/insert.h"
#include "core/dictation/pieces.h"
#include "core/frame/paths.h"
#include "core/frame/remote_control.h"
#include "core/frame/strings.h"
#include "core/history/history.h"
#include "core/speech/voice_activity.h"
#include "core/text/unicode_text.h"
#include "platform/platform.h"
#include "speech/speech_fixtures.h"
#include "support/test_support.h"
#include "ui/history_window.h"
#include "ui/main_window.h"
#include "ui/ui_support.h"

namespace fs = std::filesystem;

namespace quillory::testing {
namespace {

QPushButton* button(QWidget* card, const QString& text) {
  for (auto* b : card->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

void xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  ASSERT_EQ(run_process(argv).exit_code, 0);
}

// This process's recording streams in PulseAudio.
int recording_streams() { return testing::recording_streams(::getpid()); }

std::string clipboard() { return run_process({"xclip", "-selection", "clipboard", "-out"}).out; }

std::string log_text() {
  std::ifstream in(paths::LOG_PATH());
  return {std::istreambuf_iterator<char>(in), {}};
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class DictationEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test harness's X display";
    if (!pulse_reachable()) GTEST_SKIP() << "needs the harness's PulseAudio";
    if (const auto why = python_missing()) GTEST_SKIP() << *why;
    unsetenv("WAYLAND_DISPLAY");
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    const fs::path temp = test_dir() / "tmp";
    fs::create_directories(temp);
    setenv("TMPDIR", temp.c_str(), 1);
    platform::install_services();
    paths::ensure_dirs();
    config::Settings settings = config::DEFAULT_CONFIG;
    settings["model_size"] = generated_model().string();
    settings["hotkey"] = "<ctrl>+<alt>+d";
    settings["hotkey_mode"] = "hold";
    settings["hotkey_enabled"] = true;
    settings["cleaner_backend"] = "off";
    write_file(paths::SETTINGS_PATH(), config::detail::serialize(settings));
    application_.emplace(argc_, argv_);  // after the environment above
  }

  int argc_ = 1;
  char name_[20] = "dictation_e2e_tests";
  char* argv_[2] = {name_, nullptr};
  std::optional<QApplication> application_;

  // The window is up and its model loaded.
  void open(ui::QuilloryApp& app) {
    app.show();
    ASSERT_TRUE(pump_until([&] { return app.status_text().startsWith("Ready"); }, 120))
        << app.status_text().toStdString();
  }

  // A sentence played into the microphone while the take runs, with audio on both sides.
  void speak(ui::QuilloryApp& app) {
    const fs::path speech = speech_wav("Please send the weekly notes to the whole team today.");
    ASSERT_TRUE(pump_until([&] { return app.recorder.duration() >= 0.5; }, 30))
        << "no audio from the microphone";
    {
      Child player({"paplay", "-d", "mic", speech.string()});
      ASSERT_TRUE(pump_until([&] { return !player.running(); }, 60));
    }
    const double played = app.recorder.duration();
    ASSERT_TRUE(pump_until([&] { return app.recorder.duration() >= played + 0.5; }, 30));
  }
};

TEST_F(DictationEndToEnd, HoldTheHotkeySpeakReleaseAndTheTextArrives) {
  ui::QuilloryApp app;
  ASSERT_NO_FATAL_FAILURE(open(app));

  PasteTarget target;
  QLineEdit* edit = target.edit;
  ASSERT_TRUE(target.focused());
  // Through the program's own write: xclip's child that serves the text must outlive the call.
  ASSERT_TRUE(insert::set_clipboard("earlier clipboard text"));
  ASSERT_EQ(clipboard(), "earlier clipboard text");

  xdotool({"keydown", "ctrl+alt+d"});
  ASSERT_TRUE(pump_until([&] { return app.status_text().startsWith("Listening → Dictation target"); }, 15))
      << app.status_text().toStdString();
  ASSERT_NO_FATAL_FAILURE(speak(app));
  xdotool({"keyup", "ctrl+alt+d"});

  ASSERT_TRUE(pump_until([&] { return app.status_text().startsWith("Inserted · "); }, 120))
      << app.status_text().toStdString();
  const std::string outcome = app.status_text().toStdString();  // the idle text returns 4 s later
  const auto records = history::recent(5);
  ASSERT_EQ(records.size(), 1u);
  const auto& record = records[0];
  EXPECT_EQ(record["status"], "inserted");
  EXPECT_EQ(record["destination_app"], "Dictation target");
  const std::string cleaned = record["cleaned_transcript"].get<std::string>();
  EXPECT_FALSE(record["raw_transcript"].get<std::string>().empty());
  EXPECT_FALSE(cleaned.empty());
  const fs::path audio = record["audio_path"].get<std::string>();
  EXPECT_EQ(audio.parent_path(), paths::HISTORY_DIR());
  EXPECT_TRUE(fs::exists(audio));
  // The target also sees the hotkey's own "d", as any application would: the text follows it.
  EXPECT_TRUE(pump_until([&] { return edit->text().toStdString().ends_with(cleaned); }, 15))
      << "line edit holds \"" << edit->text().toStdString() << "\", expected \"" << cleaned << "\"";
  EXPECT_EQ(outcome, "Inserted · " + strings::words(text::word_count(cleaned)));
  EXPECT_TRUE(pump_until([] { return clipboard() == "earlier clipboard text"; }, 10))
      << "clipboard holds \"" << clipboard() << "\"\n"
      << log_text();
}

TEST_F(DictationEndToEnd, RecordButtonShowsTheTextAndLeavesItOnTheClipboard) {
  ui::QuilloryApp app;
  ASSERT_NO_FATAL_FAILURE(open(app));

  app.controls().record_btn->click();
  ASSERT_TRUE(pump_until([&] { return app.status_text().startsWith("Listening · "); }, 15))
      << app.status_text().toStdString();
  ASSERT_NO_FATAL_FAILURE(speak(app));
  app.controls().record_btn->click();

  ASSERT_TRUE(pump_until([&] { return app.status_text().startsWith("Done · "); }, 120))
      << app.status_text().toStdString();
  const std::string outcome = app.status_text().toStdString();
  const auto records = history::recent(5);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["status"], "shown");
  EXPECT_EQ(records[0]["destination_app"], "");  // no application in front of a button dictation
  const std::string cleaned = records[0]["cleaned_transcript"].get<std::string>();
  ASSERT_FALSE(cleaned.empty());
  EXPECT_EQ(outcome, "Done · " + strings::words(text::word_count(cleaned)) + " (also on clipboard)");
  EXPECT_TRUE(pump_until([&] { return app.controls().text_box->toPlainText().toStdString() == cleaned; }, 10))
      << "text box holds \"" << app.controls().text_box->toPlainText().toStdString() << "\"";
  EXPECT_EQ(clipboard(), cleaned);
  EXPECT_TRUE(app.controls().copy_btn->isEnabled());
}

// Closing the window in the middle of a take keeps it: it is in History afterwards, ready
// for Retry, and the microphone is closed with the window.
TEST_F(DictationEndToEnd, ClosingTheWindowDuringATakeStoresIt) {
  ui::QuilloryApp app;
  ASSERT_NO_FATAL_FAILURE(open(app));
  app.controls().record_btn->click();
  ASSERT_TRUE(pump_until([&] { return app.recorder.duration() >= 1.0; }, 30))
      << "no audio from the microphone";
  ASSERT_GE(recording_streams(), 1);
  app.close();
  const auto records = history::recent(5);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["status"], "recorded");
  EXPECT_GE(records[0]["duration_s"].get<double>(), 1.0);
  EXPECT_TRUE(fs::exists(records[0]["audio_path"].get<std::string>()));
  EXPECT_TRUE(pump_until([] { return recording_streams() == 0; }, 10));
}

// `dictate cancel` (the remote-control handler's call): nothing is written, not even the
// temporary WAV, and the microphone closes once the take's linger is over.
TEST_F(DictationEndToEnd, ACancelledTakeLeavesNoFileAndTheMicrophoneCloses) {
  ui::QuilloryApp app;
  ASSERT_NO_FATAL_FAILURE(open(app));
  const fs::path take = audio::detail::private_dir(fs::temp_directory_path()) / audio::RECORDING_NAME;
  app.controls().record_btn->click();
  ASSERT_TRUE(pump_until([&] { return app.recorder.duration() >= 1.0; }, 30))
      << "no audio from the microphone";
  app.controller().remote_port()(remote_control::Verb::Cancel, {});
  ASSERT_TRUE(pump_until([&] { return !app.controller().busy(); }, 10));
  EXPECT_FALSE(fs::exists(take));
  EXPECT_TRUE(history::recent(5).empty());
  EXPECT_GE(recording_streams(), 1) << "lingering, for a quick next take";
  EXPECT_TRUE(pump_until([] { return recording_streams() == 0; }, dictation::LINGER_MS / 1000 + 10));
  EXPECT_FALSE(fs::exists(take));
}

// Retry from the History window: a take whose transcription never finished (status
// "recorded", its audio a real speech WAV; no microphone) gets its texts on the same record.
TEST_F(DictationEndToEnd, RetryFromHistoryStoresTheTextOnTheSameRecord) {
  const std::int64_t id = history::save_recording(
      speech_wav("Please send the weekly notes to the whole team today."), std::nullopt, 3.0);
  const fs::path audio = history::recent(1).at(0)["audio_path"].get<std::string>();

  ui::QuilloryApp app;
  ASSERT_NO_FATAL_FAILURE(open(app));

  ui::HistoryWindow window(&app, 25,
                           {[](const std::string& text) -> std::optional<std::string> {
                              const Status copied = insert::set_clipboard(text);
                              return copied ? std::nullopt : std::optional<std::string>(copied.error());
                            },
                            {},
                            {},
                            app.retry_port()});
  window.show();
  ASSERT_TRUE(pump_until([&] { return !window.loading(); }, 10));
  ASSERT_EQ(window.rows().size(), 1u);
  QPushButton* retry = button(window.rows()[0], "↻ Retry");
  ASSERT_NE(retry, nullptr);
  retry->click();
  EXPECT_TRUE(window.rows()[0]->findChild<QLabel*>("header")->text().endsWith("  ·  Transcribing…"));
  EXPECT_FALSE(app.controls().record_btn->isEnabled()) << "no dictation while a retry runs";

  ASSERT_TRUE(pump_until([&] { return app.status_text().startsWith("Done · "); }, 120))
      << app.status_text().toStdString();
  const auto records = history::recent(5);
  ASSERT_EQ(records.size(), 1u) << "the same record, no new one";
  const auto& record = records[0];
  EXPECT_EQ(record["id"], id);
  EXPECT_EQ(record["status"], "shown");
  EXPECT_FALSE(record["raw_transcript"].get<std::string>().empty());
  const std::string cleaned = record["cleaned_transcript"].get<std::string>();
  EXPECT_FALSE(cleaned.empty());
  EXPECT_EQ(record["audio_path"], audio.string());
  size_t wavs = 0;
  for (const auto& entry : fs::directory_iterator(paths::HISTORY_DIR()))
    wavs += entry.path().extension() == ".wav";
  EXPECT_EQ(wavs, 1u) << "no second audio copy";
  EXPECT_EQ(clipboard(), cleaned);
  EXPECT_TRUE(
      pump_until([&] { return app.controls().text_box->toPlainText().toStdString() == cleaned; }, 10));

  ASSERT_TRUE(pump_until([&] { return !window.loading(); }, 10));
  ASSERT_EQ(window.rows().size(), 1u);
  QWidget* row = window.rows()[0];
  EXPECT_TRUE(row->findChild<QLabel*>("header")->text().endsWith("  ·  shown"));
  EXPECT_EQ(button(row, "↻ Retry"), nullptr);
  EXPECT_NE(button(row, "Copy Cleaned"), nullptr);
  EXPECT_TRUE(app.controls().record_btn->isEnabled());
}

// A long take finished while the writer speaks (`finish_while_speaking`, on as shipped): three
// sentences, each followed by a second's pause; the speech follower (Silero) cuts a piece at a
// pause and it is transcribed before the release, the last sentence's final pass starts in the
// pause before it, and Retry replays the cut points kept beside the audio.
TEST_F(DictationEndToEnd, ALongTakeGoesInPiecesAndRetryReplaysThem) {
  if (!speech::voice_detector()) GTEST_SKIP() << "needs the voice-activity model";
  ui::QuilloryApp app;
  ASSERT_NO_FATAL_FAILURE(open(app));
  const std::vector<fs::path> sentences = {
      speech_wav("Please send the weekly notes to the whole team today, and remind everyone of the draft."),
      speech_wav("The meeting moves to Thursday afternoon, so the room on the third floor is free again."),
      speech_wav("Thank you all for the careful work on the report this week."),
  };

  app.controls().record_btn->click();
  ASSERT_TRUE(pump_until([&] { return app.recorder.duration() >= 0.5; }, 30))
      << "no audio from the microphone";
  for (const fs::path& sentence : sentences) {
    {
      Child player({"paplay", "-d", "mic", sentence.string()});
      ASSERT_TRUE(pump_until([&] { return !player.running(); }, 60));
    }
    const double played = app.recorder.duration();
    ASSERT_TRUE(pump_until([&] { return app.recorder.duration() >= played + 1.0; }, 30));
  }
  // Before the release: the first two sentences made a piece, cut in the pause after them,
  // and the last one's final pass started in the pause before the release.
  ASSERT_TRUE(pump_until(
      [&] {
        const dictation::PieceTake* take = app.controller().pieces();
        return take && !take->cuts().empty() && !take->piece_running();
      },
      120))
      << log_text();
  const std::string before = log_text();
  EXPECT_EQ(count(before, "[Pieces] piece 1 cut at"), 1u) << before;
  EXPECT_GE(count(before, "[Pieces] final pass started"), 2u) << before;
  app.controls().record_btn->click();

  ASSERT_TRUE(pump_until([&] { return app.status_text().startsWith("Done · "); }, 180))
      << app.status_text().toStdString() << "\n"
      << log_text();
  const std::string after = log_text().substr(before.size());
  EXPECT_EQ(count(after, "[Pieces] release: the final pass was"), 1u) << after;
  const auto records = history::recent(5);
  ASSERT_EQ(records.size(), 1u);
  const std::int64_t id = records[0]["id"].get<std::int64_t>();
  const fs::path audio = records[0]["audio_path"].get<std::string>();
  EXPECT_FALSE(records[0]["raw_transcript"].get<std::string>().empty());
  const std::vector<dictation::Cut> cuts = dictation::read_cuts(audio);
  ASSERT_EQ(cuts.size(), 1u) << "the cut points are kept beside the audio";
  EXPECT_EQ(cuts[0].kind, dictation::CutKind::Pause);

  // Retry replays the same pieces.
  ASSERT_TRUE(pump_until([&] { return !app.controller().busy(); }, 10));
  const std::size_t logged = log_text().size();
  bool retried = false;
  ASSERT_TRUE(app.controller().retry(id, audio, records[0]["duration_s"].get<double>(),
                                     {{}, [&](const std::optional<std::string>&) { retried = true; }}));
  ASSERT_TRUE(pump_until([&] { return retried; }, 180)) << log_text();
  EXPECT_EQ(count(log_text().substr(logged), "[Pieces] retry replays 2 pieces"), 1u) << log_text();
  EXPECT_EQ(history::recent(5).at(0)["status"], "shown");
  app.close();
  // The cut points go with the audio when the history is cleared.
  history::purge_all();
  EXPECT_FALSE(fs::exists(dictation::cuts_file(audio)));
}

}  // namespace
}  // namespace quillory::testing
