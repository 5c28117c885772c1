#include "core/history/audio_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "core/frame/files.h"

namespace fs = std::filesystem;

namespace quillory::history::detail {

namespace {

bool copy_contents(int from, int to) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t r = ::read(from, buffer, sizeof buffer);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) return true;
    if (!files::write_all(to, std::string_view(buffer, static_cast<size_t>(r)))) return false;
  }
}

// Tries "{stem}{suffix}", "{stem}_2{suffix}", … with `attempt` (0 or an errno) until one is
// not taken. Empty with `error` set when an attempt fails for another reason.
fs::path claim(const fs::path& dir, const std::string& stem, const std::string& suffix,
               const std::function<int(const fs::path&)>& attempt, int& error) {
  for (int n = 1;; ++n) {
    const fs::path path = dir / (n == 1 ? stem + suffix : stem + "_" + std::to_string(n) + suffix);
    error = attempt(path);
    if (error == 0) return path;
    if (error != EEXIST) return {};
  }
}

// Renames without replacing: a hard link, then the old name goes. File systems without hard
// links get a plain rename once the name is seen to be free.
int move_no_replace(const fs::path& from, const fs::path& to) {
  if (::link(from.c_str(), to.c_str()) == 0) {
    ::unlink(from.c_str());
    return 0;
  }
  const int error = errno;
  if (error != EPERM && error != ENOTSUP && error != EOPNOTSUPP && error != EMLINK) return error;
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool is_regular_file(const fs::path& path, int& error) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    error = errno;
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    error = EINVAL;
    return false;
  }
  return true;
}

// A new name in `dir` for the regular file `source`, made by `make` (0 or an errno), with
// the file and the directory flushed.
fs::path new_name(const fs::path& source, const fs::path& dir, const std::string& stem,
                  const std::string& suffix, const std::function<int(const fs::path&, const fs::path&)>& make,
                  int& error) {
  if (!is_regular_file(source, error)) return {};
  fs::path target = claim(
      dir, stem, suffix, [&](const fs::path& path) { return make(source, path); }, error);
  if (target.empty()) return {};
  // The bytes may not be on disk yet (the recorder does not flush them); a full disk can
  // refuse this, and the name is worth keeping anyway.
  if (const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    (void)files::sync_file(fd);
    ::close(fd);
  }
  sync_dir(dir);
  return target;
}

}  // namespace

fs::path copy_into(const fs::path& source, const fs::path& dir, const std::string& stem,
                   const std::string& suffix, int& error) {
  const int from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) {
    error = errno;
    return {};
  }
  struct stat st {};
  fs::path target;
  int to = -1;
  bool ok = fstat(from, &st) == 0 && S_ISREG(st.st_mode);
  if (!ok) error = EINVAL;
  if (ok) {
    target = claim(
        dir, stem, suffix,
        [&](const fs::path& path) {
          to = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
          return to >= 0 ? 0 : errno;
        },
        error);
    ok = !target.empty();
  }
  const auto step = [&](bool done) {
    if (!done && ok) error = errno;
    ok = ok && done;
  };
  if (ok) step(copy_contents(from, to));
  if (ok) step(fchmod(to, st.st_mode & 07777) == 0);
  if (ok) {
#ifdef __APPLE__
    const timespec times[2] = {st.st_atimespec, st.st_mtimespec};
#else
    const timespec times[2] = {st.st_atim, st.st_mtim};
#endif
    step(futimens(to, times) == 0);
  }
  if (ok) step(files::sync_file(to));
  if (to >= 0) step(::close(to) == 0);
  ::close(from);
  if (!ok) {
    if (!target.empty()) ::unlink(target.c_str());
    return {};
  }
  // The new name must be durable too, not only the bytes behind it.
  sync_dir(dir);
  return target;
}

fs::path link_into(const fs::path& source, const fs::path& dir, const std::string& stem,
                   const std::string& suffix, int& error) {
  return new_name(
      source, dir, stem, suffix,
      [](const fs::path& from, const fs::path& to) {
        return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
      },
      error);
}

fs::path move_into(const fs::path& source, const fs::path& dir, const std::string& stem,
                   const std::string& suffix, int& error) {
  fs::path target = new_name(source, dir, stem, suffix, move_no_replace, error);
  if (!target.empty()) sync_dir(source.parent_path());
  return target;
}

void sync_dir(const fs::path& dir) {
  if (const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    (void)files::sync_file(fd);
    ::close(fd);
  }
}

}  // namespace quillory::history::detail
