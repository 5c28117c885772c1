// quillory-cli download SIZE: fetch a Whisper model into the model cache. The progress goes
// to standard error (a bar on a terminal, one line per tenth otherwise); the model's
// directory, the result, to standard output.

#include "cli/subcommands.h"
#include "core/frame/config.h"
#include "core/speech/model_manager.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <mutex>
#include <string_view>
#include <unistd.h>

namespace quillory::cli {

int run_download(const Args& args) {
  const auto& sizes = config::MODEL_SIZES;
  if (args.size() != 1 || std::find(sizes.begin(), sizes.end(), std::string_view(args[0])) == sizes.end()) {
    std::fprintf(stderr, "Usage: quillory-cli download SIZE — one of tiny, base, small, medium, large\n");
    return 2;
  }
  const std::string& size = args[0];
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  std::mutex out;
  int shown = -1;  // last percentage (terminal) or tenth (plain lines) printed
  std::promise<std::optional<std::string>> outcome;

  ModelManager::download_async(
      size,
      [&](const std::string& message) {
        const std::lock_guard lock(out);
        std::fprintf(stderr, "%s\n", message.c_str());
      },
      [&](bool ok, const std::optional<std::string>& error) {
        outcome.set_value(ok ? std::nullopt : std::optional<std::string>(error.value_or("unknown failure")));
      },
      [&](double fraction) {
        const std::lock_guard lock(out);
        const int percent = static_cast<int>(fraction * 100);
        if (terminal) {
          if (percent == shown) return;
          constexpr int width = 30;
          const int filled = percent * width / 100;
          std::fprintf(stderr, "\r[%s%s] %3d%%", std::string(filled, '#').c_str(),
                       std::string(width - filled, '-').c_str(), percent);
          if (percent == 100) std::fprintf(stderr, "\n");
        } else {
          if (percent / 10 == shown) return;
          std::fprintf(stderr, "%d%%\n", percent / 10 * 10);
        }
        shown = terminal ? percent : percent / 10;
      });

  const std::optional<std::string> error = outcome.get_future().get();
  const std::lock_guard lock(out);
  if (error) {
    if (terminal && shown >= 0 && shown < 100) std::fprintf(stderr, "\n");
    std::fprintf(stderr, "Download failed: %s\n", error->c_str());
    return 1;
  }
  const auto dir = ModelManager::model_dir(size);
  std::printf("%s\n", dir ? dir->c_str() : "");
  return 0;
}

}  // namespace quillory::cli
