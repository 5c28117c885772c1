/*
 * Wraps descriptor, socket, thread and program-path calls so that callers get the same result on
 * either platform. On Linux the flags are asked for in the call that makes the descriptor;
 * elsewhere they are set one by one afterwards, and a descriptor that cannot get them all is
 * closed and reported as a failure. SIGPIPE is held off per send on Linux and per socket
 * elsewhere, so send_some relies on a socket from stream_socket or accept_connection.
 */
#include "core/frame/portable.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace fs = std::filesystem;

namespace quillory::portable {

namespace {

// Where the one-step forms are missing: set afterwards. Another thread's fork can come
// between the two; its child then holds the descriptor until its exec.
[[maybe_unused]] bool set_cloexec(int fd) { return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0; }

// Closing may change errno, while callers report the error that made them give up.
[[maybe_unused]] void close_keeping_errno(int fd) {
  const int error = errno;
  ::close(fd);
  errno = error;
}

}  // namespace

bool cloexec_pipe(int fds[2]) {
#if defined(__linux__)
  return ::pipe2(fds, O_CLOEXEC) == 0;
#else
  if (::pipe(fds) != 0) return false;
  if (set_cloexec(fds[0]) && set_cloexec(fds[1])) return true;
  close_keeping_errno(fds[0]);
  close_keeping_errno(fds[1]);
  return false;
#endif
}

int stream_socket(int domain) {
#if defined(__linux__)
  return ::socket(domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
#else
  const int fd = ::socket(domain, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int on = 1;
  if (!set_cloexec(fd) || ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) {
    close_keeping_errno(fd);
    return -1;
  }
  return fd;
#endif
}

int accept_connection(int listen_fd) {
#if defined(__linux__)
  return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
#else
  const int fd = ::accept(listen_fd, nullptr, nullptr);
  if (fd < 0) return -1;
  int on = 1;
  // The present flags are read and O_NONBLOCK added to them, since F_SETFL replaces the whole set.
  if (!set_cloexec(fd) || ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) {
    close_keeping_errno(fd);
    return -1;
  }
  return fd;
#endif
}

ssize_t send_some(int fd, const char* data, std::size_t size) {
#if defined(__linux__)
  return ::send(fd, data, size, MSG_NOSIGNAL);
#else
  return ::send(fd, data, size, 0);  // the socket was made with SO_NOSIGPIPE
#endif
}

std::optional<unsigned> peer_uid(int fd) {
#if defined(__linux__)
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return std::nullopt;
  return static_cast<unsigned>(credentials.uid);
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return std::nullopt;
  return static_cast<unsigned>(uid);
#endif
}

void name_this_thread(const char* name) {
  const std::string kept = std::string(name).substr(0, 15);  // Linux refuses longer names
#if defined(__linux__)
  ::pthread_setname_np(::pthread_self(), kept.c_str());
#elif defined(__APPLE__)
  ::pthread_setname_np(kept.c_str());
#endif
}

fs::path executable_path() {
  std::error_code ec;
#if defined(__linux__)
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
#elif defined(__APPLE__)
  // With a size of 0 the first call only fails and stores the size needed; the second one fills
  // the buffer.
  std::uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (::_NSGetExecutablePath(buffer.data(), &size) != 0) return {};
  // The buffer has room for the terminating zero, so the string is cut there before it serves as a
  // path.
  buffer.resize(buffer.find('\0') == std::string::npos ? buffer.size() : buffer.find('\0'));
  const fs::path exe = fs::canonical(buffer, ec);  // the file itself, not a link to it
  return ec ? fs::path() : exe;
#else
  return {};
#endif
}

}  // namespace quillory::portable
