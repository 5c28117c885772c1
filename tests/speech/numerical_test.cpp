// The adapter is proven right by numbers: whisper.cpp running a converted generated model
// must agree with an independent float64 forward pass (tools/fw_reference.py) of the same
// faster-whisper files. whisper.cpp exposes neither its features nor its encoder output, so
// the comparison is on the decoder logits, which depend on every tensor of both stacks.

#include "core/speech/audio_file.h"
#include "core/speech/engine.h"
#include "speech/speech_fixtures.h"

#include <whisper.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

namespace fs = std::filesystem;

namespace quillory::speech {
namespace {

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

// Runs the encoder on `mel` (or on whisper.cpp's own features of `samples`) and decodes the
// tokens one at a time; compares every row of logits with the reference.
Diff compare(const Engine& engine, const testing::Array* mel, const std::vector<float>* samples,
             const std::vector<int>& tokens, const testing::Array& want) {
  whisper_context* ctx = engine.context();
  whisper_state* state = whisper_init_state(ctx);
  EXPECT_NE(state, nullptr);
  if (mel) {
    const std::vector<float> data(mel->values.begin(), mel->values.end());
    EXPECT_EQ(whisper_set_mel_with_state(ctx, state, data.data(), int(mel->shape[1]), int(mel->shape[0])), 0);
  } else {
    EXPECT_EQ(whisper_pcm_to_mel_with_state(ctx, state, samples->data(), int(samples->size()), 2), 0);
  }
  EXPECT_EQ(whisper_encode_with_state(ctx, state, 0, 2), 0);
  const std::size_t n_vocab = want.shape[1];
  EXPECT_EQ(std::size_t(whisper_n_vocab(ctx)), n_vocab);
  Diff d;
  double err2 = 0, ref2 = 0;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    EXPECT_EQ(whisper_decode_with_state(ctx, state, &tokens[i], 1, int(i), 2), 0);
    const float* got = whisper_get_logits_from_state(state);
    for (std::size_t v = 0; v < n_vocab; ++v) {
      const double ref = want.values[i * n_vocab + v], e = got[v] - ref;
      d.max_abs = std::max(d.max_abs, std::abs(e));
      err2 += e * e;
      ref2 += ref * ref;
    }
  }
  d.rel_rms = std::sqrt(err2 / ref2);
  whisper_free_state(state);
  std::printf("logits: max abs difference %.2e, relative RMS %.2e\n", d.max_abs, d.rel_rms);
  return d;
}

struct Layout {
  const char* name;
  std::vector<std::string> model_args;
  const char* tokens;  // start of transcript, language (multilingual), task, no timestamps
} const LAYOUTS[] = {
    {"multilingual, vocabulary.txt", {}, "50258,50259,50359,50363"},
    {"large-v3 layout: 128 mels, vocabulary.json", {"--vocab", "v3", "--n-mels", "128"}, "50258,50259,50360,50364"},
    {"English-only", {"--vocab", "english", "--vocab-file", "json"}, "50257,50362"},
};

const char* const SPEECH = "The quick brown fox jumps over the lazy dog.";

// float16 weights with flash attention off: only float rounding separates the two.
TEST(Numerical, Float16LogitsMatchTheReference) {
  if (auto why = testing::python_missing()) GTEST_SKIP() << *why;
  const fs::path wav = testing::speech_wav(SPEECH);
  for (const auto& layout : LAYOUTS) {
    SCOPED_TRACE(layout.name);
    const fs::path model = testing::generated_model(layout.model_args);
    const auto ref = testing::reference(model, {"--wav", wav.string(), "--tokens", layout.tokens});
    const auto engine = Engine::load(model, {WeightType::F16, false});
    const Diff d = compare(*engine, &ref.at("mel"), nullptr, parse_tokens(layout.tokens), ref.at("logits"));
    EXPECT_LE(d.max_abs, 5e-3) << "relative RMS " << d.rel_rms;
  }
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
    const auto engine = Engine::load(model, {WeightType::F16, false});
    const Diff d = compare(*engine, nullptr, &samples, parse_tokens(layout.tokens), ref.at("logits"));
    EXPECT_LE(d.max_abs, 1e-2) << "relative RMS " << d.rel_rms;
  }
}

// The product's settings: 8-bit weights and flash attention. Their rounding is as large as
// a mapping mistake, so this is a smoke test with a loose bound.
TEST(Numerical, Q8LogitsStayCloseToTheReference) {
  if (auto why = testing::python_missing()) GTEST_SKIP() << *why;
  const fs::path wav = testing::speech_wav(SPEECH);
  const auto& layout = LAYOUTS[0];
  const fs::path model = testing::generated_model(layout.model_args);
  const auto ref = testing::reference(model, {"--wav", wav.string(), "--tokens", layout.tokens});
  const auto engine = Engine::load(model, {WeightType::Q8_0, true});
  const Diff d = compare(*engine, &ref.at("mel"), nullptr, parse_tokens(layout.tokens), ref.at("logits"));
  EXPECT_LE(d.max_abs, 0.25);
  EXPECT_LE(d.rel_rms, 0.10);
}

}  // namespace
}  // namespace quillory::speech
