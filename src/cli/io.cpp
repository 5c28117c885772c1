/*
 * Reads standard input in blocks of up to 64 KiB, appended to whatever the caller's string already
 * holds, and writes a result out with a flush whose outcome becomes the exit status.
 */
#include "cli/io.h"

#include <cstdio>

namespace quillory::cli {

bool read_stdin(std::string& input, const char* command) {
  char buffer[1 << 16];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0;) input.append(buffer, n);
  if (std::ferror(stdin)) {
    std::fprintf(stderr, "quillory-cli %s: could not read standard input\n", command);
    return false;
  }
  return true;
}

int write_line(std::string text) {
  if (!text.empty()) text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace quillory::cli
