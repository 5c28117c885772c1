// A long take finished while the writer speaks, with every real part: espeak-ng sentences
// played into PulseAudio's null sink with a second's pause after each, the real recorder and
// speech follower (Silero), the engine with a generated model, the history. The generated
// model's words are random: the test follows what ran when, not the words.

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <fstream>
#include <iterator>
#include <optional>

#include "core/dictation/pieces.h"
#include "core/frame/paths.h"
#include "core/history/history.h"
#include "core/speech/voice_activity.h"
#include "platform/platform.h"
#include "speech/speech_fixtures.h"
#include "support/test_support.h"
#include "ui/main_window.h"
#include "ui/ui_support.h"

namespace fs = std::filesystem;

namespace quillory::testing {
namespace {

std::string log_text() {
  std::ifstream in(paths::LOG_PATH());
  return {std::istreambuf_iterator<char>(in), {}};
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class PiecesEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test harness's X display";
    if (!pulse_reachable()) GTEST_SKIP() << "needs the harness's PulseAudio";
    if (const auto why = python_missing()) GTEST_SKIP() << *why;
    if (!speech::voice_detector()) GTEST_SKIP() << "needs the voice-activity model";
    unsetenv("WAYLAND_DISPLAY");
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    const fs::path temp = test_dir() / "tmp";
    fs::create_directories(temp);
    setenv("TMPDIR", temp.c_str(), 1);
    platform::install_services();
    paths::ensure_dirs();
    // The product's settings (`finish_while_speaking` on) with the generated model.
    config::Settings settings = config::DEFAULT_CONFIG;
    settings["model_size"] = generated_model().string();
    settings["hotkey_enabled"] = false;
    settings["cleaner_backend"] = "off";
    settings["live_preview"] = "off";
    write_file(paths::SETTINGS_PATH(), config::detail::serialize(settings));
    application_.emplace(argc_, argv_);
  }

  int argc_ = 1;
  char name_[20] = "pieces_e2e_tests";
  char* argv_[2] = {name_, nullptr};
  std::optional<QApplication> application_;
};

TEST_F(PiecesEndToEnd, PiecesRunBeforeTheReleaseAndRetryReplaysTheStoredCuts) {
  ui::QuilloryApp app;
  app.show();
  ASSERT_TRUE(pump_until([&] { return app.status_text().startsWith("Ready"); }, 120))
      << app.status_text().toStdString();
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
  ASSERT_TRUE(pump_until([&] { return count(log_text(), "[Pieces] piece 1 transcribed") == 1; }, 120))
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
