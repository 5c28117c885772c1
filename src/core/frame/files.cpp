#include "core/frame/files.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace quillory::files {

std::string read_file(const fs::path& path) {
  // A directory opens as an empty stream on Linux, which would pass for an empty file.
  std::error_code ignored;
  if (fs::is_directory(path, ignored)) {
    throw std::system_error(EISDIR, std::generic_category(), "cannot read " + path.string());
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
  return buffer.str();
}

void write_file_atomically(const fs::path& path, const std::string& bytes) {
  const fs::path tmp = path.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + tmp.string());
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) {
      std::error_code ignored;
      fs::remove(tmp, ignored);
      throw std::system_error(errno, std::generic_category(), "cannot write " + tmp.string());
    }
  }
  std::error_code failed;
  fs::rename(tmp, path, failed);
  if (failed) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw std::system_error(failed, "cannot replace " + path.string());
  }
}

}  // namespace quillory::files
