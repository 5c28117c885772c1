/*
 * Formats diagnostic lines and writes each with a single call to write_all, log to the debug file
 * and say to a descriptor that redirect_say can change.
 */
#include "core/frame/log.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "core/frame/files.h"
#include "core/frame/paths.h"

namespace quillory {

namespace detail {

std::string log_line(const std::tm& local, long microseconds, std::string_view message) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "[%02d:%02d:%02d.%03ld] ", local.tm_hour, local.tm_min, local.tm_sec,
                microseconds / 1000);
  std::string line = stamp;
  line.append(message);
  line.push_back('\n');
  return line;
}

}  // namespace detail

void log(std::string_view message) {
  try {
    timeval now{};
    gettimeofday(&now, nullptr);
    std::tm local{};
    localtime_r(&now.tv_sec, &local);
    const std::string line = detail::log_line(local, now.tv_usec, message);

    // Inside the try because it throws when a directory cannot be made.
    paths::ensure_dirs();
    const int fd = ::open(paths::LOG_PATH().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    files::write_all(fd, line);
    ::close(fd);
  } catch (...) {
    // The debug log never fails towards its caller.
  }
}

std::string tagged(std::string_view tag, std::string_view message) {
  std::string line = "[";
  line.append(tag).append("] ").append(message);
  return line;
}

namespace {
// Atomic, so redirect_say may run while another thread is in say.
std::atomic<int> say_fd{STDOUT_FILENO};
}

void redirect_say(int fd) { say_fd = fd; }

void say(std::string_view tag, std::string_view message) {
  const std::string line = tagged(tag, message) + "\n";
  // Text still buffered in stdout goes out first; the write below bypasses that buffer and would
  // overtake it.
  std::fflush(stdout);
  files::write_all(say_fd, line);
}

}  // namespace quillory
