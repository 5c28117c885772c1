/*
 * Handles blob files on disk: a lock to hold while one is worked on, the link that shows it in a
 * snapshot, and checks that use its file name as the expected checksum.
 */
#include "core/speech/hub_cache.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "core/frame/digest.h"
#include "core/frame/files.h"
#include "core/frame/strings.h"

namespace fs = std::filesystem;

namespace quillory::hub::cache {

FileLock::FileLock(const fs::path& path) {
  fs::create_directories(path.parent_path());
  // Close-on-exec keeps a spawned program from inheriting the descriptor and with it the lock.
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw HubError("Could not open " + path.string() + ": " + std::strerror(errno));
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd_);
      throw HubError("Could not lock " + path.string() + ": " + std::strerror(errno));
    }
  }
}
// Closing releases the lock; the lock file itself stays for the next holder.
FileLock::~FileLock() { ::close(fd_); }

void link_into_snapshot(const fs::path& blob, const fs::path& pointer) {
  fs::create_directories(pointer.parent_path());
  // Both sides are made absolute and normalised first, since lexically_relative only compares path
  // components.
  const fs::path target = fs::absolute(blob).lexically_normal().lexically_relative(
      fs::absolute(pointer.parent_path()).lexically_normal());
  // Built under a temporary name because create_symlink fails on an existing path, while rename
  // replaces it in one step.
  const fs::path tmp = files::temporary_sibling(pointer);
  std::error_code ec;
  fs::create_symlink(target, tmp, ec);
  if (ec) fs::copy_file(blob, tmp);
  fs::rename(tmp, pointer);
}

bool is_sha256_hex(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

bool is_content_name(const std::string& s) {
  return is_sha256_hex(s) || (s.size() == 40 && std::all_of(s.begin(), s.end(), [](unsigned char c) {
                                return std::isxdigit(c);
                              }));
}

bool fails_checksum(const fs::path& blob) {
  const std::string name = blob.filename().string();
  // Hex digits of either case are accepted as a name, hence the lowering. Other names return false
  // before the file is read.
  return is_sha256_hex(name) && digest::sha256_of_file(blob) != strings::lower_ascii(name);
}

}  // namespace quillory::hub::cache
