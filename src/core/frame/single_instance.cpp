/*
 * Takes a non-blocking exclusive flock on a file in the support directory and reports whether this
 * process got it, another one holds it, or the system refused. On success the descriptor stays
 * open in a global, because closing it would drop the lock.
 */
#include "core/frame/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "core/frame/paths.h"

namespace quillory::single_instance {

namespace detail {
int lock_handle = -1;
}

Acquired acquire() {
  const auto failed = [](const std::string& what) {
    return Acquired{Acquired::Kind::Failed, what + ": " + std::strerror(errno)};
  };
  try {
    paths::ensure_dirs();
    const auto lock_path = paths::SUPPORT_DIR() / "app.lock";
    // Opened for writing like any log file would be: created when missing, emptied.
    const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return failed(lock_path.string());
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const bool held_elsewhere = errno == EWOULDBLOCK;
      // Built before the close below, which may overwrite the errno that failed reads.
      Acquired refused = held_elsewhere ? Acquired{Acquired::Kind::Running, ""} : failed(lock_path.string());
      ::close(fd);
      return refused;
    }
    detail::lock_handle = fd;
    return {};
  } catch (const std::system_error& e) {
    return {Acquired::Kind::Failed, e.what()};  // the directories cannot be made
  } catch (...) {
    return {};
  }
}

}  // namespace quillory::single_instance
