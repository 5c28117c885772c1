// quillory-cli download SIZE: fetch a Whisper model into the model cache. The progress goes
// to standard error (a bar on a terminal, one line per tenth otherwise); the model's
// directory, the result, to standard output.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "cli/subcommands.h"
#include "core/frame/config.h"
#include "core/speech/model_manager.h"

namespace quillory::cli {

int run_download(const Args& args) {
  const auto& sizes = config::MODEL_SIZES;
  if (args.size() != 1 || std::find(sizes.begin(), sizes.end(), std::string_view(args[0])) == sizes.end()) {
    std::fprintf(stderr, "Usage: quillory-cli download SIZE — one of tiny, base, small, medium, large\n");
    return 2;
  }
  const std::string& size = args[0];
  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  int shown = -1;  // last percentage (terminal) or tenth (plain lines) printed

  // On this thread: nothing is left running when the command returns.
  std::fprintf(stderr, "%s\n", ModelManager::progress_message(size).c_str());
  const auto fetched = ModelManager::download(size, [&](double fraction) {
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

  if (!fetched) {
    if (terminal && shown >= 0 && shown < 100) std::fprintf(stderr, "\n");
    std::fprintf(stderr, "Download failed: %s\n", fetched.error().c_str());
    return 1;
  }
  for (const auto& file : fetched->repaired) {
    std::fprintf(stderr,
                 "Repaired %s: the cached copy did not match the hub's checksum and was downloaded again\n",
                 file.c_str());
  }
  for (const auto& file : fetched->unverified) {
    std::fprintf(stderr,
                 "Could not check %s: the server stated no size or checksum for it, so it may be cut short; "
                 "running this again fetches it anew\n",
                 file.c_str());
  }
  std::printf("%s\n", fetched->snapshot.c_str());
  return 0;
}

}  // namespace quillory::cli
