#include "core/speech/hub_cache.h"

#include "core/frame/digest.h"
#include "core/frame/strings.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <random>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace quillory::hub::cache {

FileLock::FileLock(const fs::path& path) {
  fs::create_directories(path.parent_path());
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) throw HubError("Could not open " + path.string() + ": " + std::strerror(errno));
  while (::flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(fd_);
      throw HubError("Could not lock " + path.string() + ": " + std::strerror(errno));
    }
  }
}
FileLock::~FileLock() { ::close(fd_); }

namespace {

// A sibling name no other writer picks, for write-then-rename.
fs::path temporary_sibling(const fs::path& path) {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(random()));
  return path.string() + suffix;
}

}  // namespace

void write_file_atomically(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  const fs::path tmp = temporary_sibling(path);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out.flush()) throw HubError("Could not write " + tmp.string());
  }
  fs::rename(tmp, path);
}

void link_into_snapshot(const fs::path& blob, const fs::path& pointer) {
  fs::create_directories(pointer.parent_path());
  const fs::path target = fs::absolute(blob).lexically_normal().lexically_relative(
      fs::absolute(pointer.parent_path()).lexically_normal());
  const fs::path tmp = temporary_sibling(pointer);
  std::error_code ec;
  fs::create_symlink(target, tmp, ec);
  if (ec) fs::copy_file(blob, tmp);
  fs::rename(tmp, pointer);
}

bool is_sha256_hex(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

bool fails_checksum(const fs::path& blob) {
  const std::string name = blob.filename().string();
  return is_sha256_hex(name) && digest::sha256_of_file(blob) != strings::lower_ascii(name);
}

}  // namespace quillory::hub::cache
