// Retry from the History window with every real part but the microphone: a recording whose
// transcription never finished (status "recorded", its audio a real speech WAV), the engine
// with a generated model, the pipeline without a writing model, the real history database
// and the X clipboard through xclip. The generated model's words are random: the test
// follows what flowed, not the words.

#include "core/desktop/insert.h"
#include "core/frame/paths.h"
#include "core/history/history.h"
#include "platform/platform.h"
#include "speech/speech_fixtures.h"
#include "support/test_support.h"
#include "ui/history_window.h"
#include "ui/main_window.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace quillory::testing {
namespace {

// No Qt event loop runs in this test, so events are processed by hand before each check. A plain
// wait_until would leave queued signals and timers undelivered, and the app would never move on.
bool pump_until(const std::function<bool()>& done, double seconds) {
  return wait_until(
      [&] {
        QCoreApplication::processEvents();
        return done();
      },
      seconds);
}

// Searches the card's whole widget tree for an exact label. The null result is used too: it proves
// below that a finished record no longer offers Retry.
QPushButton* button(QWidget* card, const QString& text) {
  for (auto* b : card->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  return nullptr;
}

TEST(RetryEndToEnd, ARecordingThatWasNeverTranscribedGetsItsTextOnTheSameRecord) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test harness's X display";
  if (const auto why = python_missing()) GTEST_SKIP() << *why;
  unsetenv("WAYLAND_DISPLAY");
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  platform::install_services();
  paths::ensure_dirs();
  config::Settings settings = config::DEFAULT_CONFIG;
  settings["model_size"] = generated_model().string();
  settings["hotkey_enabled"] = false;
  settings["cleaner_backend"] = "off";
  // The settings file is in place before the app object exists.
  write_file(paths::SETTINGS_PATH(), config::detail::serialize(settings));

  const std::int64_t id =
      history::save_recording(speech_wav("Please send the weekly notes to the whole team today."), std::nullopt, 3.0);
  // Kept for the comparison after the retry, which must leave the record pointing at this same
  // file.
  const fs::path audio = history::recent(1).at(0)["audio_path"].get<std::string>();

  // QApplication holds on to argc by reference and to argv, so these must outlive it and are
  // declared first.
  int argc = 1;
  char name[] = "retry_e2e_tests";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  ui::QuilloryApp app;
  app.show();
  ASSERT_TRUE(pump_until([&] { return app.record_btn->isEnabled(); }, 120)) << app.status_text().toStdString();

  // The window copies text through the callback given here and retries through the app's own port.
  // It is declared after the app, so it is destroyed before it.
  ui::HistoryWindow window(&app, 25, {[](const std::string& text) { (void)insert::set_clipboard(text); }, {},
                                      app.retry_port()});
  window.show();
  ASSERT_EQ(window.rows().size(), 1u);
  QPushButton* retry = button(window.rows()[0], "↻ Retry");
  ASSERT_NE(retry, nullptr);
  retry->click();
  // No events are processed between the click and these checks: the row must show the retry, and
  // dictation must be blocked, by the time click() returns.
  EXPECT_TRUE(window.rows()[0]->findChild<QLabel*>("header")->text().endsWith("  ·  Transcribing…"));
  EXPECT_FALSE(app.record_btn->isEnabled()) << "no dictation while a retry runs";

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
  // The comparison adds 1 for each .wav and 0 for anything else.
  for (const auto& entry : fs::directory_iterator(paths::HISTORY_DIR())) wavs += entry.path().extension() == ".wav";
  EXPECT_EQ(wavs, 1u) << "no second audio copy";
  // A separate process reads the selection, so this checks what other programs would paste, to the
  // last byte.
  EXPECT_EQ(run_process({"xclip", "-selection", "clipboard", "-o"}).out, cleaned);
  // The text box is polled because it may be filled after the status has changed.
  EXPECT_TRUE(pump_until([&] { return app.text_box->toPlainText().toStdString() == cleaned; }, 10));

  ASSERT_EQ(window.rows().size(), 1u);
  // The row is fetched again rather than reusing the widget from before the retry, which may have
  // been replaced.
  QWidget* row = window.rows()[0];
  EXPECT_TRUE(row->findChild<QLabel*>("header")->text().endsWith("  ·  shown"));
  EXPECT_EQ(button(row, "↻ Retry"), nullptr);
  EXPECT_NE(button(row, "Copy Cleaned"), nullptr);
  EXPECT_TRUE(app.record_btn->isEnabled());
}

}  // namespace
}  // namespace quillory::testing
