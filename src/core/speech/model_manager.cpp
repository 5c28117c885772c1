/*
 * Looks up Whisper model sizes in a Hugging Face style cache folder and fills that folder from the
 * hub. Every lookup of a usable snapshot goes through find_model_dir, which turns a size into a
 * repository folder and picks one directory inside it. A download runs on the caller's thread and
 * checks the result for the files the engine reads, while the asynchronous form wraps that same
 * call in a worker and reports through callbacks. No state is kept between calls: the disk is
 * looked at afresh each time, so an answer can change as soon as a download ends.
 */
#include "core/speech/model_manager.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "core/frame/paths.h"
#include "core/frame/strings.h"
#include "core/frame/workers.h"

namespace fs = std::filesystem;

namespace quillory {

namespace {

// The walk uses the error_code forms throughout, so an unreadable folder or a failed step ends it
// with false instead of an exception. That keeps is_downloaded usable from code that doesn't
// expect a throw.
bool holds_model_bin(const fs::path& dir) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    // The entry itself counts, even a symlink whose blob is gone.
    if (it->path().filename() == "model.bin") return true;
  }
  return false;
}

}  // namespace

// A missing models folder is answered before any iteration starts. The name test is by prefix, so
// "large" is satisfied by a folder ending in "large-v3", the repository that size maps to.
bool ModelManager::is_downloaded(const std::string& model_size) {
  std::error_code ec;
  if (!fs::is_directory(paths::MODELS_DIR(), ec)) return false;
  const std::string prefix = "models--Systran--faster-whisper-" + model_size;
  for (fs::directory_iterator it(paths::MODELS_DIR(), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix) && holds_model_bin(it->path())) return true;
  }
  return false;
}

// The presence test comes first, so a size with no matching folder returns before model_dir
// validates its name. A folder whose model.bin is a dangling symlink passes is_downloaded but
// yields no model_dir, and the answer is then false.
bool ModelManager::is_verified(const std::string& model_size) {
  if (!is_downloaded(model_size)) return false;
  const auto dir = model_dir(model_size);
  return dir && !hub::is_unverified(*dir / "model.bin");
}

std::string ModelManager::repository(const std::string& model_size) {
  // The character is taken as unsigned because std::isalnum is undefined for negative values,
  // which bytes of non-ASCII text can be. Since '/' is refused, a size can't add another segment
  // to the repository name.
  if (model_size.empty() || !std::all_of(model_size.begin(), model_size.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == '-' || c == '_';
      }))
    throw std::invalid_argument("\"" + model_size + "\" is not a model size");
  return "Systran/faster-whisper-" + (model_size == "large" ? std::string("large-v3") : model_size);
}

// Goes through repository, so it throws on the same malformed sizes, and "large" and "large-v3"
// share one folder.
fs::path ModelManager::repository_dir(const std::string& model_size, const fs::path& models_dir) {
  return models_dir / hub::repo_folder_name(repository(model_size));
}

// Tries three sources in falling order of trustworthiness and returns at the first hit. A
// malformed size throws here, through repository_dir, rather than giving nullopt.
std::optional<fs::path> ModelManager::find_model_dir(const std::string& model_size,
                                                     const fs::path& models_dir) {
  const fs::path repo = repository_dir(model_size, models_dir);
  std::error_code ec;
  if (!fs::is_directory(repo, ec)) return std::nullopt;
  // is_regular_file follows symlinks, so a snapshot whose link points to a blob that is gone
  // doesn't count as complete. The lambda has its own error code so that a failed probe can't
  // disturb ec, which the loops outside use.
  const auto complete = [](const fs::path& dir) {
    std::error_code e;
    return fs::is_regular_file(dir / "model.bin", e);
  };
  if (std::ifstream ref(repo / "refs" / "main"); ref) {
    std::string commit;
    std::getline(ref, commit);
    // The ref file may end its line with whitespace, which would otherwise become part of the
    // folder name. A commit holding '/' is passed over because it would name something other than
    // a direct child of snapshots; the search then goes on below.
    commit = std::string(strings::strip(commit));
    if (!commit.empty() && commit.find('/') == std::string::npos && complete(repo / "snapshots" / commit))
      return repo / "snapshots" / commit;
  }
  std::optional<fs::path> newest;
  fs::file_time_type newest_time{};
  // When there is no snapshots folder, the error code form gives an end iterator and the loop body
  // doesn't run.
  for (const auto& entry : fs::directory_iterator(repo / "snapshots", ec)) {
    if (!complete(entry.path())) continue;
    const auto t = fs::last_write_time(entry.path(), ec);
    // The first complete snapshot is taken whatever its time; later ones replace it only when
    // strictly newer, so on equal times the one met first stays.
    if (!newest || t > newest_time) newest = entry.path(), newest_time = t;
  }
  if (newest) return newest;
  // A cache written without symlinks or by hand: any directory holding model.bin.
  for (auto it = fs::recursive_directory_iterator(repo, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == "model.bin" && complete(it->path().parent_path()))
      return it->path().parent_path();
  }
  return std::nullopt;
}

std::optional<fs::path> ModelManager::model_dir(const std::string& model_size) {
  return find_model_dir(model_size, paths::MODELS_DIR());
}

bool ModelManager::is_model_file(const std::string& filename) {
  return filename == "config.json" || filename == "preprocessor_config.json" || filename == "model.bin" ||
         filename == "tokenizer.json" || filename.starts_with("vocabulary.");
}

// model.bin is tested first, so it is the name download reports when both files are absent. Either
// vocabulary format is enough; "vocabulary.txt" stands for the pair when neither exists.
std::vector<std::string> ModelManager::missing_engine_files(const fs::path& snapshot) {
  std::vector<std::string> missing;
  std::error_code ec;
  if (!fs::is_regular_file(snapshot / "model.bin", ec)) missing.push_back("model.bin");
  if (!fs::is_regular_file(snapshot / "vocabulary.txt", ec) &&
      !fs::is_regular_file(snapshot / "vocabulary.json", ec))
    missing.push_back("vocabulary.txt");
  return missing;
}

std::string ModelManager::progress_message(const std::string& model_size) {
  return "Downloading " + model_size + " model…";
}

// Exceptions from creating the folder, from a bad size or from the hub client all become a Failure
// here, so callers have one error path to handle.
Result<ModelManager::Download> ModelManager::download(const std::string& model_size,
                                                      const FractionCallback& on_fraction,
                                                      const hub::DownloadOptions& options) {
  try {
    fs::create_directories(paths::MODELS_DIR());
    const std::string repo = repository(model_size);
    hub::DownloadOptions hub_options = options;
    // A caller's own cancel check replaces the default, so one that should also stop at shutdown
    // has to ask workers::stopping itself.
    if (!hub_options.cancelled) hub_options.cancelled = workers::stopping;
    auto snapshot =
        hub::snapshot_download(repo, paths::MODELS_DIR(), is_model_file, on_fraction, hub_options);
    // A finished transfer doesn't prove a usable model, since the filter fetches just the files
    // the repository happens to have. This catches a repository without weights or vocabulary
    // before a load is tried.
    if (const auto missing = missing_engine_files(snapshot.dir); !missing.empty())
      return Failure{"Repository " + repo + " has no " + missing.front()};
    return Download{std::move(snapshot.dir), std::move(snapshot.repaired), std::move(snapshot.unverified)};
  } catch (const std::exception& e) {
    return Failure{e.what()};
  }
}

Status ModelManager::fetch_missing(const std::string& model_size, const FractionCallback& on_fraction,
                                   const hub::DownloadOptions& options) {
  try {
    // The lookup is inside a try because a malformed size throws; that ends the call with a
    // Failure before any transfer is attempted.
    const auto dir = find_model_dir(model_size, paths::MODELS_DIR());
    if (dir && missing_engine_files(*dir).empty()) return {};
  } catch (const std::exception& e) {
    return Failure{e.what()};
  }
  const auto fetched = download(model_size, on_fraction, options);
  if (!fetched) return Failure{fetched.error()};
  return {};
}

void ModelManager::download_async(const std::string& model_size, ProgressCallback on_progress,
                                  DoneCallback on_done, FractionCallback on_fraction,
                                  hub::DownloadOptions options) {
  // Everything is captured by value or moved in, because the worker can outlive the caller's
  // arguments.
  workers::start([model_size, on_progress = std::move(on_progress), on_done = std::move(on_done),
                  on_fraction = std::move(on_fraction), options = std::move(options)] {
    Status outcome;
    try {
      // Creating the folder before the message means a failure here reaches on_done without a
      // download having been announced. An exception from on_progress is caught too and skips the
      // download.
      fs::create_directories(paths::MODELS_DIR());
      on_progress(progress_message(model_size));
      const auto fetched = download(model_size, on_fraction, options);
      if (!fetched) outcome = Failure{fetched.error()};
    } catch (const std::exception& e) {
      outcome = Failure{e.what()};
    }
    // on_done has its own try, apart from the one above, so an exception it throws can't lead to a
    // second call with a failure.
    try {
      on_done(outcome.ok(), outcome.ok() ? std::nullopt : std::optional<std::string>(outcome.error()));
    } catch (...) {
      // Nobody is left to tell on a detached worker.
    }
  });
}

}  // namespace quillory
