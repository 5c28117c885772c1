#pragma once
// Presents a faster-whisper (CTranslate2) model directory to whisper.cpp as the byte
// stream of its own model format, converted tensor by tensor while whisper.cpp reads:
// hyper-parameters from the tensor shapes, Slaney mel filters, the byte-level BPE
// vocabulary as raw bytes, tensors renamed, fused Q;K;V and K;V projections split, the
// zero key bias dropped, matrices stored as float16 or 8-bit (q8_0).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/speech/model_bin.h"

struct whisper_model_loader;

namespace quillory::speech {

// whisper.cpp's "ftype": the storage of every weight matrix.
enum class WeightType { F16 = 1, Q8_0 = 7 };

struct Hparams {
  int n_vocab = 0, n_audio_ctx = 0, n_audio_state = 0, n_audio_head = 0, n_audio_layer = 0;
  int n_text_ctx = 0, n_text_state = 0, n_text_head = 0, n_text_layer = 0, n_mels = 0;
};

class WhisperAdapter {
 public:
  // Reads and checks model.bin and vocabulary.txt|json in `dir`. Throws ModelError.
  WhisperAdapter(const std::filesystem::path& dir, WeightType weights);
  ~WhisperAdapter();
  WhisperAdapter(const WhisperAdapter&) = delete;
  WhisperAdapter& operator=(const WhisperAdapter&) = delete;

  const Hparams& hparams() const { return hparams_; }
  WeightType weights() const { return weights_; }

  // A loader reading this adapter's stream from the start; valid while the adapter lives.
  whisper_model_loader loader();
  // Writes the whole stream to a file: a ggml model whisper.cpp's own tools can load.
  // Throws std::runtime_error when the file cannot be written (a full or read-only disk).
  void write_ggml(const std::filesystem::path& path);

  // The stream without its tensor data, from model.bin alone (nothing is converted): the
  // header at offset 0, then each tensor record's header at its offset; and the length of
  // the whole stream. What whisper.cpp trusts when it reads a converted file.
  struct Layout {
    std::vector<std::pair<std::uint64_t, std::string>> pieces;  // offset, bytes
    std::uint64_t size = 0;
  };
  Layout layout() const;

  // Stream access (what the loader calls): fills exactly `n` bytes, zeros past the end.
  void read(void* out, std::size_t n);
  // True once a read went past the last tensor record.
  bool eof() const { return past_end_; }
  void rewind();

 private:
  struct Tensor;
  // Reads the dimensions and checks them, then lists the tensors the loader will read.
  void check_and_plan();
  void read_hparams();
  void plan_tensors();
  void build_header();
  std::string record_header(const Tensor& t) const;
  void fill_record(const Tensor& t);

  ModelBin bin_;
  WeightType weights_;
  Hparams hparams_;
  std::vector<std::string> vocabulary_;  // raw bytes of the stored text tokens
  std::vector<Tensor> tensors_;
  std::vector<std::uint8_t> header_;
  std::vector<std::uint8_t> buffer_;
  std::size_t pos_ = 0, next_tensor_ = 0;
  bool past_end_ = false;
};

// Slaney-scale mel filters over 0–8000 Hz, [n_mels][201], as librosa (htk=False, norm="slaney").
std::vector<float> slaney_mel_filters(int n_mels);

// Raw bytes of a GPT-2 byte-level BPE token ("Ġthe" → " the"); throws ModelError on a
// character outside the byte alphabet or malformed UTF-8.
std::string byte_level_decode(const std::string& token);

}  // namespace quillory::speech
