// The recorder on the real microphone stream: PortAudio through ALSA's PulseAudio plugin into
// the harness's null sink "mic", whose monitor is the default source.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>

#include "core/capture/audio.h"
#include "platform/portaudio_stream.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace quillory::audio {
namespace {

std::vector<float> read_samples(const fs::path& path, SF_INFO& info) {
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) throw std::runtime_error("cannot read " + path.string());
  std::vector<float> samples(std::size_t(info.frames));
  sf_read_float(file, samples.data(), info.frames);  // full scale is 1.0
  sf_close(file);
  return samples;
}

// RMS of each 100 ms window.
std::vector<double> window_rms(const std::vector<float>& samples, int rate) {
  std::vector<double> out;
  const std::size_t window = std::size_t(rate) / 10;
  for (std::size_t at = 0; at + window <= samples.size(); at += window) {
    double sum = 0;
    for (std::size_t i = at; i < at + window; ++i) sum += double(samples[i]) * samples[i];
    out.push_back(std::sqrt(sum / double(window)));
  }
  return out;
}

class Microphone : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::pulse_reachable()) GTEST_SKIP() << "no PulseAudio here: run under scripts/test-harness";
    temp = testing::test_dir() / "tmp";
    fs::create_directories(temp);
    setenv("TMPDIR", temp.c_str(), 1);
  }
  fs::path temp;
};

TEST_F(Microphone, SpokenSentenceIsRecordedNormalisedWithALiveLevel) {
  const fs::path speech = testing::test_dir() / "speech.wav";
  const auto spoken =
      testing::run_process({"espeak-ng", "-w", speech.string(),
                            "The quick brown fox jumps over the lazy dog near the river bank."});
  ASSERT_EQ(spoken.exit_code, 0) << spoken.err;

  AudioRecorder recorder(SAMPLE_RATE, &platform::make_portaudio_stream);
  ASSERT_TRUE(recorder.start());
  // The monitor source can take a moment to deliver its first blocks on a busy machine.
  ASSERT_TRUE(testing::wait_until([&] { return recorder.duration() >= 0.5; }, 60))
      << "no audio arrived from the default source";
  const double before_speech = recorder.duration();

  float loudest_level = 0;
  {
    testing::Child player({"paplay", "-d", "mic", speech.string()});
    testing::wait_until(
        [&] {
          loudest_level = std::max(loudest_level, recorder.current_level());
          return !player.running();
        },
        60);
  }
  // Trailing room for the last of the speech to come through the monitor.
  const double after_play = recorder.duration();
  ASSERT_TRUE(testing::wait_until([&] { return recorder.duration() >= after_play + 1.0; }, 60));
  const auto stopped = recorder.stop();
  ASSERT_TRUE(stopped && *stopped) << stopped.error();
  const auto path = *stopped;
  EXPECT_EQ(recorder.current_level(), 0.0f);
  EXPECT_GT(loudest_level, 0.1f) << "the level never rose while the sentence played";

  SF_INFO info{};
  const auto samples = read_samples(*path, info);
  EXPECT_EQ(info.samplerate, 16000);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  EXPECT_NEAR(double(info.frames) / 16000, recorder.duration(), 1e-9);

  const auto loudest = std::max_element(samples.begin(), samples.end(),
                                        [](float a, float b) { return std::fabs(a) < std::fabs(b); });
  EXPECT_NEAR(std::fabs(*loudest), 31128.0 / 32768.0, 1e-6) << "peak at 0.95 of full scale";

  const auto rms = window_rms(samples, 16000);
  const auto speaking = std::count_if(rms.begin(), rms.end(), [](double r) { return r > 0.05; });
  EXPECT_GE(speaking, 10) << "at least a second of speech";
  // Nothing played while we waited for the stream: that part is (near) silence.
  const std::size_t quiet_windows = std::size_t(before_speech * 10) - 1;
  for (std::size_t i = 0; i < quiet_windows && i < rms.size(); ++i) EXPECT_LT(rms[i], 0.01) << "window " << i;
}

TEST_F(Microphone, RecordCommandWritesTheTakeAndRefusesBadArguments) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err_starts;
  } cases[] = {
      {{"record"}, 2, "quillory-cli: record takes a number of seconds"},
      {{"record", "soon"}, 2, "quillory-cli: record takes a number of seconds"},
      {{"record", "0"}, 2, "quillory-cli: record takes a number of seconds"},
      {{"record", "2"}, 0, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{QUILLORY_CLI_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = testing::run_process(argv);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back() << ": " << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with(c.err_starts)) << r.err;
    if (c.exit_code == 0) {
      const fs::path written = r.out.substr(0, r.out.find('\n'));
      EXPECT_EQ(written.filename(), "quillory_recording.wav");
      EXPECT_TRUE(fs::is_regular_file(written)) << r.out;
    }
  }
}

// The real stream, watched from its callback: whether blocks arrive, and whether a loud
// sound has come and gone.
class WatchedStream final : public InputStream {
 public:
  struct Seen {
    std::atomic<std::size_t> blocks{0};
    std::atomic<bool> loud{false}, quiet_after_loud{false};
  };
  explicit WatchedStream(std::shared_ptr<Seen> seen)
      : inner_(platform::make_portaudio_stream()), seen_(std::move(seen)) {}
  void open(int sample_rate, BlockCallback on_block) override {
    inner_->open(sample_rate, [seen = seen_, on_block = std::move(on_block)](const float* s, std::size_t n) {
      float peak = 0;
      for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(s[i]));
      on_block(s, n);  // in the recorder before the test may see it
      if (peak >= 0.1f) seen->loud = true;
      if (peak < 0.01f && seen->loud) seen->quiet_after_loud = true;
      ++seen->blocks;
    });
  }
  void start() override { inner_->start(); }
  void stop() override { inner_->stop(); }
  void close() override { inner_->close(); }
  bool active() const override { return inner_->active(); }

 private:
  std::unique_ptr<InputStream> inner_;
  std::shared_ptr<Seen> seen_;
};

// A tone played into the null sink and over before the press: in the take when the microphone
// is kept ready (the ring's half second), absent when the stream opens at the press.
TEST_F(Microphone, KeptReadyTheTakeHoldsWhatCameJustBeforeThePress) {
  const fs::path tone = testing::test_dir() / "tone.wav";
  const auto made = testing::run_process({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", tone.string(),
                                          "synth", "0.15", "sine", "1000", "vol", "0.5"});
  ASSERT_EQ(made.exit_code, 0) << made.err;

  // Loud samples in the take, and the first one's time.
  struct Found {
    std::size_t loud = 0;
    double first_s = -1;
  };
  const auto take_after_tone = [&](bool ready) {
    auto seen = std::make_shared<WatchedStream::Seen>();
    AudioRecorder recorder(SAMPLE_RATE, [seen] { return std::make_unique<WatchedStream>(seen); });
    if (ready) {
      EXPECT_TRUE(recorder.keep_ready(true));
      // The monitor source delivers its first blocks after a moment on a busy machine.
      EXPECT_TRUE(testing::wait_until([&] { return seen->blocks > 0; }, 30)) << "no audio while kept ready";
    }
    const auto played = testing::run_process({"paplay", "-d", "mic", tone.string()});
    EXPECT_EQ(played.exit_code, 0) << played.err;
    // Kept ready, the press comes once the whole tone has reached the ring; a stream opened
    // at the press never sees it, however late.
    if (ready) {
      EXPECT_TRUE(testing::wait_until([&] { return seen->quiet_after_loud.load(); }, 30))
          << "the tone never came through";
    }
    EXPECT_TRUE(recorder.start());
    EXPECT_TRUE(testing::wait_until([&] { return recorder.duration() >= 1.0; }, 60));
    const auto stopped = recorder.stop();
    Found found;
    if (!stopped || !*stopped) return found;
    SF_INFO info{};
    const auto samples = read_samples(**stopped, info);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (std::fabs(samples[i]) < 0.3f) continue;
      if (found.loud++ == 0) found.first_s = double(i) / info.samplerate;
    }
    return found;
  };
  const Found ready = take_after_tone(true);
  EXPECT_GT(ready.loud, 1000u) << "the tone (2,400 samples) is not in the take";
  EXPECT_GE(ready.first_s, 0.0);
  EXPECT_LT(ready.first_s, PREROLL_S) << "the tone should sit in the half second before the press";
  const Found cold = take_after_tone(false);
  EXPECT_EQ(cold.loud, 0u) << "a stream opened at the press cannot hold what came before it";
}

// No sound server at all: the start fails fast with PortAudio's reason, and ALSA's and
// JACK's probing chatter stays off the terminal.
TEST(NoSoundServer, StartFailsWithTheReasonAndNothingHangs) {
  const fs::path runtime = testing::test_dir() / "empty-runtime";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  testing::ProcessOptions options;
  options.env = {{"PULSE_SERVER", "unix:" + (runtime / "no-such-socket").string()},
                 {"XDG_RUNTIME_DIR", runtime.string()},
                 {"DISPLAY", std::nullopt}};
  options.timeout_s = 60;
  const auto r = testing::run_process({QUILLORY_CLI_BIN, "record", "1"}, options);
  EXPECT_EQ(r.signal, 0) << "killed after the time-out: something hung";
  EXPECT_EQ(r.exit_code, 1);
  // The tool reports on standard error; nothing else may reach it.
  EXPECT_EQ(r.err, "[Recorder] Failed to start: Device unavailable\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace quillory::audio
