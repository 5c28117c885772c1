// The adapter is proven right by numbers: whisper.cpp running a converted generated model
// must agree with an independent float64 forward pass (tools/fw_reference.py) of the same
// faster-whisper files. whisper.cpp exposes neither its features nor its encoder output, so
// the comparison is on the decoder logits, which depend on every tensor of both stacks.

#include <gtest/gtest.h>
#include <whisper.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/speech/audio_file.h"
#include "core/speech/engine.h"
#include "speech/speech_fixtures.h"

namespace fs = std::filesystem;

namespace quillory::speech {
namespace {

EngineOptions options(WeightType weights, bool flash_attn) {
  EngineOptions o;
  o.weights = weights;
  o.flash_attn = flash_attn;
  return o;
}

struct Diff {
  double max_abs = 0, rel_rms = 0;
};

std::vector<int> parse_tokens(const std::string& text) {
  std::vector<int> ids;
  for (std::size_t p = 0; p < text.size();) {
    const auto comma = text.find(',', p);
    ids.push_back(std::stoi(text.substr(p, comma - p)));
    p = comma == std::string::npos ? text.size() : comma + 1;
  }
  return ids;
}

// Gives `state` the encoder window the engine asks of whisper_full (TranscribeOptions::
// audio_ctx): the low-level calls have no setter, so a whisper_full call sets it and stops
// before encoding anything.
void use_window(whisper_context* ctx, whisper_state* state, int audio_ctx) {
  if (audio_ctx == 0) audio_ctx = 1500;
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  p.language = "en";
  p.audio_ctx = audio_ctx;
  p.encoder_begin_callback = [](whisper_context*, whisper_state*, void*) { return false; };
  const std::vector<float> silence(16000, 0.0f);
  EXPECT_EQ(whisper_full_with_state(ctx, state, p, silence.data(), int(silence.size())), 0);
}

// Runs the encoder on `mel` (or on whisper.cpp's own features of `samples`) on `state`
// over a window of `audio_ctx` positions (0: the full 1500) and decodes the tokens one at a
// time: every row of logits.
std::vector<float> logits_of(whisper_context* ctx, whisper_state* state, const testing::Array* mel,
                             const std::vector<float>* samples, const std::vector<int>& tokens,
                             int audio_ctx) {
  use_window(ctx, state, audio_ctx);
  if (mel) {
    const std::vector<float> data(mel->values.begin(), mel->values.end());
    EXPECT_EQ(whisper_set_mel_with_state(ctx, state, data.data(), int(mel->shape[1]), int(mel->shape[0])), 0);
  } else {
    EXPECT_EQ(whisper_pcm_to_mel_with_state(ctx, state, samples->data(), int(samples->size()), 2), 0);
  }
  EXPECT_EQ(whisper_encode_with_state(ctx, state, 0, 2), 0);
  const std::size_t n_vocab = std::size_t(whisper_n_vocab(ctx));
  std::vector<float> logits;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    EXPECT_EQ(whisper_decode_with_state(ctx, state, &tokens[i], 1, int(i), 2), 0);
    const float* got = whisper_get_logits_from_state(state);
    logits.insert(logits.end(), got, got + n_vocab);
  }
  return logits;
}

Diff against(const std::vector<float>& got, const testing::Array& want) {
  EXPECT_EQ(got.size(), want.values.size());
  Diff d;
  double err2 = 0, ref2 = 0;
  for (std::size_t i = 0; i < std::min(got.size(), want.values.size()); ++i) {
    const double ref = want.values[i], e = got[i] - ref;
    d.max_abs = std::max(d.max_abs, std::abs(e));
    err2 += e * e;
    ref2 += ref * ref;
  }
  d.rel_rms = std::sqrt(err2 / ref2);
  std::printf("logits: max abs difference %.2e, relative RMS %.2e\n", d.max_abs, d.rel_rms);
  return d;
}

// As logits_of, on a fresh state, against the reference.
Diff compare(const Engine& engine, const testing::Array* mel, const std::vector<float>* samples,
             const std::vector<int>& tokens, const testing::Array& want, int audio_ctx = 0) {
  whisper_context* ctx = engine.context();
  whisper_state* state = whisper_init_state(ctx);
  EXPECT_NE(state, nullptr);
  const auto got = logits_of(ctx, state, mel, samples, tokens, audio_ctx);
  whisper_free_state(state);
  return against(got, want);
}

struct Layout {
  const char* name;
  std::vector<std::string> model_args;
  const char* tokens;  // start of transcript, language (multilingual), task, no timestamps
} const LAYOUTS[] = {
    {"multilingual, vocabulary.txt", {}, "50258,50259,50359,50363"},
    {"large-v3 layout: 128 mels, vocabulary.json",
     {"--vocab", "v3", "--n-mels", "128"},
     "50258,50259,50360,50364"},
    {"English-only", {"--vocab", "english", "--vocab-file", "json"}, "50257,50362"},
};

const char* const SPEECH = "The quick brown fox jumps over the lazy dog.";

// q8_0's own rounding (measured 3.2e-2 to 3.5e-2, relative RMS 1.7e-2; before the padding
// was masked the bound had to be 0.15).
constexpr double Q8_MAX_ABS = 5e-2, Q8_REL_RMS = 2.5e-2;

// float16 weights with flash attention off: only float rounding separates the two.
TEST(Numerical, Float16LogitsMatchTheReference) {
  if (auto why = testing::python_missing()) GTEST_SKIP() << *why;
  const fs::path wav = testing::speech_wav(SPEECH);
  for (const auto& layout : LAYOUTS) {
    SCOPED_TRACE(layout.name);
    const fs::path model = testing::generated_model(layout.model_args);
    const auto ref = testing::reference(model, {"--wav", wav.string(), "--tokens", layout.tokens});
    const auto engine = Engine::load(model, options(WeightType::F16, false));
    const Diff d = compare(*engine, &ref.at("mel"), nullptr, parse_tokens(layout.tokens), ref.at("logits"));
    EXPECT_LE(d.max_abs, 5e-3) << "relative RMS " << d.rel_rms;
  }
}

// A fitted encoder window (fewer positions, the rest of the 30 s never encoded) computes what
// the reference means by that window, within the same bound: two window lengths, every layout.
TEST(Numerical, FittedWindowLogitsMatchTheReference) {
  if (auto why = testing::python_missing()) GTEST_SKIP() << *why;
  const fs::path wav = testing::speech_wav(SPEECH);
  for (const auto& layout : LAYOUTS) {
    const fs::path model = testing::generated_model(layout.model_args);
    const auto engine = Engine::load(model, options(WeightType::F16, false));
    std::vector<testing::Array> logits;
    for (const int audio_ctx : {500, 1100}) {  // 10 s (the floor) and 22 s
      SCOPED_TRACE(std::string(layout.name) + ", window " + std::to_string(audio_ctx));
      const auto ref = testing::reference(model, {"--wav", wav.string(), "--tokens", layout.tokens,
                                                  "--audio-ctx", std::to_string(audio_ctx)});
      ASSERT_EQ(ref.at("mel").shape[1], std::size_t(2 * audio_ctx));
      const Diff d =
          compare(*engine, &ref.at("mel"), nullptr, parse_tokens(layout.tokens), ref.at("logits"), audio_ctx);
      EXPECT_LE(d.max_abs, 5e-3) << "relative RMS " << d.rel_rms;
      logits.push_back(ref.at("logits"));
    }
    // The window length reaches the logits: the two references differ by more than the bound.
    double apart = 0;
    for (std::size_t i = 0; i < logits[0].values.size(); ++i)
      apart = std::max(apart, std::abs(logits[0].values[i] - logits[1].values[i]));
    EXPECT_GT(apart, 5e-3);
  }
}

// The bound has teeth: one wrong number in the mapping (here the encoder's head count)
// moves the logits far past it.
TEST(Numerical, AMappingMistakeFailsTheBound) {
  if (auto why = testing::python_missing()) GTEST_SKIP() << *why;
  const fs::path wav = testing::speech_wav(SPEECH);
  const auto& layout = LAYOUTS[0];
  const auto ref =
      testing::reference(testing::generated_model(), {"--wav", wav.string(), "--tokens", layout.tokens});
  const fs::path wrong = testing::edited_model("one encoder head", [](auto& vars, auto&) {
    const std::int16_t one = 1;
    vars["encoder/num_heads"].bytes.assign(reinterpret_cast<const char*>(&one), 2);
  });
  const auto engine = Engine::load(wrong, options(WeightType::F16, false));
  const Diff d = compare(*engine, &ref.at("mel"), nullptr, parse_tokens(layout.tokens), ref.at("logits"));
  EXPECT_GT(d.max_abs, 5e-3);  // measured 9.7e-3 against 1.2e-3 for the right mapping
}

// whisper.cpp's own features from the audio, with our mel filters in the model, against the
// reference's features padded the way whisper.cpp pads (30 s of silence after the audio).
TEST(Numerical, FeaturesFromAudioMatchTheReference) {
  if (auto why = testing::python_missing()) GTEST_SKIP() << *why;
  const fs::path wav = testing::speech_wav(SPEECH);
  const auto samples = read_audio_16k_mono(wav);
  for (const auto& layout : {LAYOUTS[0], LAYOUTS[1]}) {
    SCOPED_TRACE(layout.name);
    const fs::path model = testing::generated_model(layout.model_args);
    const auto ref =
        testing::reference(model, {"--wav", wav.string(), "--pad", "silence", "--tokens", layout.tokens});
    const auto engine = Engine::load(model, options(WeightType::F16, false));
    const Diff d = compare(*engine, nullptr, &samples, parse_tokens(layout.tokens), ref.at("logits"));
    EXPECT_LE(d.max_abs, 1e-2) << "relative RMS " << d.rel_rms;
  }
}

// The settings the product ships: flash attention on, F16 or the default q8_0 weights, over
// the windows takes get (the 10 s floor, 11 s, 22 s, the full 30 s), none a multiple of the
// 256 positions flash attention pads the audio keys to. Each on a fresh state, and again on
// that state after it ran another window, whose numbers then lie in the padding: the same
// logits to the bit.
TEST(Numerical, TheShippedSettingsMatchTheReferenceWhateverRanBefore) {
  if (auto why = testing::python_missing()) GTEST_SKIP() << *why;
  const fs::path wav = testing::speech_wav(SPEECH);
  const auto& layout = LAYOUTS[0];
  const auto tokens = parse_tokens(layout.tokens);
  const fs::path model = testing::generated_model(layout.model_args);
  std::map<int, testing::Array> mel, want;
  for (const int window : {500, 550, 1100, 1500}) {
    auto ref = testing::reference(
        model, {"--wav", wav.string(), "--tokens", layout.tokens, "--audio-ctx", std::to_string(window)});
    mel[window] = ref.at("mel");
    want[window] = ref.at("logits");
  }
  const EngineOptions shipped;
  ASSERT_TRUE(shipped.flash_attn);
  ASSERT_EQ(shipped.weights, WeightType::Q8_0);
  const auto f16 = Engine::load(model, options(WeightType::F16, true));
  const auto q8 = Engine::load(model, shipped);
  const struct Row {
    const char* weights;
    const Engine& engine;
    int window, other;
    double max_abs, rel_rms;
  } rows[] = {
      // F16: as tight as with flash attention off.
      {"F16", *f16, 500, 1500, 5e-3, 3e-3},
      {"F16", *f16, 550, 1100, 5e-3, 3e-3},
      {"F16", *f16, 1100, 550, 5e-3, 3e-3},
      {"F16", *f16, 1500, 500, 5e-3, 3e-3},
      // q8_0: its rounding, measured at most Q8_MAX_ABS here.
      {"q8_0", *q8, 500, 1500, Q8_MAX_ABS, Q8_REL_RMS},
      {"q8_0", *q8, 550, 1100, Q8_MAX_ABS, Q8_REL_RMS},
      {"q8_0", *q8, 1100, 550, Q8_MAX_ABS, Q8_REL_RMS},
      {"q8_0", *q8, 1500, 500, Q8_MAX_ABS, Q8_REL_RMS},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.weights) + ", window " + std::to_string(row.window) + " after " +
                 std::to_string(row.other));
    whisper_context* ctx = row.engine.context();
    whisper_state* state = whisper_init_state(ctx);
    ASSERT_NE(state, nullptr);
    const auto first = logits_of(ctx, state, &mel[row.window], nullptr, tokens, row.window);
    const Diff d = against(first, want[row.window]);
    EXPECT_LE(d.max_abs, row.max_abs) << "relative RMS " << d.rel_rms;
    EXPECT_LE(d.rel_rms, row.rel_rms);
    logits_of(ctx, state, &mel[row.other], nullptr, tokens, row.other);
    const auto again = logits_of(ctx, state, &mel[row.window], nullptr, tokens, row.window);
    ASSERT_EQ(again.size(), first.size());
    EXPECT_EQ(std::memcmp(again.data(), first.data(), first.size() * sizeof(float)), 0)
        << "another window before changed the logits";
    whisper_free_state(state);
  }
}

}  // namespace
}  // namespace quillory::speech
