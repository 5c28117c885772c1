/*
 * Finds speech models under MODELS_DIR and downloads them from the hub. The presence check walks
 * the folders itself, while the repository name and the snapshot lookup come from the transcribe
 * module. A download creates the models folder, fetches the files the name filter accepts and
 * confirms that the weights arrived. The asynchronous form runs that same download on a detached
 * thread and turns its exceptions into a failure report.
 */
#include "core/model_manager.h"

#include "core/paths.h"
#include "core/transcribe.h"

#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace quillory {

namespace {

bool holds_model_bin(const fs::path& dir) {
  std::error_code ec;
  // The error_code overloads keep a filesystem error from throwing: it ends the walk, and the
  // folder counts as holding no model.
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // The entry itself counts, even a symlink whose blob is gone.
    if (it->path().filename() == "model.bin") return true;
  }
  return false;
}

}  // namespace

bool ModelManager::is_downloaded(const std::string& model_size) {
  std::error_code ec;
  if (!fs::is_directory(paths::MODELS_DIR(), ec)) return false;
  const std::string prefix = "models--Systran--faster-whisper-" + model_size;
  for (fs::directory_iterator it(paths::MODELS_DIR(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix) && holds_model_bin(it->path())) return true;
  }
  return false;
}

// One size → repository rule and one snapshot lookup for the whole program: the engine's.
std::string ModelManager::repository(const std::string& model_size) {
  return transcribe::repository_for(model_size);
}

std::optional<fs::path> ModelManager::model_dir(const std::string& model_size) {
  return transcribe::find_model_dir(model_size, paths::MODELS_DIR());
}

// Names are compared whole, so "sub/model.bin" is refused, while "vocabulary.txt" and
// "vocabulary.json" both pass by their prefix.
bool ModelManager::is_model_file(const std::string& filename) {
  return filename == "config.json" || filename == "preprocessor_config.json" || filename == "model.bin" ||
         filename == "tokenizer.json" || filename.starts_with("vocabulary.");
}

fs::path ModelManager::download(const std::string& model_size, const FractionCallback& on_fraction,
                                const hub::DownloadOptions& options) {
  fs::create_directories(paths::MODELS_DIR());
  const std::string repo = repository(model_size);
  const fs::path snapshot = hub::snapshot_download(repo, paths::MODELS_DIR(), is_model_file, on_fraction, options);
  if (!fs::exists(snapshot / "model.bin")) throw hub::HubError("Repository " + repo + " has no model.bin");
  return snapshot;
}

void ModelManager::download_async(const std::string& model_size, ProgressCallback on_progress,
                                  DoneCallback on_done, FractionCallback on_fraction,
                                  hub::DownloadOptions options) {
  // The thread owns its copies of the arguments because it can outlive this call; the callbacks
  // run on it, not on the caller's thread.
  std::thread([model_size, on_progress = std::move(on_progress), on_done = std::move(on_done),
               on_fraction = std::move(on_fraction), options = std::move(options)] {
    std::optional<std::string> error;
    try {
      fs::create_directories(paths::MODELS_DIR());
      on_progress("Downloading " + model_size + " model…");
      download(model_size, on_fraction, options);
      on_done(true, std::nullopt);
      return;
    } catch (const std::exception& e) {
      error = e.what();
    } catch (...) {
      error = "unknown failure";
    }
    // An exception leaving a thread's function would end the process through std::terminate, so
    // this last report has its own try.
    try {
      on_done(false, error);
    } catch (...) {
      // Nobody is left to tell on a detached worker.
    }
  }).detach();
}

}  // namespace quillory
