// Silero VAD (the real model, built by scripts/fetch-vad-model) on real audio: espeak-ng
// speech, digital silence, white noise and a room tone; the gate, the trim, the pause
// dropping; the fallback when the model is missing or not the expected file.

#include "core/speech/voice_activity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/frame/paths.h"
#include "core/speech/audio_file.h"
#include "speech/speech_fixtures.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace quillory::speech {
namespace {

using ::testing::HasSubstr;

std::vector<float> silence(double seconds) {
  return std::vector<float>(std::size_t(seconds * SAMPLE_RATE), 0.0f);
}

std::vector<float> white_noise(double seconds, float amplitude) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> uniform(-amplitude, amplitude);
  std::vector<float> s(std::size_t(seconds * SAMPLE_RATE));
  for (auto& x : s) x = uniform(random);
  return s;
}

// A quiet room: brown noise (a fan, traffic far off) under a faint 50 Hz mains hum, about
// -45 dBFS, as a laptop microphone hears an empty study.
std::vector<float> room_tone(double seconds) {
  std::mt19937 random(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> s(std::size_t(seconds * SAMPLE_RATE));
  float brown = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    brown = 0.995f * brown + 0.02f * normal(random);
    s[i] = 0.02f * brown + 0.002f * float(std::sin(2 * M_PI * 50 * double(i) / SAMPLE_RATE));
  }
  return s;
}

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

double seconds_of(const std::vector<float>& s) { return double(s.size()) / SAMPLE_RATE; }

// Where espeak's voice is audible in a clip: the first and last sample above -40 dBFS.
Span audible(const std::vector<float>& s) {
  std::size_t first = s.size(), last = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (std::fabs(s[i]) < 0.01f) continue;
    first = std::min(first, i);
    last = i;
  }
  return {double(first) / SAMPLE_RATE, double(last + 1) / SAMPLE_RATE};
}

class SileroTest : public ::testing::Test {
 protected:
  void SetUp() override {
    detector_ = voice_detector();
    if (!detector_) FAIL() << "no " << VAD_MODEL_FILE << " in build/share/quillory: run scripts/bootstrap";
    sentence_ = testing::wav_samples(testing::speech_wav("The quick brown fox jumps over the lazy dog."));
  }
  std::shared_ptr<const VoiceDetector> detector_;
  std::vector<float> sentence_;
};

TEST_F(SileroTest, FindsSpeechAndNothingInSilenceOrNoise) {
  const Span words = audible(sentence_);
  const auto spans = detector_->speech(sentence_);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_LE(spans[0].start_s, words.start_s);
  EXPECT_GE(spans[0].end_s, words.end_s - 0.05);

  struct Case {
    const char* name;
    std::vector<float> audio;
  } quiet[] = {
      {"digital silence", silence(4)},
      {"white noise", white_noise(4, 0.1f)},
      {"room tone", room_tone(4)},
      {"nothing at all", {}},
  };
  for (const auto& c : quiet) {
    EXPECT_THAT(detector_->speech(c.audio), ::testing::IsEmpty()) << c.name;
    EXPECT_FALSE(listen(c.audio, false, detector_.get()).speech) << c.name;
    EXPECT_FALSE(listen(c.audio, true, detector_.get()).speech) << c.name;
  }
}

// A take followed as it arrives, in 100 ms blocks, gives the frames of the whole take at once:
// the model's state runs on from block to block.
TEST_F(SileroTest, TheFollowerHearsSpeechAsItArrivesWhateverTheBlocks) {
  std::vector<float> take = silence(1);
  take.insert(take.end(), sentence_.begin(), sentence_.end());
  const std::vector<float> after = silence(2);
  take.insert(take.end(), after.begin(), after.end());
  const std::vector<HeardFrame> whole = detector_->follower()->follow(take);
  ASSERT_EQ(whole.size(), take.size() / FOLLOW_FRAME);

  const auto follower = detector_->follower();
  std::vector<HeardFrame> blocks;
  for (std::size_t from = 0; from < take.size(); from += 1600) {
    const std::vector<float> block(take.begin() + long(from),
                                   take.begin() + long(std::min(take.size(), from + 1600)));
    for (const HeardFrame& f : follower->follow(block)) blocks.push_back(f);
  }
  ASSERT_EQ(blocks.size(), whole.size());
  for (std::size_t i = 0; i < whole.size(); ++i) EXPECT_NEAR(blocks[i].speech, whole[i].speech, 1e-4) << i;

  const Span words = audible(take);
  int before = 0, during = 0, behind = 0;
  for (std::size_t i = 0; i < whole.size(); ++i) {
    const double at = double(i * FOLLOW_FRAME) / SAMPLE_RATE;
    if (!whole[i].is_speech()) continue;
    (at < words.start_s - 0.1 ? before : at > words.end_s + 0.3 ? behind : during) += 1;
  }
  EXPECT_EQ(before, 0);
  EXPECT_EQ(behind, 0);
  EXPECT_GT(during, int(0.5 * (words.end_s - words.start_s) * SAMPLE_RATE / FOLLOW_FRAME));
}

TEST_F(SileroTest, TrimsLeadingAndTrailingSilenceToThePadding) {
  for (const auto& [name, around] :
       {std::pair{"silence", silence(3)}, std::pair{"room tone", room_tone(3)}}) {
    const auto take = concat({around, sentence_, around});
    const Heard heard = listen(take, false, detector_.get());
    ASSERT_TRUE(heard.speech) << name;
    // The words and at most 400 ms on each side (plus a model window of 32 ms).
    const Span words = audible(sentence_);
    const double spoken = words.end_s - words.start_s;
    EXPECT_GE(seconds_of(heard.samples), spoken) << name;
    EXPECT_LE(seconds_of(heard.samples), spoken + 2 * PADDING_S + 0.07) << name;
    // What is kept is the take's own audio, from the padding before the first word on.
    const auto spans = detector_->speech(take);
    const std::size_t from = std::size_t(std::llround(spans.front().start_s * SAMPLE_RATE));
    EXPECT_NEAR(spans.front().start_s, 3 + words.start_s - PADDING_S, 0.07) << name;
    EXPECT_TRUE(std::equal(heard.samples.begin(), heard.samples.end(), take.begin() + long(from))) << name;
  }
}

TEST_F(SileroTest, AnInnerPauseOfTwoAndAHalfSecondsGoesOnlyWithTheFilterOn) {
  const auto take = concat({silence(1), sentence_, silence(2.5), sentence_, silence(1)});
  const Heard kept = listen(take, false, detector_.get());
  const Heard dropped = listen(take, true, detector_.get());
  ASSERT_TRUE(kept.speech && dropped.speech);
  // Off: the pause stays whole. On: it shrinks to the padding on each side (800 ms). The
  // silence between the words is the 2.5 s plus espeak's own quiet end and start.
  const Span words = audible(sentence_);
  const double gap = 2.5 + (seconds_of(sentence_) - words.end_s) + words.start_s;
  EXPECT_GT(seconds_of(kept.samples), 2 * (words.end_s - words.start_s) + gap);
  EXPECT_NEAR(seconds_of(kept.samples) - seconds_of(dropped.samples), gap - 2 * PADDING_S, 0.1);
  // A pause under two seconds stays either way.
  const auto short_pause = concat({sentence_, silence(1.2), sentence_});
  EXPECT_EQ(listen(short_pause, true, detector_.get()).samples.size(),
            listen(short_pause, false, detector_.get()).samples.size());
}

TEST(KeepSpans, CutsTheTakeAtTheSpans) {
  std::vector<float> take(10 * SAMPLE_RATE);
  for (std::size_t i = 0; i < take.size(); ++i) take[i] = float(i);
  const std::vector<Span> spans{{1.0, 2.0}, {6.0, 7.5}};
  const Heard trimmed = keep_spans(take, spans, false);
  EXPECT_TRUE(trimmed.speech);
  ASSERT_EQ(trimmed.samples.size(), std::size_t(6.5 * SAMPLE_RATE));
  EXPECT_EQ(trimmed.samples.front(), float(SAMPLE_RATE));
  const Heard joined = keep_spans(take, spans, true);
  ASSERT_EQ(joined.samples.size(), std::size_t(2.5 * SAMPLE_RATE));
  EXPECT_EQ(joined.samples[SAMPLE_RATE], float(6 * SAMPLE_RATE));
  EXPECT_FALSE(keep_spans(take, {}, false).speech);
  // A span reaching past the end (the model's last window) stops at the end.
  EXPECT_EQ(keep_spans(take, {{9.5, 10.3}}, false).samples.size(), std::size_t(SAMPLE_RATE / 2));
}

std::string debug_log() {
  return fs::exists(paths::LOG_PATH()) ? testing::read_file(paths::LOG_PATH()) : std::string();
}

TEST(VoiceModelFile, MissingOrWrongMeansTheEnergyFilterWithOneLogLine) {
  const fs::path empty = testing::test_dir() / "empty";
  const fs::path wrong = testing::test_dir() / "wrong";
  fs::create_directories(empty);
  fs::create_directories(wrong);
  // The right size, one byte changed: refused before whisper.cpp reads a byte of it.
  const fs::path good = vad_model_dirs().front() / VAD_MODEL_FILE;
  ASSERT_TRUE(fs::exists(good)) << good;
  std::string bytes = testing::read_file(good);
  bytes[bytes.size() / 2] ^= 0x40;
  testing::write_file(wrong / VAD_MODEL_FILE, bytes);

  EXPECT_EQ(find_detector({empty}), nullptr);
  EXPECT_THAT(debug_log(), HasSubstr("[VAD] No voice-activity model: ggml-silero-v6.2.0.bin is in none of " +
                                     empty.string()));
  EXPECT_EQ(find_detector({empty, wrong, fs::path(good).parent_path()}), nullptr);  // the first found decides
  EXPECT_THAT(debug_log(),
              HasSubstr("[VAD] Refused the voice-activity model: " + (wrong / VAD_MODEL_FILE).string() +
                        " is not the expected Silero model (sha256 "));
  try {
    VoiceDetector::load(wrong / VAD_MODEL_FILE);
    ADD_FAILURE() << "a wrong model loaded";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr(std::string("expected ") + VAD_MODEL_SHA256));
  }
  EXPECT_NE(find_detector({empty, fs::path(good).parent_path()}), nullptr);

  // What the writer reads on the status line and in Settings; nothing when the model is there.
  std::string problem = "unset";
  (void)find_detector({empty}, &problem);
  EXPECT_EQ(
      silence_off_text(problem),
      "Silence detection is off: the voice-activity model is missing — every take is transcribed, silent "
      "ones too; reinstalling Quillory restores it");
  (void)find_detector({wrong}, &problem);
  EXPECT_THAT(problem, ::testing::StartsWith("the voice-activity model was refused ("));
  EXPECT_THAT(problem, ::testing::EndsWith(") — every take is transcribed, silent ones too; reinstalling "
                                           "Quillory restores it"));
  (void)find_detector({fs::path(good).parent_path()}, &problem);
  EXPECT_EQ(problem, "");

  // Without a detector: the energy filter when pauses are dropped, the take untouched otherwise.
  const auto take = concat({silence(3), room_tone(0.1), white_noise(1, 0.3f), silence(3)});
  const Heard filtered = listen(take, true, nullptr);
  EXPECT_EQ(filtered.samples, drop_long_silences(take));
  EXPECT_TRUE(filtered.speech);
  EXPECT_EQ(listen(take, false, nullptr).samples, take);
  EXPECT_FALSE(listen(silence(3), true, nullptr).speech);
}

TEST(VoiceModelFile, SearchedBesideTheProgramThenInTheDataFolders) {
  setenv("XDG_DATA_HOME", "/data/home", 1);
  setenv("XDG_DATA_DIRS", "/opt/a::/opt/b", 1);
  auto dirs = vad_model_dirs();
  ASSERT_EQ(dirs.size(), 4u);
  EXPECT_EQ(dirs[0], fs::path(QUILLORY_CLI_BIN).parent_path().parent_path() / "share" / "quillory");
  EXPECT_EQ(dirs[1], "/data/home/quillory");
  EXPECT_EQ(dirs[2], "/opt/a/quillory");
  EXPECT_EQ(dirs[3], "/opt/b/quillory");
  unsetenv("XDG_DATA_HOME");
  unsetenv("XDG_DATA_DIRS");
  dirs = vad_model_dirs();
  ASSERT_EQ(dirs.size(), 4u);
  EXPECT_EQ(dirs[1], fs::path(std::getenv("HOME")) / ".local/share/quillory");
  EXPECT_EQ(dirs[2], "/usr/local/share/quillory");
  EXPECT_EQ(dirs[3], "/usr/share/quillory");
}

}  // namespace
}  // namespace quillory::speech
