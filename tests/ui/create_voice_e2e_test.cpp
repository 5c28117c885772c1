// Create My Voice with every real part: espeak-ng speech played into PulseAudio's null sink
// reaches the window's own recorder, the real engine with a generated model transcribes
// each take, and the skill file lands in the support directory. The generated model's
// words are random: the test follows what flowed, not the words.

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QPointer>
#include <mutex>

#include "core/frame/paths.h"
#include "core/speech/transcribe.h"
#include "core/text/unicode_text.h"
#include "platform/portaudio_stream.h"
#include "speech/speech_fixtures.h"
#include "support/test_support.h"
#include "ui/create_voice.h"
#include "ui_support.h"

namespace fs = std::filesystem;

namespace quillory::ui {
namespace {

using testing::pump_until;

class CreateVoiceEndToEnd : public testing::UiTest {};

TEST_F(CreateVoiceEndToEnd, SpokenTakesBecomeSamplesAndTheSkillFile) {
  if (const auto why = testing::python_missing()) GTEST_SKIP() << *why;
  if (!testing::pulse_reachable()) GTEST_SKIP() << "no PulseAudio here: run under scripts/test-harness";
  const fs::path temp = testing::test_dir() / "tmp";
  fs::create_directories(temp);
  setenv("TMPDIR", temp.c_str(), 1);

  transcribe::Transcriber transcriber;
  std::atomic<int> loaded{-1};
  transcriber.load(testing::generated_model().string(), [&](bool ok, const auto&) { loaded = ok; });
  ASSERT_TRUE(testing::wait_until([&] { return loaded >= 0; }, 120));
  ASSERT_EQ(loaded, 1);

  std::mutex lock;
  std::vector<std::string> transcripts;
  CreateVoiceWindow::Ports ports;
  ports.make_stream = &platform::make_portaudio_stream;
  ports.transcribe = [&](const fs::path& wav, const config::Settings& settings,
                         windows::CreateVoiceModel::TextDone done, windows::CreateVoiceModel::ErrorFn error) {
    transcriber.transcribe_async(
        wav, settings,
        [&, done](const std::string& text) {
          {
            std::lock_guard guard(lock);
            transcripts.push_back(text);
          }
          done(text);
        },
        std::move(error));
  };
  config::Settings settings = config::DEFAULT_CONFIG;
  settings["cleaner_backend"] = "off";
  QPointer<CreateVoiceWindow> window = new CreateVoiceWindow(nullptr, settings, std::move(ports));

  auto* samples_box = testing::child<QPlainTextEdit>(window.data(), "samples_box");
  const fs::path speech = testing::speech_wav("I write short notes to my team every morning before coffee.");
  for (int take = 0; take < 2; ++take) {
    window->model().toggle_record();
    ASSERT_TRUE(window->model().recorder().recording()) << window->status_text().toStdString();
    ASSERT_TRUE(pump_until([&] { return window->model().recorder().duration() >= 0.5; }))
        << "no audio from the microphone";
    {
      testing::Child player({"paplay", "-d", "mic", speech.string()});
      ASSERT_TRUE(pump_until([&] { return !player.running(); }));
    }
    const double played = window->model().recorder().duration();
    ASSERT_TRUE(pump_until([&] { return window->model().recorder().duration() >= played + 0.5; }));
    window->model().toggle_record();
    ASSERT_TRUE(pump_until([&] {
      std::lock_guard guard(lock);
      return transcripts.size() == size_t(take + 1) && !window->model().busy();
    })) << window->status_text().toStdString();
  }

  // Every transcript that held words joined the samples, one blank line apart.
  std::string expected;
  for (const auto& t : transcripts)
    if (auto joined = create_voice::append_take(expected, t)) expected = *joined;
  EXPECT_EQ(samples_box->toPlainText().toStdString(), expected);

  // The writer tops the samples up by hand to the 40 words a skill needs, then generates.
  std::string samples = samples_box->toPlainText().toStdString();
  while (text::word_count(samples) < 40) samples += " and then I edit the draft until it reads clean.";
  samples_box->setPlainText(QString::fromStdString(samples));
  window->model().generate();
  const fs::path skill = paths::SUPPORT_DIR() / create_voice::SKILL_FILE_NAME;
  ASSERT_TRUE(pump_until([&] { return !window->model().busy() && fs::exists(skill); }))
      << window->status_text().toStdString();
  EXPECT_EQ(testing::read_file(skill),
            testing::child<QPlainTextEdit>(window.data(), "output_box")->toPlainText().toStdString());
  EXPECT_TRUE(window->status_text().startsWith("Skill ready")) << window->status_text().toStdString();
  delete window.data();
}

}  // namespace
}  // namespace quillory::ui
