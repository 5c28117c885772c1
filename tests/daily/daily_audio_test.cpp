// The microphone by name and the sound cues at the recorder: which device a take opens when
// the chosen one is missing (and that the writer is told once), and the start cue kept out
// of the stored take.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <set>

#include "core/capture/audio.h"
#include "core/desktop/cues.h"
#include "core/frame/paths.h"
#include "core/history/history.h"
#include "core/history/recording_import.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace quillory::audio {
namespace {

// The devices present now, and what each stream opened.
struct Devices {
  std::vector<std::string> listed;
  std::set<std::string> unopenable;  // listed, but gone when opened
  std::vector<std::string> opened;   // "" for the default
  InputStream::BlockCallback deliver;
};

class DeviceStream final : public InputStream {
 public:
  explicit DeviceStream(Devices& devices) : devices_(devices) {}
  void use_device(const std::string& name) override { device_ = name; }
  void open(int, BlockCallback on_block) override {
    if (devices_.unopenable.count(device_)) throw StreamError("Device unavailable");
    devices_.opened.push_back(device_);
    devices_.deliver = std::move(on_block);
  }
  void start() override {}
  void stop() override {}
  void close() override {}

 private:
  Devices& devices_;
  std::string device_;
};

struct Microphone : ::testing::Test {
  void SetUp() override {
    const fs::path temp = testing::test_dir() / "tmp";
    fs::create_directories(temp);
    setenv("TMPDIR", temp.c_str(), 1);
    install_device_lister([this] { return devices.listed; });
  }
  void TearDown() override { install_device_lister(nullptr); }
  // One take: its start, a block, its stop; what the writer was told.
  std::string take() {
    EXPECT_TRUE(recorder.start());
    const std::vector<float> block(1600, 0.1f);
    devices.deliver(block.data(), block.size());
    EXPECT_TRUE(recorder.stop());
    return recorder.take_device_notice();
  }
  Devices devices;
  AudioRecorder recorder{SAMPLE_RATE, [this] { return std::make_unique<DeviceStream>(devices); }};
};

TEST(DeviceChoice, Table) {
  const std::vector<std::string> present{"USB Mic", "Webcam"};
  EXPECT_EQ(choose_device("", present), (DeviceChoice{"", ""}));
  EXPECT_EQ(choose_device("Webcam", present), (DeviceChoice{"Webcam", ""}));
  EXPECT_EQ(choose_device("Headset", present),
            (DeviceChoice{"", "Headset not found — using the default microphone"}));
  EXPECT_EQ(choose_device("Headset", {}),
            (DeviceChoice{"", "Headset not found — using the default microphone"}));
}

TEST_F(Microphone, MissingDeviceFallsBackSaysSoOnceAndComesBack) {
  recorder.set_microphone("USB Mic");
  devices.listed = {"USB Mic"};
  EXPECT_EQ(take(), "");
  devices.listed = {};  // unplugged
  EXPECT_EQ(take(), "USB Mic not found — using the default microphone");
  EXPECT_EQ(take(), "");  // said once
  devices.listed = {"USB Mic"};
  EXPECT_EQ(take(), "");
  devices.unopenable = {"USB Mic"};  // still listed, gone when opened
  EXPECT_EQ(take(), "USB Mic not found — using the default microphone");
  EXPECT_EQ(devices.opened, (std::vector<std::string>{"USB Mic", "", "", "USB Mic", ""}));
  recorder.set_microphone("");
  EXPECT_EQ(take(), "");
  EXPECT_EQ(devices.opened.back(), "");
}

// The stored take's audio: what the microphone heard while the start cue sounded is silence.
TEST_F(Microphone, StartCueNeverReachesTheStoredTake) {
  ASSERT_TRUE(recorder.start());
  const auto hushed = static_cast<std::size_t>(cues::START_HUSH_SECONDS * SAMPLE_RATE);
  const std::vector<float> voice(1600, 0.3f), cue(hushed, 0.9f);
  devices.deliver(voice.data(), voice.size());
  recorder.hush(cues::START_HUSH_SECONDS);
  devices.deliver(cue.data(), cue.size());  // the cue, louder than the voice
  devices.deliver(voice.data(), voice.size());
  const auto stopped = recorder.stop();
  ASSERT_TRUE(stopped && *stopped);
  SF_INFO info{};
  SNDFILE* file = sf_open((*stopped)->c_str(), SFM_READ, &info);
  ASSERT_TRUE(file);
  std::vector<short> samples(static_cast<std::size_t>(info.frames));
  sf_read_short(file, samples.data(), info.frames);
  sf_close(file);
  ASSERT_EQ(samples.size(), 3200 + hushed);
  EXPECT_EQ(samples[0], 31128);  // the voice, at the peak: the hushed cue did not scale it down
  for (std::size_t i = 1600; i < 1600 + hushed; ++i) ASSERT_EQ(samples[i], 0) << i;
  EXPECT_EQ(samples[1600 + hushed], 31128);
}

TEST(Cues, ShortQuietAndWithoutClicks) {
  for (const cues::Cue cue : {cues::Cue::Start, cues::Cue::Stop, cues::Cue::Done, cues::Cue::Error}) {
    const std::vector<std::int16_t> s = cues::samples(cue, 22050);
    ASSERT_FALSE(s.empty());
    EXPECT_LE(s.size(), static_cast<std::size_t>(cues::CUE_SECONDS * 1.5 * 22050));
    EXPECT_LE(*std::max_element(s.begin(), s.end()), 32767 / 5);
    EXPECT_LT(std::abs(s.front()), 100);
    EXPECT_LT(std::abs(s.back()), 400);
    EXPECT_TRUE(fs::file_size(cues::file(cue)) > 44);
  }
}

}  // namespace
}  // namespace quillory::audio

namespace quillory::history {
namespace {

// A sine at 440 Hz of `seconds`, as libsndfile writes `format` at `rate` with `channels`.
fs::path recording(const std::string& name, int format, int rate, int channels, double seconds) {
  const fs::path path = testing::test_dir() / name;
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = format;
  SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_TRUE(file) << sf_strerror(nullptr);
  std::vector<float> frames(static_cast<std::size_t>(seconds * rate) * channels);
  for (std::size_t i = 0; i < frames.size(); ++i)
    frames[i] = 0.5f * std::sin(2 * 3.14159265 * 440 * double(i / channels) / rate);
  sf_writef_float(file, frames.data(), sf_count_t(frames.size() / channels));
  sf_close(file);
  return path;
}

// A FLAC and a 48 kHz stereo WAV land in the history as 16 kHz mono records, "recorded" until
// their transcription stores its text: a quit before that leaves them there to retry.
TEST(RecordingImport, FilesLandInTheHistoryFirst) {
  const fs::path temp = testing::test_dir() / "tmp";
  fs::create_directories(temp);
  setenv("TMPDIR", temp.c_str(), 1);
  for (const fs::path& file : {recording("talk.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 1, 2.0),
                               recording("Interview.WAV", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 2.0)}) {
    SCOPED_TRACE(file.filename().string());
    const auto imported = import_recording(file);
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_NEAR(imported->duration_s, 2.0, 0.01);
    SF_INFO info{};
    SNDFILE* stored = sf_open(imported->audio.c_str(), SFM_READ, &info);
    ASSERT_TRUE(stored);
    sf_close(stored);
    EXPECT_EQ(info.samplerate, 16000);
    EXPECT_EQ(info.channels, 1);
    EXPECT_TRUE(imported->audio.string().starts_with(paths::HISTORY_DIR().string()));
    const Record newest = recent(1).at(0);
    EXPECT_EQ(newest["id"], imported->id);
    EXPECT_EQ(newest["status"], "recorded");
    EXPECT_EQ(newest["destination_app"], file.filename().string());
  }
}

TEST(RecordingImport, OtherTypesAreRefusedByName) {
  EXPECT_EQ(recording_refusal("/music/talk.m4a"),
            "Cannot transcribe talk.m4a — M4A files are not read here (WAV, FLAC, OGG or MP3)");
  EXPECT_EQ(recording_refusal("/music/notes"),
            "Cannot transcribe notes — files without a type are not read here (WAV, FLAC, OGG or MP3)");
  EXPECT_EQ(recording_refusal("/music/a.Mp3"), "");
  const fs::path fake = testing::test_dir() / "broken.flac";
  testing::write_file(fake, "not audio");
  const auto failed = import_recording(fake);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("Cannot read broken.flac: ")) << failed.error();
  const auto none = import_recording("/music/talk.m4a");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), recording_refusal("/music/talk.m4a"));
}

}  // namespace
}  // namespace quillory::history
