/*
 * Reads and replaces whole files and checks private directories through POSIX calls. A replacement
 * fills a temporary file in the target's own directory, flushes and closes it, renames it over the
 * target and then flushes the directory; that order is what keeps a half-written file from
 * appearing under the real name. Helpers that return false or a Status leave the reason in errno,
 * so it has to be read or saved before another system call changes it.
 */
#include "core/frame/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace quillory::files {

namespace {

std::system_error os_error(int code, const std::string& what) {
  return std::system_error(code, std::generic_category(), what);
}

// Creates a new file beside `path` that nobody else has opened; a name taken is tried again.
int create_temporary(const fs::path& path, fs::perms perms, fs::path& temp) {
  for (int attempt = 0;; ++attempt) {
    temp = temporary_sibling(path);
    // O_EXCL makes the open fail with EEXIST when the name exists, even as a link, so nothing
    // already there is written to.
    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<unsigned>(perms));
    if (fd >= 0) return fd;
    // Only a taken name is tried again, with attempts 0 to 8 giving nine names in all; other
    // errors throw at once.
    if (errno != EEXIST || attempt >= 8) throw os_error(errno, "cannot write " + temp.string());
  }
}

}  // namespace

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // A write of nothing sets no errno and could repeat for ever, so it is turned into an error
    // the caller can report.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    // After a short write of 4 bytes out of 10, the next round offers the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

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

bool sync_file(int fd) {
#if defined(__APPLE__)
  // When the file system refuses F_FULLFSYNC, the plain fsync below still gets its turn.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return true;
#endif
  return ::fsync(fd) == 0;
}

fs::path temporary_sibling(const fs::path& path) {
  // One generator per thread needs no lock.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%016llx", static_cast<unsigned long long>(random()));
  std::string name(1, '.');
  name += path.filename().string();
  name += suffix;
  // Staying in the same directory matters because rename() cannot move a file between file
  // systems.
  return path.parent_path() / name;
}

void sync_directory(const fs::path& dir) {
  // A bare file name has an empty parent path, which means the current directory.
  const fs::path name = dir.empty() ? fs::path(".") : dir;
  const int fd = ::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw os_error(errno, "cannot open " + name.string());
  // Some file systems cannot flush a directory (EINVAL): their renames are as safe as they get.
  const bool synced = sync_file(fd) || errno == EINVAL;
  // Saved because close() may change errno.
  const int error = errno;
  ::close(fd);
  if (!synced) throw os_error(error, "cannot flush " + name.string());
}

void write_file_atomically(const fs::path& path, const std::string& bytes, fs::perms perms) {
  write_file_atomically(
      path,
      [&](int fd) {
        if (!write_all(fd, bytes)) throw os_error(errno, "cannot write " + path.string());
      },
      perms);
}

void write_file_atomically(const fs::path& path, const FileWriter& write, fs::perms perms) {
  fs::path temp;
  const int fd = create_temporary(path, perms, temp);
  const auto abandon = [&] { ::unlink(temp.c_str()); };
  try {
    write(fd);
    // The data must be on the disk before the rename, or a power cut could leave the real name on
    // an incomplete file.
    if (!sync_file(fd)) throw os_error(errno, "cannot write " + temp.string());
  } catch (...) {
    ::close(fd);
    abandon();
    throw;
  }
  // Some file systems report a failed write only on close, so the old file is not replaced until
  // this succeeds.
  if (::close(fd) != 0) {
    const int error = errno;
    abandon();
    throw os_error(error, "cannot write " + temp.string());
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    abandon();
    throw os_error(error, "cannot replace " + path.string());
  }
  // The rename is already done here, so an exception from this call leaves the new file in place.
  sync_directory(path.parent_path());
}

Status private_directory(const fs::path& dir) {
  const auto refused = [&](int error, const std::string& why) -> Status {
    errno = error;
    return Failure{dir.string() + why};
  };
  // A directory that already exists is no error; old or new, it goes through the same checks
  // below.
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // A umask that takes the owner's own bits would leave it unusable.
    if (::chmod(dir.c_str(), 0700) != 0) return refused(errno, std::string(": ") + std::strerror(errno));
  } else if (errno != EEXIST) {
    return refused(errno, std::string(": ") + std::strerror(errno));
  }
  struct stat st {};
  // lstat() describes a link itself, where stat() would follow it and hide it from the next check.
  if (::lstat(dir.c_str(), &st) != 0) return refused(errno, std::string(": ") + std::strerror(errno));
  if (S_ISLNK(st.st_mode)) return refused(ELOOP, " is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return refused(ENOTDIR, " is not a directory");
  if (st.st_uid != ::geteuid()) return refused(EPERM, " belongs to another user");
  // Any permission bit for group or others is refused: 0750 leaves 050 under the mask, 0700 leaves
  // nothing.
  if ((st.st_mode & 077) != 0) return refused(EPERM, " is open to other users");
  return {};
}

}  // namespace quillory::files
