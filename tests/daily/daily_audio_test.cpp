// The microphone by name and the sound cues at the recorder: which device a take opens when
// the chosen one is missing (and that the writer is told once), and the start cue kept out
// of the stored take.

#include <gtest/gtest.h>
#include <sndfile.h>

#include <set>

#include "core/capture/audio.h"
#include "core/desktop/cues.h"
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
  EXPECT_EQ(choose_device("Headset", {}), (DeviceChoice{"", "Headset not found — using the default microphone"}));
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
