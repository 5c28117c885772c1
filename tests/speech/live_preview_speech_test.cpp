// The live preview over the real recorder and engine: a take dictated with the preview on
// gives the same final text as with it off, while previews ran on their own whisper state.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/capture/audio.h"
#include "core/capture/hotkey.h"
#include "core/dictation/dictation.h"
#include "core/dictation/live_preview.h"
#include "core/dictation/parts.h"
#include "core/speech/transcribe.h"
#include "speech/speech_fixtures.h"
#include "support/dictation_fakes.h"
#include "support/manual_scheduler.h"

namespace quillory::dictation {
namespace {

using namespace quillory::testing::fakes;

struct SilentStream final : audio::InputStream {
  void open(int, BlockCallback) override {}
  void start() override {}
  void stop() override {}
  void close() override {}
};

// The load average of a shared test machine must not pause the previews this test is about.
struct Unloaded final : PreviewSpeech {
  std::shared_ptr<PreviewSpeech> real;
  std::vector<float> audio(std::size_t from) override { return real->audio(from); }
  std::shared_ptr<PreviewPasses> passes(const config::Settings& s) override { return real->passes(s); }
  std::optional<MachineLoad> machine_load() override { return std::nullopt; }
  void drop() override { real->drop(); }
};

struct TextView final : QuietView {
  int previews = 0;
  std::string status;
  void set_status(const std::string& t, Tone) override { status = t; }
  void show_outcome(const std::string& t, Tone) override { status = t; }
  void show_preview(const PreviewText&, bool) override { ++previews; }
};

template <class F>
bool until(testing::ManualScheduler& ui, F done, int seconds = 120) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done() && std::chrono::steady_clock::now() < end) {
    ui.run_posted();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

struct Dictated {
  std::string raw;
  int previews = 0;
};

// The real recorder, transcriber and preview (not paused by the machine's load); the rest fakes.
Parts previewing_parts(audio::AudioRecorder& recorder, transcribe::Transcriber& transcriber,
                       HotkeyListener& listener, std::shared_ptr<FakeStore> store) {
  Parts parts = real_parts(recorder, transcriber, listener);
  auto preview = std::make_shared<Unloaded>();
  preview->real = parts.preview;
  parts.preview = preview;
  parts.store = std::move(store);
  parts.text = std::make_shared<FakeText>();
  parts.desktop = std::make_shared<FakeDesktop>();
  parts.hotkey = std::make_shared<FakeHotkey>();
  return parts;
}

// One record-button dictation of `samples`, fed a second at a time as the microphone would,
// each second a step of the preview's clock.
Dictated dictate(transcribe::Transcriber& transcriber, const std::vector<float>& samples,
                 const char* live_preview) {
  audio::AudioRecorder recorder(audio::SAMPLE_RATE, [] { return std::make_unique<SilentStream>(); });
  HotkeyListener listener;
  auto store = std::make_shared<FakeStore>();
  Parts parts = previewing_parts(recorder, transcriber, listener, store);
  auto ui = std::make_shared<testing::ManualScheduler>();
  TextView view;
  config::Settings settings = config::DEFAULT_CONFIG;
  settings["live_preview"] = live_preview;
  DictationController controller(parts, view, ui, [&]() -> const config::Settings& { return settings; });

  controller.toggle_record();
  constexpr std::size_t SECOND = audio::SAMPLE_RATE;
  for (std::size_t at = 0; at < samples.size(); at += SECOND) {
    const std::size_t n = std::min(SECOND, samples.size() - at);
    recorder.on_block(samples.data() + at, n);
    EXPECT_TRUE(until(*ui, [&] {
      return controller.preview() && (controller.preview()->running() || std::string(live_preview) == "off");
    }));
    const int before = controller.preview()->passes();
    ui->advance(1000);
    // Each pass comes back before the next second arrives, so every run sees the same passes.
    if (std::string(live_preview) != "off") {
      EXPECT_TRUE(until(*ui, [&] { return controller.preview()->passes() > before; }));
    }
  }
  controller.toggle_record();
  EXPECT_TRUE(until(*ui, [&] { return !controller.busy(); })) << view.status;
  Dictated run;
  run.previews = view.previews;
  for (const std::string& call : store->calls)
    if (call.starts_with("raw 7 ")) run.raw = call.substr(6);
  return run;
}

TEST(LivePreviewSpeech, TheFinalTextIsTheSameWithThePreviewOnOrOff) {
  if (const auto missing = testing::python_missing()) GTEST_SKIP() << *missing;
  transcribe::Transcriber transcriber;
  std::atomic<bool> loaded{false};
  transcriber.load(testing::generated_model().string(),
                   [&](bool ok, const std::optional<std::string>& error) {
                     EXPECT_TRUE(ok) << error.value_or("");
                     loaded = true;
                   });
  for (int i = 0; i < 6000 && !loaded; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(transcriber.ready());
  const std::vector<float> samples = testing::wav_samples(testing::speech_wav(
      "Send the draft to Maria before the meeting on Friday morning, and copy the team."));

  const Dictated off = dictate(transcriber, samples, "off");
  const Dictated on = dictate(transcriber, samples, "window");
  EXPECT_FALSE(off.raw.empty());
  EXPECT_EQ(on.raw, off.raw);
  EXPECT_EQ(off.previews, 0);
  EXPECT_GE(on.previews, 2);
}

// The preview's whisper state belongs to the engine it was made on: once the model changes,
// nothing of the preview keeps the old engine (for "large", about 1.6 GB).
TEST(LivePreviewSpeech, AModelChangeLetsTheOldEngineGo) {
  if (const auto missing = testing::python_missing()) GTEST_SKIP() << *missing;
  transcribe::Transcriber transcriber;
  std::atomic<bool> loaded{false};
  transcriber.load(testing::generated_model().string(),
                   [&](bool, const std::optional<std::string>&) { loaded = true; });
  for (int i = 0; i < 6000 && !loaded; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(transcriber.ready());
  std::weak_ptr<const speech::Engine> engine = transcriber.model();

  audio::AudioRecorder recorder(audio::SAMPLE_RATE, [] { return std::make_unique<SilentStream>(); });
  HotkeyListener listener;
  Parts parts = previewing_parts(recorder, transcriber, listener, std::make_shared<FakeStore>());
  auto ui = std::make_shared<testing::ManualScheduler>();
  TextView view;
  config::Settings settings = config::DEFAULT_CONFIG;
  settings["live_preview"] = "window";
  DictationController controller(parts, view, ui, [&]() -> const config::Settings& { return settings; });

  // A previewed take: its passes make the preview's state on the engine.
  controller.toggle_record();
  const std::vector<float> speech = testing::wav_samples(testing::speech_wav("Send the draft to Maria."));
  recorder.on_block(speech.data(), speech.size());
  ASSERT_TRUE(until(*ui, [&] { return controller.preview()->running(); }));
  ui->advance(1000);
  ASSERT_TRUE(until(*ui, [&] { return controller.preview()->passes() > 0; }));
  controller.cancel_record();
  EXPECT_TRUE(until(*ui, [&] { return engine.use_count() == 2; })) << "the transcriber's and the state's";

  controller.model_changing();
  transcriber.load("/no/such/model");  // the loaded model is dropped at once
  EXPECT_TRUE(until(
      *ui, [&] { return engine.expired(); }, 30))
      << engine.use_count() << " holders left";
}

}  // namespace
}  // namespace quillory::dictation
