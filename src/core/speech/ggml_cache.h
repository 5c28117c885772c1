#pragma once
// The converted-model cache: a faster-whisper model converted once into whisper.cpp's own
// format, kept as "{file}" with a key "{file}.key" beside it. whisper.cpp's loader trusts
// its input, so a cached file is used only when the key names model.bin and the vocabulary
// as they are now and the file's header and tensor table are exactly those model.bin gives
// (compared through a sha256 kept in the key). A load that dies leaves a mark, and the
// next start converts afresh instead of dying again. Any thread; nothing here is shared.

#include <filesystem>
#include <string>

#include "core/speech/whisper_adapter.h"

namespace quillory::speech::ggml_cache {

// sha256 of a layout's pieces, in order.
std::string layout_digest(const WhisperAdapter::Layout& layout);

// True when `file` may be handed to whisper.cpp for the model in `model_dir`. Reads the
// key, the header and the tensor records' headers; never throws.
bool matches(const std::filesystem::path& file, const std::filesystem::path& model_dir,
             const WhisperAdapter& adapter);

// Converts into `file` (written beside it, synced, renamed) and writes its key. Throws
// std::runtime_error or filesystem_error when the disk refuses; nothing half is left.
void write(const std::filesystem::path& file, const std::filesystem::path& model_dir,
           WhisperAdapter& adapter);

// When a load of `file` began in a process that ended before finishing it: removes the
// file, its key and the mark, and returns true. Never throws.
bool discard_after_crash(const std::filesystem::path& file);

// Marks a load of `file` as running ("{file}.loading.{pid}") until done() or destruction.
// A mark that cannot be written (a read-only folder) is skipped.
class LoadMark {
 public:
  explicit LoadMark(std::filesystem::path file);
  ~LoadMark();
  LoadMark(const LoadMark&) = delete;
  LoadMark& operator=(const LoadMark&) = delete;

 private:
  std::filesystem::path mark_;
};

}  // namespace quillory::speech::ggml_cache
