#pragma once
// The local Whisper model cache under MODELS_DIR, in the Hugging Face Hub's layout: which
// sizes are present, and downloading a size from the hub in the background.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/frame/result.h"
#include "core/speech/hub_download.h"

namespace quillory {

class ModelManager {
 public:
  using ProgressCallback = std::function<void(const std::string& message)>;
  // Success and no error, or failure and its message.
  using DoneCallback = std::function<void(bool ok, const std::optional<std::string>& error)>;
  using FractionCallback = hub::FractionCallback;

  // True when a directory directly inside MODELS_DIR whose name starts with
  // "models--Systran--faster-whisper-{model_size}" holds an entry named "model.bin" at any
  // depth. Creates nothing and never throws; runs on the caller's thread.
  static bool is_downloaded(const std::string& model_size);
  // Downloaded, and its model.bin came with a size or checksum to check it against (a
  // sizeless mirror's could have been cut short; the next download fetches it again).
  static bool is_verified(const std::string& model_size);

  // Returns at once. A worker (workers::start) creates MODELS_DIR, calls on_progress once
  // with progress_message(model_size), fetches the size's repository into MODELS_DIR and
  // calls on_done with success, or failure and the reason. on_fraction, when given, follows
  // the bytes (0 to 1, ending with 1 on success). Every callback runs on the worker.
  // `options` are the hub client's (time-outs); the download stops when workers stop.
  static void download_async(const std::string& model_size, ProgressCallback on_progress,
                             DoneCallback on_done, FractionCallback on_fraction = {},
                             hub::DownloadOptions options = {});

  struct Download {
    std::filesystem::path snapshot;       // the model's directory
    std::vector<std::string> repaired;    // cached files that failed the hub's checksum, fetched again
    std::vector<std::string> unverified;  // files the server stated no size or checksum for
  };
  // The same download on the caller's thread, without the message; the reason on failure.
  // Files already cached are checked against the hub's checksum where it is known (large
  // files) and fetched again when they fail it.
  static Result<Download> download(const std::string& model_size, const FractionCallback& on_fraction = {},
                                   const hub::DownloadOptions& options = {});

  // What a load needs first: downloads the size when it is not in the cache or when its
  // snapshot lacks a file the engine reads (model.bin, a vocabulary) — as another client's
  // interrupted download leaves it. Nothing is fetched when the snapshot is whole.
  static Status fetch_missing(const std::string& model_size, const FractionCallback& on_fraction = {},
                              const hub::DownloadOptions& options = {});

  // "Downloading {model_size} model…"
  static std::string progress_message(const std::string& model_size);

  // "Systran/faster-whisper-{size}"; "large" is "Systran/faster-whisper-large-v3" (the hub
  // has no plain "large" repository). Throws std::invalid_argument on an empty size or one
  // with characters other than letters, digits, '.', '-' and '_'.
  static std::string repository(const std::string& model_size);
  // The cache directory of a size: models_dir / "models--Systran--faster-whisper-{size}".
  static std::filesystem::path repository_dir(const std::string& model_size,
                                              const std::filesystem::path& models_dir);
  // The newest complete snapshot (one holding model.bin) of a size in `models_dir`: the one
  // refs/main names, else the most recently written, else any directory below the
  // repository holding model.bin. nullopt when the size is not in the cache.
  static std::optional<std::filesystem::path> find_model_dir(const std::string& model_size,
                                                             const std::filesystem::path& models_dir);
  // find_model_dir in MODELS_DIR.
  static std::optional<std::filesystem::path> model_dir(const std::string& model_size);

  // The repository files a faster-whisper model uses: config.json, preprocessor_config.json,
  // model.bin, tokenizer.json, vocabulary.*.
  static bool is_model_file(const std::string& filename);
  // The files the engine reads that `snapshot` lacks: "model.bin", "vocabulary.txt".
  static std::vector<std::string> missing_engine_files(const std::filesystem::path& snapshot);
};

}  // namespace quillory
