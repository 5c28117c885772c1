#include "core/frame/remote_control.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/frame/log.h"

namespace fs = std::filesystem;

namespace quillory::remote_control {

namespace {

constexpr int IO_WAIT_MS = 2000;  // a peer gets this long to send its line, and the client to hear back
constexpr size_t MAX_LINE = 1024;

void remote_log(const std::string& message) { log(tagged("Remote", message)); }

std::string os_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A private directory: ours, not a link, and closed to everyone else.
Status private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Failure{os_error(dir.c_str())};
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Failure{os_error(dir.c_str())};
  if (!S_ISDIR(st.st_mode)) return Failure{dir.string() + " is not a directory"};
  if (st.st_uid != ::getuid()) return Failure{dir.string() + " belongs to another user"};
  if ((st.st_mode & 077) != 0) return Failure{dir.string() + " is open to other users"};
  return {};
}

bool fill_address(const fs::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// The user id of the process at the other end, or none.
std::optional<unsigned> peer_uid(int fd) {
#if defined(SO_PEERCRED)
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

// Reads up to a line feed; false on time-out, end or error.
bool read_line(int fd, std::string& line) {
  line.clear();
  while (line.size() < MAX_LINE) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, IO_WAIT_MS) <= 0) return false;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
  return false;
}

void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::optional<Verb> parse_verb(std::string_view text) {
  for (Verb v : {Verb::Start, Verb::Stop, Verb::Toggle, Verb::Cancel, Verb::Show})
    if (text == verb_name(v)) return v;
  return std::nullopt;
}

const char* verb_name(Verb verb) {
  switch (verb) {
    case Verb::Start:
      return "start";
    case Verb::Stop:
      return "stop";
    case Verb::Toggle:
      return "toggle";
    case Verb::Cancel:
      return "cancel";
    case Verb::Show:
      return "show";
  }
  return "";
}

Result<fs::path> socket_path() {
  fs::path dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) {
    dir = fs::path(runtime) / "quillory";
  } else {
    dir = fs::path("/tmp") / ("quillory-" + std::to_string(::getuid()));
  }
  if (const Status made = private_dir(dir); !made) return Failure{made.error()};
  return dir / "control.sock";
}

struct Server::State {
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  fs::path path;
  Handler handler;
  std::atomic<bool> stopping{false};

  ~State() {
    for (int fd : {listen_fd, wake[0], wake[1]})
      if (fd >= 0) ::close(fd);
  }

  void serve_one(int fd) {
    const auto uid = peer_uid(fd);
    if (!uid || !peer_allowed(*uid, ::getuid())) {
      remote_log("refused a connection from user " + (uid ? std::to_string(*uid) : std::string("unknown")));
      write_all(fd, "error: refused: not the same user\n");
      return;
    }
    std::string line;
    if (!read_line(fd, line)) return;
    constexpr std::string_view PREFIX = "dictate ";
    const std::optional<Verb> verb =
        line.starts_with(PREFIX) ? parse_verb(std::string_view(line).substr(PREFIX.size())) : std::nullopt;
    if (!verb) {
      write_all(fd, "error: unknown command \"" + line.substr(0, 64) + "\" (dictate " + VERBS + ")\n");
      return;
    }
    std::string error;
    try {
      error = handler(*verb);
    } catch (const std::exception& e) {
      error = e.what();
    }
    write_all(fd, error.empty() ? "ok\n" : "error: " + error + "\n");
  }

  void run() {
    while (!stopping) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0 || stopping) break;
      if (!(fds[0].revents & POLLIN)) continue;
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      serve_one(fd);
      ::close(fd);
    }
  }
};

Server::Server() = default;
Server::~Server() { stop(); }

bool Server::serving() const { return state_ != nullptr; }

Status Server::start(const fs::path& path, Handler handler) {
  stop();
  auto s = std::make_shared<State>();
  sockaddr_un address{};
  if (!fill_address(path, address)) return Failure{"socket path too long: " + path.string()};
  s->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s->listen_fd < 0) return Failure{os_error("socket")};
  // Only a socket is replaced; anything else in its place is left and reported.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  // Created closed, then opened to this user alone: no moment where others may connect.
  const mode_t old_mask = ::umask(0177);
  const int bound = ::bind(s->listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::umask(old_mask);
  if (bound != 0) return Failure{os_error(path.c_str())};
  if (::listen(s->listen_fd, 8) != 0) return Failure{os_error("listen")};
  if (::pipe2(s->wake, O_CLOEXEC) != 0) return Failure{os_error("pipe")};
  s->path = path;
  s->handler = std::move(handler);
  thread_.start([s] {
    pthread_setname_np(pthread_self(), "quillory-remote");
    s->run();
  });
  state_ = std::move(s);
  remote_log("listening on " + path.string());
  return {};
}

void Server::stop() {
  if (!state_) return;
  const std::shared_ptr<State> s = std::move(state_);
  // A handler only posts to the UI thread or asks the desktop for a window name (bounded by
  // its tool's time-out), so the wait is short.
  thread_.stop([&s] {
    s->stopping = true;
    const char one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(s->wake[1], &one, 1);
  });
  ::unlink(s->path.c_str());
}

Answer send(const fs::path& path, Verb verb) {
  sockaddr_un address{};
  if (!fill_address(path, address)) return {false, "socket path too long: " + path.string()};
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {false, os_error("socket")};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return {error == ENOENT || error == ECONNREFUSED, os_error(path.c_str())};
  }
  write_all(fd, std::string("dictate ") + verb_name(verb) + "\n");
  std::string reply;
  const bool answered = read_line(fd, reply);
  ::close(fd);
  if (!answered) return {false, "Quillory did not answer"};
  if (reply == "ok") return {};
  constexpr std::string_view ERROR = "error: ";
  return {false, reply.starts_with(ERROR) ? reply.substr(ERROR.size()) : reply};
}

}  // namespace quillory::remote_control
