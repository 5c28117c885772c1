#include "core/frame/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <system_error>

#include "core/frame/paths.h"

namespace quillory::single_instance {

namespace detail {
int lock_handle = -1;
}

bool acquire() {
  try {
    paths::ensure_dirs();
    const auto lock_path = paths::SUPPORT_DIR() / "app.lock";
    // Opened for writing like any log file would be: created when missing, emptied.
    const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return false;
    }
    detail::lock_handle = fd;
    return true;
  } catch (const std::system_error&) {
    return false;  // an OS error (directories cannot be created) counts as a refusal
  } catch (...) {
    return true;
  }
}

}  // namespace quillory::single_instance
