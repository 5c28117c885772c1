#include "core/speech/engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "core/frame/paths.h"
#include "core/frame/workers.h"
#include "core/speech/audio_file.h"
#include "core/speech/model_manager.h"
#include "core/speech/voice_activity.h"
#include "speech/speech_fixtures.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace quillory::speech {
namespace {

using ::testing::HasSubstr;

std::vector<float> tone(double seconds, double amplitude) {
  std::vector<float> s(std::size_t(seconds * SAMPLE_RATE));
  for (std::size_t i = 0; i < s.size(); ++i)
    s[i] = float(amplitude * std::sin(2 * M_PI * 220 * double(i) / SAMPLE_RATE));
  return s;
}

int lines_in_log(const std::string& text) {
  std::ifstream in(paths::LOG_PATH());
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(VoiceActivity, CutsOnlySilencesLongerThanTwoSeconds) {
  const auto hiss = [](double seconds) {  // a quiet room, 60 dB below the speech
    auto s = tone(seconds, 0.0005);
    return s;
  };
  struct Case {
    const char* name;
    std::vector<float> audio;
    double kept_s;
  } cases[] = {
      {"long pause in the middle", concat({tone(1, 0.3), hiss(5), tone(1, 0.3)}), 1 + 0.4 + 0.4 + 1},
      {"short pause kept whole", concat({tone(1, 0.3), hiss(1.5), tone(1, 0.3)}), 3.5},
      {"long lead-in and tail", concat({hiss(3), tone(1, 0.3), hiss(4)}), 0.4 + 1 + 0.4},
      {"short lead-in and tail kept", concat({hiss(1), tone(1, 0.3), hiss(2)}), 4},
      {"silence only", hiss(3), 0},
      {"nothing", {}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(double(drop_long_silences(c.audio).size()) / SAMPLE_RATE, c.kept_s, 0.021) << c.name;
  }
}

void write_wav(const fs::path& path, const std::vector<float>& interleaved, int channels, int rate,
               int format) {
  SF_INFO info{};
  info.channels = channels;
  info.samplerate = rate;
  info.format = format;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  sf_writef_float(f, interleaved.data(), sf_count_t(interleaved.size() / std::size_t(channels)));
  sf_close(f);
}

TEST(AudioFile, ReadsAnyRateAndChannelsAs16kMono) {
  const fs::path dir = testing::test_dir();
  // 2 s of stereo at 44.1 kHz, the right channel silent: mono is half the left.
  std::vector<float> stereo(2 * 88200);
  for (std::size_t i = 0; i < 88200; ++i)
    stereo[2 * i] = float(0.5 * std::sin(2 * M_PI * 440 * double(i) / 44100));
  write_wav(dir / "stereo.wav", stereo, 2, 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  write_wav(dir / "stereo.flac", stereo, 2, 44100, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
  for (const char* name : {"stereo.wav", "stereo.flac"}) {
    const auto mono = read_audio_16k_mono(dir / name);
    EXPECT_NEAR(double(mono.size()), 32000, 2) << name;
    float peak = 0;
    for (std::size_t i = 1000; i < 31000; ++i) peak = std::max(peak, std::abs(mono[i]));
    EXPECT_NEAR(peak, 0.25, 0.01) << name;
  }
  testing::write_file(dir / "text.wav", "this is not audio");
  try {
    read_audio_16k_mono(dir / "text.wav");
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_THAT(e.what(), HasSubstr("cannot read audio file " + (dir / "text.wav").string() + ": "));
  }
  EXPECT_THROW(read_audio_16k_mono(dir / "missing.wav"), std::runtime_error);
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = testing::python_missing()) GTEST_SKIP() << *why;
    engine_ = Engine::load(testing::generated_model());
    wav_ = testing::speech_wav("Quillory turns speech into text.");
  }
  std::shared_ptr<Engine> engine_;
  fs::path wav_;
};

TEST_F(EngineTest, BeamSearchReproducesAndRunsConcurrently) {
  TranscribeOptions options;  // beam 5, English
  const auto first = engine_->transcribe(wav_, options);
  const auto again = engine_->transcribe(wav_, options);
  ASSERT_FALSE(first.empty());  // random weights still produce tokens
  ASSERT_EQ(first.size(), again.size());
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].text, again[i].text);

  // Two at once on one engine: each has its own state and gets the same answer.
  std::vector<Segment> a, b;
  std::thread t1([&] { a = engine_->transcribe(wav_, options); });
  std::thread t2([&] { b = engine_->transcribe(wav_, options); });
  t1.join();
  t2.join();
  ASSERT_EQ(a.size(), first.size());
  ASSERT_EQ(b.size(), first.size());
  for (std::size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(a[i].text, first[i].text);
    EXPECT_EQ(b[i].text, first[i].text);
  }
}

TEST_F(EngineTest, OptionsAndAwkwardAudio) {
  TranscribeOptions greedy;
  greedy.beam_size = 1;
  // Detection, a prompt, conditioning, a temperature, the voice filter: all run.
  for (auto edit : std::vector<std::function<void(TranscribeOptions&)>>{
           [](auto& o) { o.language = std::nullopt; },
           [](auto& o) { o.initial_prompt = "Quillory, Ollama, OpenRouter"; },
           [](auto& o) { o.condition_on_previous_text = true; }, [](auto& o) { o.temperature = 0.7f; },
           [](auto& o) { o.vad_filter = true; }, [](auto& o) { o.beam_size = 12; }}) {
    TranscribeOptions o = greedy;
    edit(o);
    EXPECT_NO_THROW(engine_->transcribe(wav_, o));
  }
  // Too short for whisper.cpp's features: padded, not misread.
  for (std::size_t n : {1, 100, 1600})
    EXPECT_NO_THROW(engine_->transcribe(std::vector<float>(n, 0.1f), greedy)) << n;
  EXPECT_TRUE(engine_->transcribe(std::vector<float>{}, greedy).empty());
  // Silence never reaches the engine: speech::listen stops it first (voice_activity_test).

  struct Bad {
    std::function<void(TranscribeOptions&)> edit;
    const char* message;
  } bad[] = {
      {[](auto& o) { o.language = "xx"; }, "unknown language code \"xx\""},
      {[](auto& o) { o.beam_size = 0; }, "beam size must be at least 1"},
      {[](auto& o) { o.temperature = -1; }, "temperature must be"},
      {[](auto& o) { o.audio_ctx = 1501; }, "the encoder window must be 0 to 1500 frames"},
      {[](auto& o) { o.max_tokens = -1; }, "the token cap must be 0 or more"},
  };
  for (const auto& c : bad) {
    TranscribeOptions o = greedy;
    c.edit(o);
    try {
      engine_->transcribe(wav_, o);
      ADD_FAILURE() << c.message;
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
}

// Random weights are never sure of their text (and seldom end it), so the guards always
// doubt a fitted pass here: the transcription is then the full window's, and the debug log
// says why.
TEST_F(EngineTest, ADoubtfulFittedPassIsReplacedByTheFullWindow) {
  TranscribeOptions fitted;
  fitted.beam_size = 1;
  TranscribeOptions full = fitted;
  full.fitted_window = false;
  const std::vector<float> take = testing::wav_samples(
      testing::speech_wav("Send the draft to Maria before the meeting on Friday morning."));
  const double take_s = double(take.size()) / SAMPLE_RATE;
  ASSERT_GT(take_s, 3.0);
  ASSERT_LT(take_s, 8.0);
  const Window window = fitted_window(take.size());
  EXPECT_EQ(window.audio_ctx, 500);

  const Pass first = engine_->pass(take, fitted, window);
  ASSERT_NE(doubt_about(first), Doubt::None) << first.avg_logprob;
  const auto want = engine_->transcribe(take, full);
  fs::remove(paths::LOG_PATH());
  const auto got = engine_->transcribe(take, fitted);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].text, want[i].text);
  char take_text[16];
  std::snprintf(take_text, sizeof take_text, "%.1f", take_s);
  EXPECT_EQ(lines_in_log(std::string("[Transcribe] window 10.0 s for a ") + take_text + " s take"), 1);
  EXPECT_EQ(lines_in_log("[Transcribe] fitted window "), 1);
  EXPECT_EQ(lines_in_log("; full window used"), 1);

  // A window chosen by the caller is one pass, unguarded. The cap is seen when the decoder
  // gets to it; whisper.cpp never decodes 1000 tokens in one window.
  fs::remove(paths::LOG_PATH());
  TranscribeOptions chosen = fitted;
  chosen.audio_ctx = 400;
  chosen.max_tokens = 5;
  EXPECT_NO_THROW(engine_->transcribe(take, chosen));
  EXPECT_EQ(lines_in_log("[Transcribe]"), 0);
  EXPECT_TRUE(engine_->pass(take, fitted, {500, 1}).hit_cap);
  EXPECT_FALSE(engine_->pass(take, fitted, {500, 1000}).hit_cap);
}

TEST_F(EngineTest, AnAbortFlagStopsTranscriptionsAndTheWarmUp) {
  std::atomic<bool> stop{true};
  TranscribeOptions o;
  o.abort = &stop;
  fs::remove(paths::LOG_PATH());
  EXPECT_THROW(engine_->transcribe(wav_, o), Stopped);
  EXPECT_FALSE(engine_->warm_up(stop));
  EXPECT_EQ(lines_in_log("[Whisper]"), 0) << "a pass stopped on purpose is no fault";
  stop = false;
  EXPECT_TRUE(engine_->warm_up(stop));
  EXPECT_NO_THROW(engine_->transcribe(wav_, o));
}

// A state kept across passes (the live preview's) is stopped inside its encoder's graph, then
// transcribes as a fresh state would.
TEST_F(EngineTest, AStateStoppedInsideItsEncoderTranscribesAfterwardsAsAFreshOne) {
  TranscribeOptions greedy;
  greedy.beam_size = 1;
  const Window window{FULL_WINDOW_FRAMES, 16};
  const std::vector<float> take = read_audio_16k_mono(wav_);
  const Pass fresh = engine_->pass(take, greedy, window);

  Engine::OwnState own;
  std::atomic<bool> stop{true};
  TranscribeOptions stopped = greedy;
  stopped.abort = &stop;
  EXPECT_THROW(engine_->pass(take, stopped, window, own), Stopped);
  // And stopped by another thread while it runs: wherever it lands, the state stays sound.
  stop = false;
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
  });
  try {
    engine_->pass(take, stopped, window, own);
  } catch (const Stopped&) {
  }
  stopper.join();

  const Pass again = engine_->pass(take, greedy, window, own);
  ASSERT_EQ(again.segments.size(), fresh.segments.size());
  for (std::size_t i = 0; i < again.segments.size(); ++i)
    EXPECT_EQ(again.segments[i].text, fresh.segments[i].text);
  EXPECT_EQ(again.avg_logprob, fresh.avg_logprob);
}

// With no language given, the language is detected over the take's own window, whatever
// window the state ran before: the same probabilities on a fresh state and on one that has
// just run the full window.
TEST_F(EngineTest, DetectionSeesTheTakesOwnWindowOnAnyState) {
  TranscribeOptions detect;
  detect.beam_size = 1;
  detect.language = std::nullopt;
  const std::vector<float> take = read_audio_16k_mono(wav_);
  const Window fitted{500, 8};

  Engine::OwnState fresh;
  const Pass first = engine_->pass(take, detect, fitted, fresh);
  ASSERT_FALSE(first.language_probs.empty());
  EXPECT_FALSE(first.language.empty());
  Engine::OwnState used;
  engine_->pass(take, detect, {FULL_WINDOW_FRAMES, 8}, used);
  const Pass again = engine_->pass(take, detect, fitted, used);
  EXPECT_EQ(again.language, first.language);
  EXPECT_EQ(again.language_probs, first.language_probs);
  // debug.log names what a transcription detected, once.
  fs::remove(paths::LOG_PATH());
  engine_->transcribe(take, detect);
  EXPECT_EQ(lines_in_log("[Transcribe] language "), 1);
  // A language given: nothing detected.
  TranscribeOptions english = detect;
  english.language = "en";
  EXPECT_TRUE(engine_->pass(take, english, fitted, used).language_probs.empty());
}

// An abort 50 ms into a full-window pass ends it within a node of the encoder's graph, with a
// language given or detected: a small fraction of the whole pass. Stock whisper.cpp looks at
// the abort only between graphs (and never during its language detection), so it would run
// most of the pass first. The product's engine (q8_0, flash attention) on a tiny-shaped model.
TEST(EngineAbort, AFullWindowPassStopsSoonAfterTheAbort) {
  if (auto why = testing::python_missing()) GTEST_SKIP() << *why;
  const auto engine = Engine::load(testing::generated_model(
      {"--d-model", "384", "--heads", "6", "--enc-layers", "4", "--dec-layers", "4"}));
  const std::vector<float> take =
      read_audio_16k_mono(testing::speech_wav("Quillory turns speech into text."));
  using Clock = std::chrono::steady_clock;
  const struct {
    const char* name;
    std::optional<std::string> language;
  } rows[] = {{"language given", "en"}, {"language detected", std::nullopt}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TranscribeOptions o;
    o.beam_size = 1;
    o.language = row.language;
    const Window full{FULL_WINDOW_FRAMES, 4};
    Engine::OwnState state;
    engine->pass(take, o, full, state);  // the first pass also touches the weights
    const auto began = Clock::now();
    engine->pass(take, o, full, state);
    const double whole_s = std::chrono::duration<double>(Clock::now() - began).count();

    std::atomic<bool> stop{false};
    o.abort = &stop;
    Clock::time_point stopped_at;
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      stopped_at = Clock::now();
      stop = true;
    });
    EXPECT_THROW(engine->pass(take, o, full, state), Stopped);
    const auto ended = Clock::now();
    stopper.join();
    const double after_s = std::chrono::duration<double>(ended - stopped_at).count();
    std::printf("%s: a whole pass %.3f s, stopped %.3f s after the abort\n", row.name, whole_s, after_s);
    EXPECT_LT(after_s, whole_s / 4) << "a whole pass takes " << whole_s << " s";
  }
}

TEST_F(EngineTest, GgmlFileLoadsTheSameModel) {
  // The converted stream, written out, is a model file whisper.cpp loads by itself.
  WhisperAdapter adapter(testing::generated_model(), WeightType::Q8_0);
  const fs::path file = testing::test_dir() / "model-q8_0.bin";
  adapter.write_ggml(file);
  const auto from_file = Engine::load_ggml(file);
  TranscribeOptions greedy;
  greedy.beam_size = 1;
  const auto a = engine_->transcribe(wav_, greedy), b = from_file->transcribe(wav_, greedy);
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i].text, b[i].text);
}

}  // namespace
}  // namespace quillory::speech

namespace quillory::speech {
namespace {

TEST(EngineCache, ReusesTheConvertedFileOnlyWhileTheModelIsUnchanged) {
  if (auto why = testing::python_missing()) GTEST_SKIP() << *why;
  const fs::path model = testing::test_dir() / "cached-model";
  fs::copy(testing::generated_model(), model);
  const fs::path cache = testing::test_dir() / "cache" / "snapshot.q8_0.bin";
  EngineOptions options;
  options.ggml_cache = cache;
  TranscribeOptions greedy;
  greedy.beam_size = 1;
  const auto wav = testing::speech_wav("Cached or not, the same words.");
  const auto text = [&](const Engine& e) {
    std::string s;
    for (const auto& seg : e.transcribe(wav, greedy)) s += seg.text;
    return s;
  };
  const std::string direct = text(*Engine::load(model));

  EXPECT_EQ(text(*Engine::load(model, options)), direct);  // converts and writes the file
  ASSERT_TRUE(fs::exists(cache));
  const auto written = fs::last_write_time(cache);
  EXPECT_EQ(text(*Engine::load(model, options)), direct);  // loads the file
  EXPECT_EQ(fs::last_write_time(cache), written);

  // A damaged file is noticed and replaced.
  fs::resize_file(cache, fs::file_size(cache) - 100);
  EXPECT_EQ(text(*Engine::load(model, options)), direct);
  EXPECT_NE(fs::last_write_time(cache), written);

  // Another model.bin in the same place: converted again, never the stale file.
  fs::copy(testing::generated_model({"--seed", "7"}) / "model.bin", model / "model.bin",
           fs::copy_options::overwrite_existing);
  const std::string other = text(*Engine::load(model));
  EXPECT_NE(other, direct);
  EXPECT_EQ(text(*Engine::load(model, options)), other);

  // A cache that cannot be written only costs time.
  testing::write_file(testing::test_dir() / "blocker", "");
  options.ggml_cache = testing::test_dir() / "blocker" / "model.bin";
  EXPECT_EQ(text(*Engine::load(model, options)), other);
}

// The words of the model at `model`, greedy, through an engine loaded with `options`.
std::string words(const fs::path& model, const EngineOptions& options = {}) {
  TranscribeOptions greedy;
  greedy.beam_size = 1;
  std::string s;
  for (const auto& seg :
       Engine::load(model, options)->transcribe(testing::speech_wav("Cached or not."), greedy))
    s += seg.text;
  return s;
}

void patch_i32(const fs::path& file, std::uint64_t offset, std::int32_t value) {
  std::fstream f(file, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(std::streamoff(offset));
  f.write(reinterpret_cast<const char*>(&value), 4);
}

TEST(EngineCache, ADamagedHeaderOrTensorTableIsConvertedAgainNeverHandedToWhisper) {
  if (auto why = testing::python_missing()) GTEST_SKIP() << *why;
  const fs::path model = testing::generated_model();
  const auto layout = WhisperAdapter(model, WeightType::Q8_0).layout();
  // Each edit keeps the size; loading any of them made whisper.cpp crash.
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::int32_t value;
  } cases[] = {
      {"encoder head count in the header", 4 + 3 * 4, 7},
      {"vocabulary size in the header", 4, 1000},
      {"a tensor's first dimension", layout.pieces[1].first + 12, 1},
      {"a tensor's type", layout.pieces[3].first + 8, 2},
  };
  const fs::path cache = testing::test_dir() / "damaged" / "snapshot.q8_0.bin";
  EngineOptions options;
  options.ggml_cache = cache;
  const std::string direct = words(model);
  ASSERT_EQ(words(model, options), direct);
  const std::string whole = testing::read_file(cache);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    patch_i32(cache, c.offset, c.value);
    EXPECT_EQ(words(model, options), direct);
    EXPECT_EQ(testing::read_file(cache), whole) << "converted again";
  }
}

TEST(EngineCache, ALoadThatNeverFinishedIsFollowedByAFreshConversion) {
  if (auto why = testing::python_missing()) GTEST_SKIP() << *why;
  const fs::path model = testing::generated_model();
  const fs::path cache = testing::test_dir() / "marked" / "snapshot.q8_0.bin";
  EngineOptions options;
  options.ggml_cache = cache;
  ASSERT_FALSE(words(model, options).empty());
  const auto written = fs::last_write_time(cache);

  // A process that is gone left its mark: it died while loading this file.
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  const fs::path dead_mark = cache.string() + ".loading." + std::to_string(child);
  // A live process's mark means a load running elsewhere, not a crash.
  const fs::path live_mark = cache.string() + ".loading." + std::to_string(::getppid());
  testing::write_file(live_mark, "");
  words(model, options);
  EXPECT_EQ(fs::last_write_time(cache), written) << "a running load elsewhere discards nothing";

  testing::write_file(dead_mark, "");
  words(model, options);
  EXPECT_NE(fs::last_write_time(cache), written);
  EXPECT_FALSE(fs::exists(dead_mark));
  EXPECT_TRUE(fs::exists(live_mark));
  EXPECT_EQ(
      lines_in_log("the last load of " + cache.string() + " never finished; converting the model again"), 1);
  for (const auto& e : fs::directory_iterator(cache.parent_path()))
    EXPECT_FALSE(e.path() != live_mark && e.path().string().find(".loading.") != std::string::npos)
        << e.path();
}

TEST(EngineCache, AFullOrReadOnlyModelsFolderFallsBackToConvertingInMemory) {
  if (auto why = testing::python_missing()) GTEST_SKIP() << *why;
  const fs::path model = testing::generated_model();
  const std::string direct = words(model);
  for (const bool read_only : {true, false}) {
    SCOPED_TRACE(read_only ? "read-only" : "full");
    const fs::path at = testing::test_dir() / (read_only ? "read-only" : "full");
    testing::TinyDisk mount(at, "size=256k");
    if (!mount.unavailable().empty()) GTEST_SKIP() << "needs to mount a tmpfs: " << mount.unavailable();
    // The cache's folder is there (an earlier start made it); the disk is now full or read-only.
    fs::create_directories(at / "quillory-ggml");
    if (read_only) mount.make_read_only();
    ASSERT_EQ(mount.unavailable(), "");
    EngineOptions options;
    options.ggml_cache = at / "quillory-ggml" / "snapshot.q8_0.bin";
    EXPECT_EQ(words(model, options), direct);
    EXPECT_EQ(words(model, options), direct);
    EXPECT_EQ(lines_in_log("cannot keep the converted model in " + (at / "quillory-ggml").string()), 1)
        << "said once";
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(at / "quillory-ggml"))
      left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{}) << "no half-written file stays";
  }
}

TEST(Workers, QuitStopsRunningTranscriptionsAndDownloadsAndWaitsForThem) {
  if (auto why = testing::python_missing()) GTEST_SKIP() << *why;
  const fs::path model = testing::generated_model();
  const fs::path wav =
      testing::speech_wav("A long enough dictation to be stopped half-way through its words.");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const auto engine = Engine::load(model);
        std::promise<std::string> transcription;
        // Starts once quitting has begun: whisper.cpp must give up, not run to the end.
        workers::start([&] {
          while (!workers::stopping()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          try {
            engine->transcribe(wav, TranscribeOptions{});
            transcription.set_value("finished");
          } catch (const std::exception& e) {
            transcription.set_value(e.what());
          }
        });
        const bool all_ended = workers::finish(std::chrono::seconds(60));
        const std::string outcome = transcription.get_future().get();
        std::fprintf(stderr, "%s / %d\n", outcome.c_str(), int(all_ended));
        std::_Exit(all_ended && outcome == "transcription stopped: the program is quitting" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quillory::speech
