/*
 * Builds whisper.cpp's model stream from a CTranslate2 directory in two phases. The constructor
 * does the checking and planning: it derives the dimensions, lists the tensors in stream order,
 * decodes the vocabulary and serialises the header. After that, read, write_ggml and layout walk
 * the same header_ and tensors_ in the same order, so their offsets agree. Weights are converted
 * one record at a time into buffer_, which bounds the memory used by the largest tensor. read and
 * write_ggml share buffer_, so writing a file restarts a stream that is being read.
 */
#include "core/speech/whisper_adapter.h"

#include <ggml.h>
#include <whisper.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "core/text/unicode_text.h"

namespace fs = std::filesystem;

namespace quillory::speech {

namespace {

// Copied out in the host's byte order, like the integers from put_i32, so a little-endian machine
// writes the bytes 6c 6d 67 67.
constexpr std::uint32_t MODEL_MAGIC = 0x67676d6c;  // "ggml"
// 400 / 2 + 1, the bins of a real FFT over 400 samples; it has to agree with n_fft in
// slaney_mel_filters.
constexpr int N_FFT_BINS = 201;

void put_i32(std::vector<std::uint8_t>& out, std::int32_t v) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
  out.insert(out.end(), p, p + 4);
}

// {1280, 80, 3} gives "[1280, 80, 3]"; a scalar's empty shape gives "[]".
std::string shape_text(const std::vector<std::uint32_t>& shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// The GPT-2 byte alphabet: code point → byte.
const std::map<std::uint32_t, std::uint8_t>& byte_of_codepoint() {
  // Built on the first call and kept for the life of the program; the language makes the
  // initialisation of a local static thread-safe.
  static const auto table = [] {
    std::map<std::uint32_t, std::uint8_t> t;
    int shifted = 0;
    for (int b = 0; b < 256; ++b) {
      // These bytes stand for themselves. The other 68 take the code points from U+0100 upwards in
      // byte order: the space, 0x20, comes after 32 control bytes and so becomes U+0120, "Ġ".
      const bool printable = (b >= 0x21 && b <= 0x7e) || (b >= 0xa1 && b <= 0xac) || b >= 0xae;
      t[printable ? std::uint32_t(b) : std::uint32_t(0x100 + shifted++)] = std::uint8_t(b);
    }
    return t;
  }();
  return table;
}

// The position in the returned list is the token id, so blank lines are kept: dropping one would
// shift the tokens behind it. vocabulary.txt wins when both files exist.
std::vector<std::string> read_vocabulary_file(const fs::path& dir) {
  std::vector<std::string> tokens;
  if (std::ifstream txt(dir / "vocabulary.txt", std::ios::binary); txt) {
    std::string line;
    while (std::getline(txt, line)) {
      // Lines ending in CR LF leave the CR behind. It is outside the byte alphabet, so
      // byte_level_decode would reject the token.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      tokens.push_back(line);
    }
    return tokens;
  }
  std::ifstream json_file(dir / "vocabulary.json", std::ios::binary);
  if (!json_file) throw ModelError("no vocabulary.txt or vocabulary.json in " + dir.string());
  try {
    const auto json = nlohmann::json::parse(json_file);
    if (!json.is_array()) throw ModelError("vocabulary.json in " + dir.string() + " is not a list of tokens");
    // get throws a type error for an entry that is not a string; the handler below turns it into a
    // ModelError.
    for (const auto& t : json) tokens.push_back(t.get<std::string>());
  } catch (const nlohmann::json::exception& e) {
    throw ModelError("vocabulary.json in " + dir.string() + " is not valid: " + e.what());
  }
  return tokens;
}

}  // namespace

std::string byte_level_decode(const std::string& token) {
  try {
    text::check_utf8(token);
  } catch (const std::runtime_error&) {
    throw ModelError("vocabulary token \"" + token + "\" is not valid UTF-8");
  }
  const auto& table = byte_of_codepoint();
  std::string out;
  // One code point gives one byte, so "Ġthe", five bytes of UTF-8, becomes four. The result need
  // not be valid UTF-8 by itself, since a token may hold just part of a character.
  for (const char32_t cp : text::decode_utf8(token)) {
    const auto it = table.find(cp);
    if (it == table.end())
      throw ModelError("vocabulary token \"" + token + "\" is not a byte-level BPE token");
    out.push_back(static_cast<char>(it->second));
  }
  return out;
}

// The scale is linear up to 1000 Hz at 200/3 Hz per mel, which puts 1000 Hz at mel 15. Above that
// it is logarithmic, with 27 mels for a factor of 6.4, so 6400 Hz is mel 42. The two branches meet
// at 1000 Hz.
std::vector<float> slaney_mel_filters(int n_mels) {
  constexpr double sample_rate = 16000, n_fft = 400;
  constexpr double f_sp = 200.0 / 3, min_log_hz = 1000, min_log_mel = min_log_hz / f_sp;
  const double logstep = std::log(6.4) / 27.0;
  auto hz_to_mel = [&](double hz) {
    return hz >= min_log_hz ? min_log_mel + std::log(hz / min_log_hz) / logstep : hz / f_sp;
  };
  auto mel_to_hz = [&](double mel) {
    return mel >= min_log_mel ? min_log_hz * std::exp(logstep * (mel - min_log_mel)) : f_sp * mel;
  };
  const double top = hz_to_mel(sample_rate / 2);
  std::vector<double> f(n_mels + 2);
  // n_mels + 2 edges, evenly spaced in mels from 0 to 8000 Hz. Filter m rises from f[m] to its
  // peak at f[m + 1] and falls to f[m + 2], so neighbouring filters overlap.
  for (int i = 0; i < n_mels + 2; ++i) f[i] = mel_to_hz(top * i / (n_mels + 1));
  std::vector<float> w(std::size_t(n_mels) * N_FFT_BINS);
  for (int m = 0; m < n_mels; ++m) {
    // A triangle of this height over a base of f[m + 2] - f[m] has area 1, so the wide filters at
    // high frequencies do not outweigh the narrow ones.
    const double enorm = 2.0 / (f[m + 2] - f[m]);
    for (int k = 0; k < N_FFT_BINS; ++k) {
      // Bins lie 40 Hz apart; the last one, 200, is at 8000 Hz.
      const double hz = k * sample_rate / n_fft;
      const double lower = (hz - f[m]) / (f[m + 1] - f[m]);
      const double upper = (f[m + 2] - hz) / (f[m + 2] - f[m + 1]);
      // The smaller of the two slopes is the triangle; outside it one slope is negative, which the
      // maximum turns into 0.
      w[std::size_t(m) * N_FFT_BINS + k] = float(std::max(0.0, std::min(lower, upper)) * enorm);
    }
  }
  return w;
}

// One tensor record of the stream: `count` values of `source` from element `first`.
struct WhisperAdapter::Tensor {
  std::string name;
  ggml_type type;
  std::vector<std::int32_t> ne;  // ggml order: ne[0] varies fastest
  // Points at what bin_.get returned, so a Tensor is usable only while bin_ is alive and
  // unchanged.
  const Variable* source;
  // Counted in elements, not bytes. With a width of 1280, the key part of a fused Q;K;V matrix has
  // first = 1638400 and the same count.
  std::size_t first, count;
};

// The order of the steps matters: the vocabulary checks need n_vocab from check_and_plan, and
// build_header writes out the finished vocabulary_.
WhisperAdapter::WhisperAdapter(const fs::path& dir, WeightType weights)
    : bin_(ModelBin::open(dir / "model.bin")), weights_(weights) {
  check_and_plan();
  const auto tokens = read_vocabulary_file(dir);
  // whisper.cpp stores only the text tokens; it derives the special ones from n_vocab.
  const std::size_t n_text = hparams_.n_vocab >= 51865 ? 50257 : 50256;
  // The end-of-text token must sit directly after the text tokens, which shows that the ids line
  // up with model.bin. The size is tested first so that the index stays inside the list.
  if (tokens.size() <= n_text || tokens[n_text] != "<|endoftext|>")
    throw ModelError("the vocabulary in " + dir.string() + " does not match model.bin (" +
                     std::to_string(tokens.size()) + " tokens, <|endoftext|> expected at " +
                     std::to_string(n_text) + ")");
  // Fewer tokens than embedding rows are accepted; a token without a row is not.
  if (tokens.size() > std::size_t(hparams_.n_vocab))
    throw ModelError("the vocabulary in " + dir.string() + " has more tokens than model.bin's embeddings");
  bool has_space = false;
  // Stops before <|endoftext|>, so the special tokens are neither decoded nor stored.
  for (std::size_t i = 0; i < n_text; ++i) {
    vocabulary_.push_back(byte_level_decode(tokens[i]));
    // Compared after decoding, so the entry "Ġ" in the file is the one that counts.
    has_space = has_space || vocabulary_.back() == " ";
  }
  if (!has_space) throw ModelError("the vocabulary in " + dir.string() + " has no space token");
  build_header();
}

// Defined here because destroying tensors_ needs the complete Tensor, which the header only
// declares.
WhisperAdapter::~WhisperAdapter() = default;

void WhisperAdapter::check_and_plan() {
  // Must run first: plan_tensors takes its expected shapes and layer counts from hparams_.
  read_hparams();
  plan_tensors();
}

void WhisperAdapter::read_hparams() {
  const std::string& label = bin_.label();
  // Probes layer_0, layer_1 and so on until one is absent, so the count ends at the first gap:
  // layers 0, 1 and 3 give 2.
  auto layers = [&](const std::string& stack) {
    int n = 0;
    while (bin_.find(stack + "/layer_" + std::to_string(n) + "/self_attention/linear_0/weight")) ++n;
    return n;
  };
  auto heads = [&](const std::string& name) {
    const auto& v = bin_.get(name);
    if (!v.shape.empty() || (v.dtype != DType::Int8 && v.dtype != DType::Int16 && v.dtype != DType::Int32))
      throw ModelError(label + ": variable " + name + " is not an integer scalar");
    return int(v.scalar());
  };

  const auto& conv1 = bin_.get("encoder/conv1/weight");
  if (conv1.shape.size() != 3 || conv1.shape[2] != 3)
    throw ModelError(label + ": encoder/conv1/weight has shape " + shape_text(conv1.shape) +
                     ", expected [d, mels, 3]");
  // The width and the number of mel bands come from this one shape: [1280, 128, 3] means a width
  // of 1280 and 128 bands.
  const std::uint32_t d = conv1.shape[0], mels = conv1.shape[1];
  auto& h = hparams_;
  // One width serves both stacks; plan_tensors then holds the decoder's tensors to it as well.
  h.n_audio_state = h.n_text_state = int(d);
  h.n_mels = int(mels);
  const auto& enc_pos = bin_.get("encoder/position_encodings/encodings");
  const auto& dec_pos = bin_.get("decoder/position_encodings/encodings");
  const auto& embed = bin_.get("decoder/embeddings/weight");
  // The rank is tested here because shape[0] is read next; the second dimension is compared with
  // the width in plan_tensors.
  if (enc_pos.shape.size() != 2 || dec_pos.shape.size() != 2 || embed.shape.size() != 2)
    throw ModelError(label + ": position encodings and embeddings must be matrices");
  h.n_audio_ctx = int(enc_pos.shape[0]);
  h.n_text_ctx = int(dec_pos.shape[0]);
  h.n_vocab = int(embed.shape[0]);
  h.n_audio_layer = layers("encoder");
  h.n_text_layer = layers("decoder");
  h.n_audio_head = heads("encoder/num_heads");
  h.n_text_head = heads("decoder/num_heads");

  auto fail = [&](const std::string& what) { throw ModelError(label + ": " + what); };
  if (mels != 80 && mels != 128)
    fail("unsupported number of mel bands " + std::to_string(mels) + " (80 or 128)");
  // The upper bound also keeps products such as 4 * D and 3 * d far below the integer limits when
  // the tensors are planned.
  if (d == 0 || d > 8192) fail("unsupported model width " + std::to_string(d));
  // plan_tensors uses the same fixed 1500 for the encoder's positional embedding.
  if (h.n_audio_ctx != 1500)
    fail("the encoder must have 1500 positions, not " + std::to_string(h.n_audio_ctx));
  if (h.n_text_ctx < 1 || h.n_text_ctx > 448)
    fail("unsupported decoder context " + std::to_string(h.n_text_ctx));
  if (h.n_vocab < 51864 || h.n_vocab > 51866)
    fail("unsupported vocabulary size " + std::to_string(h.n_vocab));
  if (h.n_audio_layer < 1 || h.n_text_layer < 1) fail("the model has no encoder or no decoder layers");
  // n < 1 comes first so that a zero head count never reaches the remainder.
  for (int n : {h.n_audio_head, h.n_text_head})
    if (n < 1 || d % unsigned(n) != 0)
      fail("head count " + std::to_string(n) + " does not divide the width " + std::to_string(d));
  // q8_0 packs values in blocks of 32 along a row. The quantised rows are d or 4 * d long, so a
  // width divisible by 32 covers both.
  if (weights_ == WeightType::Q8_0 && d % 32 != 0)
    fail("8-bit weights need a width that is a multiple of 32");
}

// The order of the add calls is the order of the records in the stream. Each call checks its
// source's shape and type first, so a model that does not fit fails in the constructor, before
// whisper.cpp reads a byte.
void WhisperAdapter::plan_tensors() {
  const std::string& label = bin_.label();
  auto expect = [&](const std::string& name, std::vector<std::uint32_t> shape) -> const Variable& {
    const auto& v = bin_.get(name);
    if (v.shape != shape)
      throw ModelError(label + ": variable " + name + " has shape " + shape_text(v.shape) + ", expected " +
                       shape_text(shape));
    if (v.dtype != DType::Float32 && v.dtype != DType::Float16 && v.dtype != DType::BFloat16)
      throw ModelError(label + ": variable " + name +
                       " is not a floating-point array (quantised model.bin "
                       "files are not supported; use the float16 repositories)");
    return v;
  };
  const auto& h = hparams_;
  const auto d = std::uint32_t(h.n_audio_state), mels = std::uint32_t(h.n_mels);
  const ggml_type wtype = weights_ == WeightType::Q8_0 ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
  const auto D = std::int32_t(d);
  auto add = [&](std::string name, ggml_type type, std::vector<std::int32_t> ne, const Variable& v,
                 std::size_t first = 0, std::size_t count = 0) {
    // A count of 0 means the whole variable. The address of v is stored, so v must be an entry of
    // bin_ and not a temporary.
    tensors_.push_back({std::move(name), type, std::move(ne), &v, first, count ? count : v.elements()});
  };
  // Linear layer: W [out, in] → ggml [in, out]; the same bytes, row-major.
  auto linear = [&](const std::string& dst, const std::string& src, std::uint32_t rows) {
    add(dst + ".weight", wtype, {D, std::int32_t(rows)}, expect(src + "/weight", {rows, d}));
    add(dst + ".bias", GGML_TYPE_F32, {std::int32_t(rows)}, expect(src + "/bias", {rows}));
  };
  auto norm = [&](const std::string& dst, const std::string& src) {
    add(dst + ".weight", GGML_TYPE_F32, {D}, expect(src + "/gamma", {d}));
    add(dst + ".bias", GGML_TYPE_F32, {D}, expect(src + "/beta", {d}));
  };
  // Rows [part·d, (part+1)·d) of a fused projection and its bias.
  auto part = [&](const std::string& dst, const std::string& src, unsigned parts, unsigned index,
                  bool with_bias) {
    // The whole fused shape is checked for each part. With d = 1280 and three parts it is [3840,
    // 1280]; the value, index 2, starts at element 3276800 of the weight and element 2560 of the
    // bias.
    const auto& w = expect(src + "/weight", {parts * d, d});
    add(dst + ".weight", wtype, {D, D}, w, std::size_t(index) * d * d, std::size_t(d) * d);
    if (with_bias)
      add(dst + ".bias", GGML_TYPE_F32, {D}, expect(src + "/bias", {parts * d}), std::size_t(index) * d, d);
  };
  auto ffn = [&](const std::string& dst, const std::string& src) {
    norm(dst + ".mlp_ln", src + "/ffn/layer_norm");
    // The two matrices run opposite ways: this one widens d to 4 * d, mlp.2 narrows it again, so
    // their ne are mirrored.
    add(dst + ".mlp.0.weight", wtype, {D, 4 * D}, expect(src + "/ffn/linear_0/weight", {4 * d, d}));
    add(dst + ".mlp.0.bias", GGML_TYPE_F32, {4 * D}, expect(src + "/ffn/linear_0/bias", {4 * d}));
    add(dst + ".mlp.2.weight", wtype, {4 * D, D}, expect(src + "/ffn/linear_1/weight", {d, 4 * d}));
    add(dst + ".mlp.2.bias", GGML_TYPE_F32, {D}, expect(src + "/ffn/linear_1/bias", {d}));
  };
  // Self-attention: fused Q;K;V rows; the key has no bias (CTranslate2 stores zeros there).
  auto self_attention = [&](const std::string& dst, const std::string& src) {
    norm(dst + ".attn_ln", src + "/self_attention/layer_norm");
    part(dst + ".attn.query", src + "/self_attention/linear_0", 3, 0, true);
    part(dst + ".attn.key", src + "/self_attention/linear_0", 3, 1, false);
    part(dst + ".attn.value", src + "/self_attention/linear_0", 3, 2, true);
    linear(dst + ".attn.out", src + "/self_attention/linear_1", d);
  };

  add("encoder.positional_embedding", GGML_TYPE_F32, {D, 1500},
      expect("encoder/position_encodings/encodings", {1500, d}));
  // Float16 even when the weights are 8-bit: a row of this kernel has 3 values and cannot hold a
  // q8_0 block of 32.
  add("encoder.conv1.weight", GGML_TYPE_F16, {3, std::int32_t(mels), D},
      expect("encoder/conv1/weight", {d, mels, 3}));
  // The convolution biases have two dimensions, with rows of a single value, unlike the other
  // biases.
  add("encoder.conv1.bias", GGML_TYPE_F32, {1, D}, expect("encoder/conv1/bias", {d}));
  add("encoder.conv2.weight", GGML_TYPE_F16, {3, D, D}, expect("encoder/conv2/weight", {d, d, 3}));
  add("encoder.conv2.bias", GGML_TYPE_F32, {1, D}, expect("encoder/conv2/bias", {d}));
  for (int i = 0; i < h.n_audio_layer; ++i) {
    const std::string dst = "encoder.blocks." + std::to_string(i), src = "encoder/layer_" + std::to_string(i);
    self_attention(dst, src);
    ffn(dst, src);
  }
  norm("encoder.ln_post", "encoder/layer_norm");

  add("decoder.positional_embedding", GGML_TYPE_F32, {D, h.n_text_ctx},
      expect("decoder/position_encodings/encodings", {std::uint32_t(h.n_text_ctx), d}));
  add("decoder.token_embedding.weight", wtype, {D, h.n_vocab},
      expect("decoder/embeddings/weight", {std::uint32_t(h.n_vocab), d}));
  for (int i = 0; i < h.n_text_layer; ++i) {
    const std::string dst = "decoder.blocks." + std::to_string(i), src = "decoder/layer_" + std::to_string(i);
    self_attention(dst, src);
    norm(dst + ".cross_attn_ln", src + "/attention/layer_norm");
    // In cross-attention the query has a matrix of its own; only key and value are fused, so the
    // value starts at element d * d of linear_1.
    linear(dst + ".cross_attn.query", src + "/attention/linear_0", d);
    part(dst + ".cross_attn.key", src + "/attention/linear_1", 2, 0, false);
    part(dst + ".cross_attn.value", src + "/attention/linear_1", 2, 1, true);
    linear(dst + ".cross_attn.out", src + "/attention/linear_2", d);
    ffn(dst, src);
  }
  norm("decoder.ln", "decoder/layer_norm");
}

// The reader takes these fields by position: magic, dimensions, mel filters, vocabulary. Moving or
// adding one shifts everything behind it.
void WhisperAdapter::build_header() {
  auto& out = header_;
  const auto& h = hparams_;
  const auto* magic = reinterpret_cast<const std::uint8_t*>(&MODEL_MAGIC);
  out.insert(out.end(), magic, magic + 4);
  // For 8-bit weights the quantisation version travels in the same number, multiplied by
  // GGML_QNT_VERSION_FACTOR; the remainder, 7, is the storage type.
  const int ftype = weights_ == WeightType::Q8_0 ? GGML_QNT_VERSION * GGML_QNT_VERSION_FACTOR + 7 : 1;
  for (int v : {h.n_vocab, h.n_audio_ctx, h.n_audio_state, h.n_audio_head, h.n_audio_layer, h.n_text_ctx,
                h.n_text_state, h.n_text_head, h.n_text_layer, h.n_mels, ftype})
    put_i32(out, v);
  // The filter block carries its own dimensions, so n_mels is written a second time. For 80 bands,
  // 80 * 201 * 4 = 64320 bytes of floats follow.
  put_i32(out, h.n_mels);
  put_i32(out, N_FFT_BINS);
  const auto filters = slaney_mel_filters(h.n_mels);
  const auto* f = reinterpret_cast<const std::uint8_t*>(filters.data());
  out.insert(out.end(), f, f + filters.size() * sizeof(float));
  // The number of stored text tokens, which is smaller than the n_vocab written above.
  put_i32(out, std::int32_t(vocabulary_.size()));
  for (const auto& token : vocabulary_) {
    // Tokens are raw bytes and may contain any value, so each has a length in front instead of a
    // terminator.
    put_i32(out, std::int32_t(token.size()));
    out.insert(out.end(), token.begin(), token.end());
  }
}

// Three integers, the dimensions, then the name without a terminator. "encoder.conv1.bias" has 2
// dimensions and 18 characters: 12 + 8 + 18 = 38 bytes.
std::string WhisperAdapter::record_header(const Tensor& t) const {
  std::vector<std::uint8_t> out;
  put_i32(out, std::int32_t(t.ne.size()));
  put_i32(out, std::int32_t(t.name.size()));
  put_i32(out, t.type);
  for (auto n : t.ne) put_i32(out, n);
  out.insert(out.end(), t.name.begin(), t.name.end());
  return std::string(out.begin(), out.end());
}

namespace {
// Sized by rows because q8_0 stores blocks: 32 values take 34 bytes, so a row of 1280 takes 1360.
// count must be a multiple of row.
std::size_t data_bytes(ggml_type type, std::size_t row, std::size_t count) {
  return ggml_row_size(type, std::int64_t(row)) * (count / row);
}
}  // namespace

WhisperAdapter::Layout WhisperAdapter::layout() const {
  Layout l;
  l.pieces.emplace_back(0, std::string(header_.begin(), header_.end()));
  std::uint64_t offset = header_.size();
  for (const auto& t : tensors_) {
    std::string head = record_header(t);
    // Computed before head is moved from in the next line. It has to equal the size fill_record
    // gives buffer_, or the later offsets would be wrong.
    const std::uint64_t length = head.size() + data_bytes(t.type, std::size_t(t.ne[0]), t.count);
    l.pieces.emplace_back(offset, std::move(head));
    offset += length;
  }
  l.size = offset;
  return l;
}

// Replaces buffer_ with one complete record, header and data, in the order layout assumes.
void WhisperAdapter::fill_record(const Tensor& t) {
  const std::string head = record_header(t);
  buffer_.assign(head.begin(), head.end());
  const std::size_t row = std::size_t(t.ne[0]);
  const std::size_t rows = t.count / row;
  const std::size_t data_at = buffer_.size();
  buffer_.resize(data_at + data_bytes(t.type, row, t.count));
  std::uint8_t* dst = buffer_.data() + data_at;
  const Variable& src = *t.source;

  // Same storage: copy the bytes as they are.
  if ((t.type == GGML_TYPE_F32 && src.dtype == DType::Float32) ||
      (t.type == GGML_TYPE_F16 && src.dtype == DType::Float16)) {
    const std::size_t item = t.type == GGML_TYPE_F32 ? 4 : 2;
    std::memcpy(dst, src.data + t.first * item, t.count * item);
    return;
  }
  // Otherwise convert a block of rows at a time through float32. ggml writes its blocks
  // with aligned stores, and the data follows a name of any length: convert into aligned
  // scratch, then copy.
  const std::size_t block_rows = std::max<std::size_t>(1, 65536 / row);
  const std::size_t row_bytes = ggml_row_size(t.type, std::int64_t(row));
  std::vector<float> tmp;
  // 64-bit elements give the scratch space the alignment that a position inside buffer_ cannot
  // promise.
  std::vector<std::uint64_t> scratch;
  for (std::size_t r = 0; r < rows; r += block_rows) {
    const std::size_t n_rows = std::min(block_rows, rows - r);
    tmp.resize(n_rows * row);
    src.to_float(tmp.data(), t.first + r * row, tmp.size());
    std::uint8_t* out = dst + row_bytes * r;
    const std::size_t n_bytes = row_bytes * n_rows;
    switch (t.type) {
      // tmp already holds the final values, so this case writes them directly, and continue skips
      // the copy from scratch below.
      case GGML_TYPE_F32:
        std::memcpy(out, tmp.data(), tmp.size() * 4);
        continue;
      case GGML_TYPE_F16:
        scratch.resize((n_bytes + 7) / 8);
        ggml_fp32_to_fp16_row(tmp.data(), reinterpret_cast<ggml_fp16_t*>(scratch.data()),
                              std::int64_t(tmp.size()));
        break;
      default:
        scratch.resize((n_bytes + 7) / 8);
        // The start is 0 because tmp holds just this block of rows; its place in the record comes
        // from out.
        ggml_quantize_chunk(t.type, tmp.data(), scratch.data(), 0, std::int64_t(n_rows), std::int64_t(row),
                            nullptr);
        break;
    }
    std::memcpy(out, scratch.data(), n_bytes);
  }
}

// The stream starts with buffer_ holding the header, so read serves it with the same code as the
// tensor records.
void WhisperAdapter::rewind() {
  buffer_ = header_;
  pos_ = 0;
  next_tensor_ = 0;
  past_end_ = false;
}

void WhisperAdapter::read(void* out, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(out);
  while (n > 0) {
    // Records are converted only when the one before is used up. A single read may cross several
    // of them.
    if (pos_ == buffer_.size()) {
      // Only a read that wants more bytes gets here. One that ends exactly on the last byte leaves
      // eof() false until the next read.
      if (next_tensor_ == tensors_.size()) {
        past_end_ = true;
        std::memset(p, 0, n);
        return;
      }
      fill_record(tensors_[next_tensor_++]);
      pos_ = 0;
    }
    const std::size_t k = std::min(n, buffer_.size() - pos_);
    std::memcpy(p, buffer_.data() + pos_, k);
    pos_ += k;
    p += k;
    n -= k;
  }
}

// The position lives in the adapter, not in the loader, so a second loader restarts the first
// one's stream.
whisper_model_loader WhisperAdapter::loader() {
  rewind();
  whisper_model_loader l{};
  l.context = this;
  // Reports n even when part of it was zero fill; the end shows only through eof.
  l.read = [](void* ctx, void* out, std::size_t n) -> std::size_t {
    static_cast<WhisperAdapter*>(ctx)->read(out, n);
    return n;
  };
  l.eof = [](void* ctx) { return static_cast<WhisperAdapter*>(ctx)->eof(); };
  // Nothing to release: the adapter owns the data and outlives the loader.
  l.close = [](void*) {};
  return l;
}

void WhisperAdapter::write_ggml(const fs::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
  rewind();
  out.write(reinterpret_cast<const char*>(header_.data()), std::streamsize(header_.size()));
  for (const auto& t : tensors_) {
    fill_record(t);
    out.write(reinterpret_cast<const char*>(buffer_.data()), std::streamsize(buffer_.size()));
  }
  // fill_record has overwritten buffer_, so the stream is reset here, before the check below can
  // throw.
  rewind();
  // A stream keeps its error state, so this one test also catches a write that failed earlier in
  // the loop.
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
}

}  // namespace quillory::speech
