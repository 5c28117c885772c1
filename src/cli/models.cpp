// quillory-cli models: each Whisper model size, whether it is downloaded, where, and its
// size on disk.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "cli/subcommands.h"
#include "core/frame/config.h"
#include "core/frame/paths.h"
#include "core/speech/hub_download.h"
#include "core/speech/model_manager.h"

namespace fs = std::filesystem;

namespace quillory::cli {

namespace {

// Regular files only: snapshot symlinks point at blobs already counted.
uintmax_t bytes_on_disk(const fs::path& dir) {
  uintmax_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    if (it->is_regular_file(size_ec) && !it->is_symlink(size_ec)) {
      const auto n = it->file_size(size_ec);
      if (!size_ec) total += n;
    }
  }
  return total;
}

}  // namespace

int run_models(const Args& args) {
  if (!args.empty()) {
    std::fprintf(stderr, "Usage: quillory-cli models\n");
    return 2;
  }
  for (const char* size : config::MODEL_SIZES) {
    const bool downloaded = ModelManager::is_downloaded(size);
    const fs::path repo = paths::MODELS_DIR() / hub::repo_folder_name(ModelManager::repository(size));
    std::error_code ec;
    // A model.bin nothing could be checked against may be cut short: not called downloaded.
    const std::string state = !downloaded ? "not downloaded"
                              : ModelManager::is_verified(size)
                                  ? "downloaded"
                                  : std::string(
                                        "not verified (the server stated no size or checksum; "
                                        "`quillory-cli download ") +
                                        size + "` fetches it again)";
    std::printf("%s · %s", size, state.c_str());
    if (fs::exists(repo, ec)) {
      const fs::path where = ModelManager::model_dir(size).value_or(repo);
      std::printf(" · %s · %.1f MB", where.c_str(), static_cast<double>(bytes_on_disk(repo)) / 1e6);
    }
    std::printf("\n");
  }
  return 0;
}

}  // namespace quillory::cli
