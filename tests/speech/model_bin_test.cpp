/*
 * Checks the model.bin parser and the Whisper adapter that reads its variables. The parser tests
 * build a file in memory with serialize_model_bin, change single bytes at known offsets and expect
 * ModelError with a telling message. The adapter tests start from a generated model on disk,
 * change one variable, alias or vocabulary line, and construct a WhisperAdapter, whose constructor
 * does the checking; they are skipped when Python is not available. The last test compares mel
 * filter values with reference numbers.
 */
#include "core/speech/model_bin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "core/speech/whisper_adapter.h"
#include "speech/speech_fixtures.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace quillory::speech {
namespace {

using ::testing::HasSubstr;
using testing::RawVariable;

// Copies the two bytes of each value as they lie in memory, so the result is in the host's byte
// order. Nothing is converted, which is why the same helper also packs 16-bit integers such as the
// head count 6.
std::string f16_bytes(std::initializer_list<std::uint16_t> values) {
  std::string s;
  for (auto v : values) s.append(reinterpret_cast<const char*>(&v), 2);
  return s;
}

// A small valid file: a float16 matrix, an int16 scalar and an alias.
std::map<std::string, RawVariable> small_variables() {
  // Type 4 is read as half floats and type 2 as 16-bit integers; an empty shape makes a scalar.
  // For example 0x3800 has exponent field 14, and 14 - 15 = -1 gives 0.5. The map sorts
  // "a/num_heads" before "a/weight", and the byte offsets in BrokenFilesGiveClearErrors rely on
  // that order.
  return {{"a/weight", {{2, 2}, 4, f16_bytes({0x3c00, 0xc000, 0x0000, 0x3800})}},  // 1, -2, 0, 0.5
          {"a/num_heads", {{}, 2, f16_bytes({6})}}};
}

TEST(ModelBin, ReadsVariablesScalarsAndAliases) {
  const auto bin = ModelBin::parse(
      testing::serialize_model_bin(small_variables(), {{"b/weight", "a/weight"}, {"c/weight", "nothing"}}));
  EXPECT_EQ(bin.binary_version(), 6u);
  EXPECT_EQ(bin.spec_name(), "WhisperSpec");
  EXPECT_EQ(bin.get("b/weight").to_float(), (std::vector<float>{1, -2, 0, 0.5}));
  EXPECT_EQ(bin.get("a/num_heads").scalar(), 6);
  EXPECT_EQ(bin.find("c/weight"), nullptr);  // an alias to nothing is ignored
  EXPECT_THROW(bin.get("c/weight"), ModelError);

  // Before version 4 the type byte is the item size and the size field counts elements.
  std::string v3 =
      testing::serialize_model_bin({{"x", {{2}, 4, std::string("\0\0\x80\x3f\0\0\0\xc0", 8)}}}, {}, 3);
  // The first variable starts at 26; "x" takes 2 + 2 bytes with its length and NUL, the rank 1,
  // the dimension 4 and the type 1, which gives 36.
  v3[36] = 2;  // the size field after name, rank, dim and type byte: 8 bytes → 2 elements
  EXPECT_EQ(ModelBin::parse(v3).get("x").to_float(), (std::vector<float>{1, -2}));
}

TEST(ModelBin, EmptyArraysAndOutOfRangeScalars) {
  const auto f32 = [](float v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  const auto bin = ModelBin::parse(testing::serialize_model_bin({{"empty", {{0}, 0, ""}},
                                                                 {"huge", {{}, 0, f32(1e30f)}},
                                                                 {"nan", {{}, 0, f32(std::nanf(""))}},
                                                                 {"big", {{}, 0, f32(-0x1p62f)}}},
                                                                {}));
  EXPECT_EQ(bin.get("empty").to_float(), std::vector<float>{});
  // 1e30 is far above the largest 64-bit integer, about 9.2e18, and converting such a float to an
  // integer is undefined in C++, so it has to be refused before the cast.
  EXPECT_THAT([&] { bin.get("huge").scalar(); },
              ::testing::ThrowsMessage<ModelError>(HasSubstr("huge is out of range")));
  // NaN compares false with both limits, so a check written as "too small or too large" would let
  // it through.
  EXPECT_THROW(bin.get("nan").scalar(), ModelError);
  // A power of two is exact in a float, so a large value that still fits must come back unchanged.
  EXPECT_EQ(bin.get("big").scalar(), -(1LL << 62));
}

TEST(ModelBin, BrokenFilesGiveClearErrors) {
  const std::string good = testing::serialize_model_bin(small_variables(), {{"b", "a/weight"}});
  // The record for "a" is 12 bytes, from 26 to 38: name 4, rank 1, type 1, size 4, data 2. The
  // duplicate case below sets the count at 22 to 2, repeats that record and ends with an alias
  // count of 0.
  const std::string one = testing::serialize_model_bin({{"a", {{}, 2, f16_bytes({1})}}}, {});
  // Overwrites in place, so the length and all later offsets stay as they were. Bytes that contain
  // NUL need a std::string built with an explicit length.
  auto with = [&](std::size_t at, std::string bytes) {
    std::string s = good;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  // Offsets: version 0, spec string 4 (2 + 12), revision 18, count 22, first variable 26
  // ("a/num_heads": length 2 + 12 bytes, rank 40, type 41, size 42, data 46).
  struct Case {
    const char* name;
    std::string bytes;
    // A fragment that must occur in the error text, not the whole message.
    const char* message;
  } cases[] = {
      {"version 7", with(0, std::string("\x07\0\0\0", 4)), "binary version 7"},
      {"version 0", with(0, std::string("\0\0\0\0", 4)), "binary version 0"},
      {"empty file", "", "truncated"},
      {"zero-length string", with(4, std::string("\0\0", 2)), "string length of 0"},
      {"unknown dtype", with(41, "\x09"), "unknown data type 9"},
      {"payload size mismatch", with(42, std::string("\x04\0\0\0", 4)), "has 4 bytes, its shape needs 2"},
      {"huge payload", with(42, std::string("\xff\xff\xff\x7f", 4)), "bytes, its shape needs"},
      {"trailing bytes", good + "x", "unexpected bytes at the end"},
      {"duplicate variable",
       one.substr(0, 22) + std::string("\x02\0\0\0", 4) + one.substr(26, 12) + one.substr(26, 12) +
           std::string("\0\0\0\0", 4),
       "appears twice"},
  };
  for (const auto& c : cases) {
    try {
      ModelBin::parse(c.bytes);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const ModelError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.name;
    }
  }
  // Cut anywhere, the file is refused, never read past its end.
  for (std::size_t n = 0; n < good.size(); ++n) {
    // The loop stops one byte short of the full size, so losing just the last byte must be noticed
    // too.
    EXPECT_THROW(ModelBin::parse(good.substr(0, n)), ModelError) << "cut at " << n;
  }
}

TEST(WhisperAdapter, RefusesModelsItCannotMap) {
  if (auto why = testing::python_missing()) GTEST_SKIP() << *why;
  using Vars = std::map<std::string, RawVariable>;
  using Aliases = std::map<std::string, std::string>;
  struct Case {
    const char* name;
    // Changes the variables and aliases of a valid model before it is written out.
    std::function<void(Vars&, Aliases&)> edit;
    // An empty message marks the case that must load.
    const char* message;
  } cases[] = {
      {"unchanged", [](Vars&, Aliases&) {}, ""},
      {"missing head count", [](Vars& v, Aliases&) { v.erase("decoder/num_heads"); },
       "no variable decoder/num_heads"},
      {"alias to nothing",
       [](Vars& v, Aliases& a) {
         v.erase("decoder/embeddings/weight");
         a["decoder/embeddings/weight"] = "decoder/nothing";
       },
       "no variable decoder/embeddings/weight"},
      {"transposed fused projection",
       [](Vars& v, Aliases&) {
         // The fused matrix stacks three 64-wide projections, hence 192 rows. Swapping the
         // dimensions keeps the byte count, so the payload check still passes and only the shape
         // check can object.
         auto& w = v["encoder/layer_1/self_attention/linear_0/weight"];
         std::swap(w.shape[0], w.shape[1]);
       },
       "encoder/layer_1/self_attention/linear_0/weight has shape [64, 192], expected [192, 64]"},
      {"head count not dividing the width",
       [](Vars& v, Aliases&) { v["encoder/num_heads"].bytes = f16_bytes({3}); }, "head count 3"},
      {"40 mel bands",
       [](Vars& v, Aliases&) {
         auto& w = v["encoder/conv1/weight"];
         w.shape[1] = 40;
         // The payload shrinks with the shape to 64 * 40 * 3 items of 2 bytes, 15360 in all;
         // otherwise the parser would report a size mismatch before the band count is looked at.
         w.bytes.resize(64 * 40 * 3 * 2);
       },
       "mel bands 40"},
      {"integer weights",
       [](Vars& v, Aliases&) {
         auto& w = v["decoder/layer_0/ffn/linear_1/bias"];
         w.dtype = 1;
         // One byte per item for the 64 entries of the bias, so that the type is the only thing
         // wrong.
         w.bytes.resize(64);
       },
       "not a floating-point array"},
  };
  for (const auto& c : cases) {
    const auto dir = testing::edited_model(c.name, c.edit);
    try {
      WhisperAdapter adapter(dir, WeightType::Q8_0);
      EXPECT_STREQ(c.message, "") << c.name << ": accepted";
    } catch (const ModelError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.name;
      // HasSubstr("") matches any text, so without this line a refusal of the unchanged model
      // would pass.
      EXPECT_STRNE(c.message, "") << e.what();
    }
  }
}

TEST(WhisperAdapter, ChecksTheVocabulary) {
  if (auto why = testing::python_missing()) GTEST_SKIP() << *why;
  const fs::path source = testing::generated_model();
  const std::string vocab = testing::read_file(source / "vocabulary.txt");
  struct Case {
    // The last two cases replace only the first line. The number of tokens stays right, so the
    // error has to come from the token itself.
    const char* name;
    std::string text;
    const char* message;
  } cases[] = {
      {"cut short", vocab.substr(0, vocab.find("<|endoftext|>")), "does not match model.bin"},
      {"not byte-level", "中\n" + vocab.substr(vocab.find('\n') + 1), "not a byte-level BPE token"},
      {"bad UTF-8", "\xff\n" + vocab.substr(vocab.find('\n') + 1), "not valid UTF-8"},
  };
  for (const auto& c : cases) {
    const fs::path dir = testing::test_dir() / "vocab" / c.name;
    fs::create_directories(dir);
    // The model is copied untouched, which leaves the vocabulary as the only difference;
    // overwriting lets the test run again in the same directory.
    fs::copy_file(source / "model.bin", dir / "model.bin", fs::copy_options::overwrite_existing);
    testing::write_file(dir / "vocabulary.txt", c.text);
    try {
      WhisperAdapter adapter(dir, WeightType::F16);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const ModelError& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.name;
    }
  }
  // Byte-level BPE writes a space, byte 32, as code point 256 + 32 = U+0120 and a newline, byte
  // 10, as 256 + 10 = U+010A. Printable bytes such as 0xC3 keep their own code point.
  EXPECT_EQ(byte_level_decode("Ġthe"), " the");
  EXPECT_EQ(byte_level_decode("Ã©"), "\xc3\xa9");  // the two bytes of "é"
  EXPECT_EQ(byte_level_decode("Ċ"), "\n");
}

TEST(WhisperAdapter, SlaneyFiltersMatchTheReference) {
  // Values of tools/fw_reference.py's mel_filters (librosa's Slaney filters).
  const auto f = slaney_mel_filters(80), g = slaney_mel_filters(128);
  // Each band is a row of 201 values, indexed as band * 201 + bin. The sizes are asserted because
  // the lines below index without a bounds check.
  ASSERT_EQ(f.size(), 80u * 201u);
  ASSERT_EQ(g.size(), 128u * 201u);
  EXPECT_NEAR(f[0 * 201 + 1], 0.024862594, 1e-7);
  EXPECT_NEAR(f[1 * 201 + 1], 0.001990822, 1e-7);
  EXPECT_NEAR(f[1 * 201 + 2], 0.022871772, 1e-7);
  EXPECT_NEAR(f[79 * 201 + 199], 0.000448759, 1e-8);
  // The last bin lies on the edge of the top filter, where the weight is exactly zero, so no
  // tolerance is given.
  EXPECT_EQ(f[79 * 201 + 200], 0.0f);
  EXPECT_NEAR(g[11 * 201 + 7], 0.041681749, 1e-7);
  EXPECT_NEAR(g[127 * 201 + 199], 0.001114280, 1e-8);
}

}  // namespace
}  // namespace quillory::speech
