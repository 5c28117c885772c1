/*
 * Checks AudioRecorder from start to finished WAV without a sound card. The recorder gets a
 * factory for scripted streams; opening one hands the recorder's block callback to a shared
 * script, through which the test feeds samples and later reads the calls made on the stream. A
 * start has to come before the first feed, because only an opened stream supplies the callback.
 * Files are read back with libsndfile and compared sample by sample, in a temporary directory that
 * belongs to the test. One last stream delivers from a thread of its own to cover concurrent use.
 */
#include "core/capture/audio.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace quillory::audio {
namespace {

// What the recorder did to its streams, and where a stream should fail.
struct StreamScript {
  // In call order, with a failing call included, since it is noted before it throws.
  std::vector<std::string> calls;
  std::string fail_at;  // "open", "start", "stop" or "close"
  // Set by open() and kept after close(), so a test can also deliver a late block from a stream
  // that is already closed.
  InputStream::BlockCallback deliver;
};

// A stream whose blocks the test delivers through the callback the recorder handed over.
class ScriptedStream final : public InputStream {
 public:
  // The script is shared, not owned: the recorder destroys its streams, and the test still reads
  // the calls afterwards.
  explicit ScriptedStream(std::shared_ptr<StreamScript> script) : script_(std::move(script)) {}
  void open(int sample_rate, BlockCallback on_block) override {
    // A failing open throws here, before the callback is stored.
    step("open " + std::to_string(sample_rate), "open");
    script_->deliver = std::move(on_block);
  }
  void start() override { step("start", "start"); }
  void stop() override { step("stop", "stop"); }
  void close() override { step("close", "close"); }

 private:
  void step(const std::string& call, const std::string& name) {
    // Noted before the throw, so that the expected call lists can show the step that failed.
    script_->calls.push_back(call);
    if (script_->fail_at == name) throw StreamError("Device unavailable");
  }
  std::shared_ptr<StreamScript> script_;
};

struct WavFile {
  // Zeroed because libsndfile wants the format field to be 0 when it opens a file for reading.
  SF_INFO info{};
  std::vector<short> samples;
};

// Returns the samples as 16-bit values, interleaved if there were several channels, and throws
// when the file cannot be opened.
WavFile read_wav(const fs::path& path) {
  WavFile wav;
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &wav.info);
  if (!file) throw std::runtime_error("cannot read " + path.string() + ": " + sf_strerror(nullptr));
  wav.samples.resize(std::size_t(wav.info.frames * wav.info.channels));
  sf_read_short(file, wav.samples.data(), sf_count_t(wav.samples.size()));
  sf_close(file);
  return wav;
}

// The file a stop wrote, or nullopt when it had nothing to write; a failed stop fails the test.
std::optional<fs::path> written(AudioRecorder& recorder) {
  // The result has two layers: whether the stop succeeded, and inside it an optional path that is
  // empty when the take had no samples.
  auto stopped = recorder.stop();
  EXPECT_TRUE(stopped) << stopped.error();
  // A failed stop also comes back as nullopt, so tests that expect no file rely on the EXPECT
  // above to tell the two apart.
  return stopped ? *stopped : std::nullopt;
}

// Gives each test a temporary directory and a script of its own. A recorder made with factory() is
// bound to the script current at that moment.
class Recorder : public ::testing::Test {
 protected:
  void SetUp() override {
    temp = testing::test_dir() / "tmp";
    fs::create_directories(temp);
    // The recorder puts its files under TMPDIR, so nothing reaches the real temporary directory.
    setenv("TMPDIR", temp.c_str(), 1);
  }

  StreamFactory factory() {
    // The pointer is captured by value: a test may put a new script in the member, and recorders
    // made earlier go on using theirs.
    return [s = script] { return std::make_unique<ScriptedStream>(s); };
  }

  // Runs the recorder's callback on the calling thread, so duration and level can be checked as
  // soon as it returns.
  void feed(const std::vector<float>& block) { script->deliver(block.data(), block.size()); }

  // The directory the recorder is expected to make for itself, named after the effective user id.
  fs::path own_dir() const { return temp / ("quillory-" + std::to_string(geteuid())); }

  fs::path temp;
  std::shared_ptr<StreamScript> script = std::make_shared<StreamScript>();
};

TEST_F(Recorder, SilenceBecomesAWavOfZerosOfTheRightLengthAndForm) {
  AudioRecorder recorder(SAMPLE_RATE, factory());
  ASSERT_TRUE(recorder.start());
  EXPECT_TRUE(recorder.recording());
  // Ten blocks of 1,600 frames are 16,000 frames, one second at 16 kHz.
  for (int i = 0; i < 10; ++i) feed(std::vector<float>(1600, 0.0f));
  const auto path = written(recorder);
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, own_dir() / "quillory_recording.wav");
  EXPECT_EQ(script->calls, (std::vector<std::string>{"open 16000", "start", "stop", "close"}));

  const auto wav = read_wav(*path);
  EXPECT_EQ(wav.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  EXPECT_EQ(wav.info.channels, 1);
  EXPECT_EQ(wav.info.samplerate, 16000);
  // A silent take has a peak of 0 and nothing to scale by; it must come out as zeros of full
  // length.
  EXPECT_EQ(wav.samples, std::vector<short>(16000, 0));

  // Little-endian RIFF, PCM (1), one channel, 16 bits, and the data chunk's byte count.
  const std::string bytes = testing::read_file(*path);
  ASSERT_GE(bytes.size(), 44u);
  // Puts the two bytes together by hand, low byte first, so the check does not depend on the
  // machine's byte order.
  auto u16 = [&](std::size_t at) {
    return unsigned(std::uint8_t(bytes[at])) | unsigned(std::uint8_t(bytes[at + 1])) << 8;
  };
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u16(20), 1u);
  EXPECT_EQ(u16(22), 1u);
  EXPECT_EQ(u16(34), 16u);
  // 16,000 samples of two bytes after a 44-byte header: no further chunks may follow.
  EXPECT_EQ(bytes.size(), 44u + 32000u);
}

// 0.95 × 32767 is 31128.65, cut to 31128; rounding would give 31129. The peak is taken over the
// whole take, not per block: with a loudest sample of -1.0, the 0.25 in the second block becomes
// 0.25 × 31128.65 = 7782.16, so 7782.
TEST_F(Recorder, LoudestSampleLandsAt95PercentOfFullScaleTruncatedTowardZero) {
  struct Case {
    const char* name;
    std::vector<std::vector<float>> blocks;
    std::vector<short> expected;
  } cases[] = {
      {"loudest -1.0", {{0.5f, -1.0f}, {0.25f}}, {15564, -31128, 7782}},
      {"loudest 0.5 scaled up", {{0.5f}, {-0.25f, 0.0f}}, {31128, -15564, 0}},
      {"quiet take scaled up", {{0.001f, -0.002f}}, {15564, -31128}},
      {"tiny fractions cut toward zero", {{1.0f, 1e-5f, -1e-5f}}, {31128, 0, 0}},
  };
  for (const auto& c : cases) {
    AudioRecorder recorder(SAMPLE_RATE, factory());
    ASSERT_TRUE(recorder.start()) << c.name;
    for (const auto& block : c.blocks) feed(block);
    const auto path = written(recorder);
    ASSERT_TRUE(path) << c.name;
    EXPECT_EQ(read_wav(*path).samples, c.expected) << c.name;
  }
}

// The live preview copies the take out while it runs, from a frame on (across the memory's
// chunks of 16,384 frames), each copy scaled to its own peak as a take is.
TEST_F(Recorder, WhileATakeRunsItsSamplesFromAFrameOnAreCopiedOut) {
  AudioRecorder recorder(SAMPLE_RATE, factory());
  ASSERT_TRUE(recorder.start());
  std::vector<float> all;
  // 13 blocks of 1,600 make 20,800 frames, enough to run past the first chunk of 16,384 into a
  // second.
  for (int b = 0; b < 13; ++b) {
    std::vector<float> block(1600);
    // A ramp that repeats every 977 frames, which lines up with neither blocks nor chunks, so a
    // copy taken from the wrong offset shows.
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = float((all.size() + i) % 977) / 1000.0f - 0.4f;
    all.insert(all.end(), block.begin(), block.end());
    feed(block);
  }
  // The start, the middle of a block, both sides of the chunk boundary, the last frame, the end,
  // and a place beyond the end, which must give an empty copy rather than an error.
  for (const std::size_t from : {std::size_t(0), std::size_t(100), std::size_t(16383), std::size_t(16384),
                                 std::size_t(16385), all.size() - 1, all.size(), all.size() + 5}) {
    // Clamped so that the iterator stays valid for the start beyond the end.
    const std::vector<float> rest(all.begin() + long(std::min(from, all.size())), all.end());
    // The expected values use the peak of the rest alone. From frame 20,799 one sample of about
    // -0.118 is left; being its own peak, it becomes -31128.
    EXPECT_EQ(recorder.take_samples(from),
              rest.empty() ? std::vector<std::int16_t>{} : detail::to_pcm16({rest}))
        << from;
  }
  EXPECT_TRUE(recorder.recording());
}

TEST_F(Recorder, StartWhileRecordingKeepsTheTakeAndASecondStopGivesNothing) {
  AudioRecorder recorder(SAMPLE_RATE, factory());
  EXPECT_FALSE(written(recorder));  // never started: nothing to write, no failure
  ASSERT_TRUE(recorder.start());
  feed({0.1f, 0.2f});
  // The refused start must not touch the running stream: the call list below still shows a single
  // open.
  EXPECT_EQ(recorder.start().error(), "already recording");
  EXPECT_TRUE(recorder.recording());
  feed({0.4f});
  const auto path = written(recorder);
  ASSERT_TRUE(path);
  // 0.4 is the peak, so 0.1 becomes a quarter of 31128.65 and 0.2 half of it. The blocks before
  // and after the refused start are both there.
  EXPECT_EQ(read_wav(*path).samples, (std::vector<short>{7782, 15564, 31128}));
  EXPECT_EQ(script->calls, (std::vector<std::string>{"open 16000", "start", "stop", "close"}));
  EXPECT_FALSE(written(recorder));
  EXPECT_FALSE(recorder.recording());
}

TEST_F(Recorder, FirstBlockOfEachTakeIsAnnouncedOnce) {
  AudioRecorder recorder(SAMPLE_RATE, factory());
  // The announcement comes from the take's worker, not from the callback (which never calls
  // out): it sees at least the first block.
  std::atomic<int> announced{0};
  // Written before the counter is raised, so once announced reads 1 this value is in place.
  std::atomic<double> seen{0};
  ASSERT_TRUE(recorder.start([&] {
    // The listener calls back into the recorder, so it must not be called while holding a lock
    // that duration() needs.
    seen = recorder.duration();
    ++announced;
  }));
  feed({0.1f, 0.2f});
  ASSERT_TRUE(testing::wait_until([&] { return announced == 1; }));
  EXPECT_GE(seen.load(), 2.0 / SAMPLE_RATE);
  feed({0.3f});
  ASSERT_TRUE(written(recorder));
  feed({0.5f});                   // after the stop
  ASSERT_TRUE(recorder.start());  // a take without a listener
  feed({0.1f});
  ASSERT_TRUE(written(recorder));
  // Adds 100 rather than 1, so a wrong call from this take could not be mistaken for the first
  // take's announcement.
  ASSERT_TRUE(recorder.start([&] { announced += 100; }));
  // Nothing can be waited for when the point is that nothing happens; the pause gives the worker
  // time to announce wrongly.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(written(recorder));  // stopped before any block: never announced
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(announced, 1);
}

// Kept ready, the stream stays open and each take starts with the half second before it.
TEST_F(Recorder, KeptReadyTakeStartsWithTheHalfSecondBeforeTheStart) {
  AudioRecorder recorder(SAMPLE_RATE, factory());
  ASSERT_TRUE(recorder.keep_ready(true));
  EXPECT_EQ(script->calls, (std::vector<std::string>{"open 16000", "start"}));
  feed(std::vector<float>(16000, 0.2f));  // older than the ring holds
  // These two blocks are 8,000 frames together, exactly half a second, so they push the older
  // 16,000 out of the ring entirely.
  feed(std::vector<float>(4000, 0.2f));
  feed(std::vector<float>(4000, 0.4f));
  EXPECT_EQ(recorder.duration(), 0.0) << "nothing is a take before the start";
  EXPECT_EQ(recorder.current_level(), 0.0f);
  ASSERT_TRUE(recorder.start());
  feed(std::vector<float>(800, 0.8f));
  // The half second from before the start counts towards the duration.
  EXPECT_EQ(recorder.duration(), (8000.0 + 800) / SAMPLE_RATE);
  auto path = written(recorder);
  ASSERT_TRUE(path);
  auto samples = read_wav(*path).samples;
  ASSERT_EQ(samples.size(), 8800u);
  // The three amplitudes mark where each part came from. With a peak of 0.8, 0.2 becomes 7782, 0.4
  // becomes 15564 and 0.8 becomes 31128, so the ring must be written oldest first, ahead of the
  // live block.
  EXPECT_EQ(std::count(samples.begin(), samples.begin() + 4000, 7782), 4000);
  EXPECT_EQ(std::count(samples.begin() + 4000, samples.begin() + 8000, 15564), 4000);
  EXPECT_EQ(std::count(samples.begin() + 8000, samples.end(), 31128), 800);
  EXPECT_EQ(script->calls.size(), 2u) << "the stream stays open";

  // The next take gets only what came after the last one, up to half a second.
  feed(std::vector<float>(1600, 0.5f));
  ASSERT_TRUE(recorder.start());
  feed(std::vector<float>(160, 0.5f));
  path = written(recorder);
  ASSERT_TRUE(path);
  // 1,600 frames since the last stop plus 160 live ones. A ring that still held the first take's
  // sound would give more.
  EXPECT_EQ(read_wav(*path).samples.size(), 1760u);

  // With no take running, switching off closes the stream at once.
  ASSERT_TRUE(recorder.keep_ready(false));
  EXPECT_EQ(script->calls, (std::vector<std::string>{"open 16000", "start", "stop", "close"}));
  // Off: opened at the start again, and nothing from before it.
  ASSERT_TRUE(recorder.start());
  feed(std::vector<float>(160, 0.5f));
  path = written(recorder);
  ASSERT_TRUE(path);
  EXPECT_EQ(read_wav(*path).samples.size(), 160u);
}

TEST_F(Recorder, ALingeringStreamServesTheNextTakeUntilReleased) {
  AudioRecorder recorder(SAMPLE_RATE, factory());
  recorder.linger_after_stop(true);
  ASSERT_TRUE(recorder.start());
  feed(std::vector<float>(1600, 0.3f));
  ASSERT_TRUE(written(recorder));
  EXPECT_TRUE(recorder.stream_open());
  feed(std::vector<float>(1600, 0.3f));  // between takes: not kept, no ring while not ready
  ASSERT_TRUE(recorder.start());
  feed(std::vector<float>(320, 0.3f));
  const auto path = written(recorder);
  ASSERT_TRUE(path);
  // Only the second take's 320 frames: the block fed between the takes is gone.
  EXPECT_EQ(read_wav(*path).samples.size(), 320u);
  EXPECT_EQ(script->calls, (std::vector<std::string>{"open 16000", "start"})) << "one stream for both takes";
  ASSERT_TRUE(recorder.start());
  recorder.release();  // not while a take runs
  EXPECT_TRUE(recorder.stream_open());
  // No block arrived in this take, so the stop succeeds without a file, and the stream goes on
  // lingering until it is released.
  ASSERT_TRUE(written(recorder) == std::nullopt);
  recorder.release();
  EXPECT_FALSE(recorder.stream_open());
  EXPECT_EQ(script->calls, (std::vector<std::string>{"open 16000", "start", "stop", "close"}));
}

// A discarded take is written nowhere and leaves no samples behind; the stream lingers as
// after a stop, and the next take starts afresh.
TEST_F(Recorder, ADiscardedTakeWritesNothingAndKeepsNoSamples) {
  for (const bool linger : {false, true}) {
    SCOPED_TRACE(linger ? "lingering" : "closing at once");
    // Both passes share one script and one directory, so each clears what the last one left. A WAV
    // from the first pass would otherwise fail the check that a discarded take writes none.
    script->calls.clear();
    fs::remove_all(own_dir());
    AudioRecorder recorder(SAMPLE_RATE, factory());
    recorder.linger_after_stop(linger);
    ASSERT_TRUE(recorder.start());
    feed(std::vector<float>(16000, 0.3f));
    recorder.discard();
    EXPECT_FALSE(recorder.recording());
    EXPECT_EQ(recorder.duration(), 0.0);
    EXPECT_TRUE(recorder.take_samples().empty());
    EXPECT_FALSE(fs::exists(own_dir() / "quillory_recording.wav"));
    // The discard closes the stream at once or leaves it open, by the same setting that governs a
    // stop.
    EXPECT_EQ(recorder.stream_open(), linger);
    ASSERT_TRUE(recorder.start());
    feed(std::vector<float>(320, 0.3f));
    const auto path = written(recorder);
    ASSERT_TRUE(path);
    // 320 and not 16,320: none of the discarded samples reach the next file.
    EXPECT_EQ(read_wav(*path).samples.size(), 320u);
  }
}

TEST_F(Recorder, DurationOutlivesStopUntilTheNextStart) {
  AudioRecorder recorder(SAMPLE_RATE, factory());
  EXPECT_EQ(recorder.duration(), 0.0);
  ASSERT_TRUE(recorder.start());
  for (int i = 0; i < 39; ++i) feed(std::vector<float>(1024, 0.01f));
  // 39 × 1,024 is 39,936, so this last block holds 64 frames and the total is 40,000, exactly 2.5
  // seconds.
  feed(std::vector<float>(40000 - 39 * 1024, 0.01f));
  EXPECT_EQ(recorder.duration(), 2.5);
  ASSERT_TRUE(written(recorder));
  EXPECT_EQ(recorder.duration(), 2.5);
  feed(std::vector<float>(800, 0.3f));  // a late block from the closed stream counts for nothing
  EXPECT_EQ(recorder.duration(), 2.5);
  ASSERT_TRUE(recorder.start());
  EXPECT_EQ(recorder.duration(), 0.0);
  feed(std::vector<float>(800, 0.3f));
  EXPECT_EQ(recorder.duration(), 0.05);

  // Opening this recorder's stream replaces the callback in the shared script, so the feeds from
  // here on reach only this one. Its duration is counted at its own rate: 4,000 frames at 8 kHz
  // are half a second.
  AudioRecorder at_8k(8000, factory());
  ASSERT_TRUE(at_8k.start());
  feed(std::vector<float>(4000, 0.2f));
  EXPECT_EQ(at_8k.duration(), 0.5);
  const auto path = written(at_8k);
  ASSERT_TRUE(path);
  EXPECT_EQ(read_wav(*path).info.samplerate, 8000);
}

TEST_F(Recorder, LevelFollowsTheLatestBlockOnlyWhileRecording) {
  struct Case {
    const char* name;
    float amplitude;  // a constant block's RMS is its amplitude
    float level;
  } cases[] = {
      {"silence", 0.0f, 0.0f},        {"rms 0.05", 0.05f, 0.45f},     {"rms -0.05", -0.05f, 0.45f},
      {"rms 1/9", 1.0f / 9.0f, 1.0f}, {"rms 0.5 capped", 0.5f, 1.0f},
  };
  AudioRecorder recorder(SAMPLE_RATE, factory());
  EXPECT_EQ(recorder.current_level(), 0.0f);
  ASSERT_TRUE(recorder.start());
  for (const auto& c : cases) {
    feed(std::vector<float>(512, c.amplitude));
    EXPECT_NEAR(recorder.current_level(), c.level, 1e-5) << c.name;
  }
  feed(std::vector<float>(512, 0.3f));
  ASSERT_TRUE(written(recorder));
  EXPECT_EQ(recorder.current_level(), 0.0f);
  ASSERT_TRUE(recorder.start());
  EXPECT_EQ(recorder.current_level(), 0.0f);                      // reset by start, before any block
  const std::vector<float> mixed{0.1f, -0.1f, 0, 0, 0, 0, 0, 0};  // RMS 0.05
  // Two squares of 0.01 over eight samples have a mean of 0.0025, whose root is 0.05. This block
  // is not constant, so a plain average or a peak would give a different level.
  EXPECT_NEAR(detail::level_of(mixed.data(), mixed.size()), 0.45f, 1e-5);
}

TEST_F(Recorder, StoppingBeforeAnyBlockWritesNothingAndSaysNothing) {
  AudioRecorder recorder(SAMPLE_RATE, factory());
  ASSERT_TRUE(recorder.start());
  ::testing::internal::CaptureStdout();
  // An empty take is not a failure, so no log line is expected either.
  EXPECT_FALSE(written(recorder));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(fs::exists(own_dir() / "quillory_recording.wav"));
}

// Whichever step fails, stop and close are still both called, even on a stream that never opened,
// and one line is logged. A failed start leaves no take; a failed stop keeps its samples.
TEST_F(Recorder, StreamFailuresAreReportedAndReleaseTheStream) {
  struct Case {
    const char* fail_at;
    bool started;
    std::string line;
    std::vector<std::string> calls;
  } cases[] = {
      {"open", false, "[Recorder] Failed to start: Device unavailable\n", {"open 16000", "stop", "close"}},
      {"start",
       false,
       "[Recorder] Failed to start: Device unavailable\n",
       {"open 16000", "start", "stop", "close"}},
      {"stop",
       true,
       "[Recorder] Failed to stop: Device unavailable\n",
       {"open 16000", "start", "stop", "close"}},
      {"close",
       true,
       "[Recorder] Failed to stop: Device unavailable\n",
       {"open 16000", "start", "stop", "close"}},
  };
  for (const auto& c : cases) {
    // A fresh script for each case, set before factory() is called, because the factory keeps the
    // script it finds then.
    script = std::make_shared<StreamScript>();
    script->fail_at = c.fail_at;
    AudioRecorder recorder(SAMPLE_RATE, factory());
    ::testing::internal::CaptureStdout();
    const Status start = recorder.start();
    // Holds the start's error, or the stop's if the start succeeded, so one check below covers all
    // four cases.
    std::string reason = start.error();
    if (start) {
      feed(std::vector<float>(1600, 0.2f));
      const auto stopped = recorder.stop();
      reason = stopped.error();
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line) << c.fail_at;
    EXPECT_EQ(start.ok(), c.started) << c.fail_at;
    EXPECT_EQ(reason, "Device unavailable") << "the caller learns why: " << c.fail_at;
    EXPECT_FALSE(recorder.recording()) << c.fail_at;
    EXPECT_EQ(script->calls, c.calls) << c.fail_at;
    if (start) {
      EXPECT_EQ(recorder.duration(), 0.1) << "the take stays after a failed stop";
    }
  }

  AudioRecorder without_stream;  // no stream installed in this process
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(without_stream.start().error(), "no audio input on this system");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[Recorder] Failed to start: no audio input on this system\n");
}

TEST_F(Recorder, UnwritableTemporaryDirectoryFailsTheStopAndKeepsTheTake) {
  // A plain file where the temporary directory should be: no directory can be made below it,
  // whatever the user's rights.
  testing::write_file(temp / "not-a-dir", "x");
  setenv("TMPDIR", (temp / "not-a-dir").c_str(), 1);
  AudioRecorder recorder(SAMPLE_RATE, factory());
  ASSERT_TRUE(recorder.start());
  feed(std::vector<float>(3200, 0.2f));
  ::testing::internal::CaptureStdout();
  const auto stopped = recorder.stop();
  const std::string line = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(stopped);
  EXPECT_FALSE(stopped.error().empty());
  EXPECT_EQ(line, "[Recorder] Failed to stop: " + stopped.error() + "\n");
  // 3,200 frames are still counted after the failed stop, so the take has not been thrown away.
  EXPECT_EQ(recorder.duration(), 0.2);

  // libsndfile refusing the file (a rate it cannot write) fails the stop the same way and
  // leaves no half-made file in our directory.
  setenv("TMPDIR", temp.c_str(), 1);
  AudioRecorder bad_rate(-1, factory());
  ASSERT_TRUE(bad_rate.start());
  feed(std::vector<float>(160, 0.2f));
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(bad_rate.stop().ok());
  EXPECT_TRUE(::testing::internal::GetCapturedStdout().starts_with("[Recorder] Failed to stop: "));
  // The directory itself has been made by now; only the file must be absent.
  EXPECT_TRUE(fs::is_empty(own_dir()));
}

// Another user may create names in a shared temporary directory before us: the recording
// must never be written through anything we did not make ourselves.
TEST_F(Recorder, RecordingGoesOnlyIntoADirectoryOfOurOwnClosedToOthers) {
  // Every symlink below leads here. The file in it is the witness: if its text changes, the
  // recorder wrote through a link.
  const fs::path decoy = temp / "decoy";
  struct Case {
    const char* name;
    std::function<void()> place;
    bool needs_root;
  } cases[] = {
      {"nothing there", [] {}, false},
      {"symlink to a directory", [&] { fs::create_directory_symlink(decoy, own_dir()); }, false},
      {"directory open to all",
       [&] {
         fs::create_directory(own_dir());
         // Set explicitly because the mode of a newly created directory is narrowed by the umask.
         chmod(own_dir().c_str(), 0777);
       },
       false},
      {"a plain file", [&] { testing::write_file(own_dir(), "x"); }, false},
      {"symlink at the file name in our own directory",
       [&] {
         fs::create_directory(own_dir());
         chmod(own_dir().c_str(), 0700);
         // Here the directory is acceptable and only the file name is a link, so the recorder has
         // to replace the name instead of opening it.
         fs::create_symlink(decoy / "quillory_recording.wav", own_dir() / "quillory_recording.wav");
       },
       false},
      {"another user's directory",
       [&] {
         fs::create_directory(own_dir());
         chmod(own_dir().c_str(), 0700);
         if (chown(own_dir().c_str(), 65534, 65534) != 0) throw std::runtime_error("chown");
       },
       true},
  };
  for (const auto& c : cases) {
    // Giving a directory to another user takes root, so the case is passed over otherwise.
    if (c.needs_root && geteuid() != 0) continue;
    // Clears the whole temporary directory, since the cases put different things under the same
    // name.
    fs::remove_all(temp);
    fs::create_directories(decoy);
    testing::write_file(decoy / "quillory_recording.wav", "keep me");
    c.place();

    AudioRecorder recorder(SAMPLE_RATE, factory());
    ASSERT_TRUE(recorder.start()) << c.name;
    feed({0.5f, -0.25f});
    const auto path = written(recorder);
    ASSERT_TRUE(path) << c.name;
    // Only the file name is fixed. When own_dir() cannot be used the recorder may pick another
    // directory, so the path it returned is checked, not an expected one.
    EXPECT_EQ(path->filename(), "quillory_recording.wav") << c.name;
    EXPECT_EQ(read_wav(*path).samples, (std::vector<short>{31128, -15564})) << c.name;
    EXPECT_EQ(testing::read_file(decoy / "quillory_recording.wav"), "keep me") << c.name;
    struct stat st {};
    // lstat reports a symlink as a link, where stat would follow it and show the directory behind.
    ASSERT_EQ(lstat(path->parent_path().c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
    EXPECT_EQ(st.st_uid, geteuid()) << c.name;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
    // Whatever directory was chosen, it lies directly in the temporary directory.
    EXPECT_EQ(path->parent_path().parent_path(), temp) << c.name;
    ASSERT_EQ(lstat(path->c_str(), &st), 0) << c.name;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
  }
}

TEST_F(Recorder, TwoRecordersNeverHandOverEachOthersTake) {
  auto main_script = script;
  AudioRecorder main_window(SAMPLE_RATE, factory());
  // A second script, put in place before the next factory() call, so each recorder has its own
  // stream and callback.
  script = std::make_shared<StreamScript>();
  auto voice_script = script;
  auto voice = std::make_unique<AudioRecorder>(SAMPLE_RATE, factory());
  EXPECT_EQ(main_window.file_name(), "quillory_recording.wav");
  EXPECT_EQ(voice->file_name(), "quillory_recording-2.wav");

  ASSERT_TRUE(main_window.start());
  ASSERT_TRUE(voice->start());
  // The vector dies at the end of this statement, so the recorder must have copied the samples
  // when the callback returns.
  main_script->deliver(std::vector<float>{0.5f}.data(), 1);
  voice_script->deliver(std::vector<float>{-0.5f, 0.0f}.data(), 2);
  const auto main_path = written(main_window);
  const auto voice_path = written(*voice);
  ASSERT_TRUE(main_path && voice_path);
  EXPECT_NE(*main_path, *voice_path);
  EXPECT_EQ(read_wav(*main_path).samples, (std::vector<short>{31128}));
  EXPECT_EQ(read_wav(*voice_path).samples, (std::vector<short>{-31128, 0}));

  // The same recorder's next take replaces its file whole.
  ASSERT_TRUE(main_window.start());
  main_script->deliver(std::vector<float>{0.0f, 0.0f, 0.0f}.data(), 3);
  // The same path as before, now with three samples where there was one: the new take neither
  // appends to the old file nor gets a new name.
  EXPECT_EQ(written(main_window), main_path);
  EXPECT_EQ(read_wav(*main_path).samples, (std::vector<short>{0, 0, 0}));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(main_path->parent_path())) ++files;
  // One file for each of the two recorders, though three takes were written.
  EXPECT_EQ(files, 2u) << "no half-written files are left behind";

  // A slot is reused once its recorder is gone.
  voice.reset();
  AudioRecorder reopened(SAMPLE_RATE, factory());
  EXPECT_EQ(reopened.file_name(), "quillory_recording-2.wav");
}

// A stream with its own thread, as a real one: blocks arrive while the caller polls.
class ThreadedStream final : public InputStream {
 public:
  void open(int, BlockCallback on_block) override { on_block_ = std::move(on_block); }
  void start() override {
    // Sends blocks of 160 frames, 10 ms of sound, about every 200 microseconds, so half a second
    // of audio arrives far sooner than in real time. The sine runs on across blocks.
    thread_ = std::thread([this] {
      std::vector<float> block(160);
      for (int i = 0; running_; ++i) {
        for (std::size_t k = 0; k < block.size(); ++k) block[k] = std::sin(float(i * 160 + k) * 0.05f) * 0.3f;
        on_block_(block.data(), block.size());
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  void stop() override {
    // The flag has to fall before the join, or the thread would never leave its loop. After the
    // join no more blocks can arrive.
    running_ = false;
    thread_.join();
  }
  void close() override {}

 private:
  BlockCallback on_block_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

TEST_F(Recorder, BlocksArrivingOnTheirOwnThreadAllReachTheFile) {
  AudioRecorder recorder(SAMPLE_RATE, [] { return std::make_unique<ThreadedStream>(); });
  ASSERT_TRUE(recorder.start());
  double last = 0;
  // Polls duration and level while the other thread delivers: the duration may never go backwards
  // nor the level pass 1. Half a second is at least 50 blocks.
  ASSERT_TRUE(testing::wait_until([&] {
    const double now = recorder.duration();
    EXPECT_GE(now, last);
    last = now;
    EXPECT_LE(recorder.current_level(), 1.0f);
    return now >= 0.5;
  }));
  const auto path = written(recorder);
  ASSERT_TRUE(path);
  const auto wav = read_wav(*path);
  // The duration and the file must agree to the sample, including blocks that came in between the
  // last poll and the stop.
  EXPECT_EQ(double(wav.samples.size()) / SAMPLE_RATE, recorder.duration());
  // Blocks are taken whole or not at all; a remainder would mean the stop had cut one in two.
  EXPECT_EQ(wav.samples.size() % 160, 0u);
  EXPECT_EQ(*std::max_element(wav.samples.begin(), wav.samples.end()), 31128);
}

}  // namespace
}  // namespace quillory::audio
