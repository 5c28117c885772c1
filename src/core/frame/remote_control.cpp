/*
 * Takes one-line commands from processes of the same user over a Unix socket and sends back one
 * line of answer. One thread polls the listening socket, a wake pipe and the connected peers,
 * gathering each peer's bytes until a line feed. A complete command goes to a worker, which runs
 * the handler and waits for its answer, so a slow handler does not hold up the polling. Stopping
 * sets a flag and writes to the pipe to end the thread. The client's side is send, which connects,
 * writes one command and waits for the reply.
 */
#include "core/frame/remote_control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "core/frame/files.h"
#include "core/frame/log.h"
#include "core/frame/portable.h"
#include "core/frame/strings.h"
#include "core/frame/workers.h"

namespace fs = std::filesystem;

namespace quillory::remote_control {

namespace {

constexpr size_t MAX_LINE = 1024;
// Peers being read at once.
constexpr size_t MAX_PEERS = 256;
// Verbs being handled at once.
constexpr int MAX_HANDLING = 8;

using Clock = std::chrono::steady_clock;

void remote_log(const std::string& message) { log(tagged("Remote", message)); }

// Reads errno, so it has to be called before anything else can change it.
std::string os_error(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool fill_address(const fs::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  // The path must leave room for its terminating zero; one that just fills sun_path is refused
  // rather than cut, as a cut path would name another file.
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

// Reads up to a line feed, within `wait_ms` in all; false on time-out, end or error.
bool read_line(int fd, std::string& line, int wait_ms) {
  line.clear();
  // One deadline for the whole line: each round polls only for the time left, so a sender of
  // single bytes cannot stretch the wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  while (line.size() < MAX_LINE) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char buffer[256];
    // Peeks first, to find the line feed without consuming what follows it. The second recv then
    // takes exactly the bytes wanted, which are already waiting, so a different count is treated
    // as an error.
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_PEEK);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // Up to the line feed only: what follows is not this line's.
    const char* end = static_cast<const char*>(std::memchr(buffer, '\n', static_cast<size_t>(n)));
    const size_t take = end ? static_cast<size_t>(end - buffer) + 1 : static_cast<size_t>(n);
    if (::recv(fd, buffer, take, 0) != static_cast<ssize_t>(take)) return false;
    line.append(buffer, end ? take - 1 : take);
    if (end) return true;
  }
  return false;
}

// Continues after a partial send or an interrupted one. Any other failure ends it silently, a full
// buffer on a non-blocking socket included; callers learn nothing of it.
void write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = portable::send_some(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

// Knows only the verbs that stand alone after "dictate ". Language needs an argument and PasteLast
// takes no prefix, so parse_command deals with both itself.
std::optional<Verb> parse_verb(std::string_view text) {
  for (Verb v : {Verb::Start, Verb::Stop, Verb::Toggle, Verb::Cancel, Verb::Show})
    if (text == verb_name(v)) return v;
  return std::nullopt;
}

// The inverse of parse_command: Toggle gives "dictate toggle", Language with "en" gives "dictate
// language en", and PasteLast gives just "paste-last".
std::string command_line(const Command& command) {
  if (command.verb == Verb::PasteLast) return verb_name(command.verb);
  std::string line = std::string("dictate ") + verb_name(command.verb);
  if (command.verb == Verb::Language) line += " " + command.argument;
  return line;
}

std::optional<Command> parse_command(std::string_view line) {
  if (line == verb_name(Verb::PasteLast)) return Command(Verb::PasteLast);
  constexpr std::string_view PREFIX = "dictate ", LANGUAGE = "language ";
  if (!line.starts_with(PREFIX)) return std::nullopt;
  line.remove_prefix(PREFIX.size());
  // The prefix ends in a space, so a bare "dictate language" falls through to parse_verb, which
  // does not know it, and is refused.
  if (line.starts_with(LANGUAGE)) {
    const std::string argument = strings::lower_ascii(strings::strip(line.substr(LANGUAGE.size())));
    // Tested after stripping, so an argument of blanks alone counts as missing.
    if (argument.empty() || argument.size() > 32) return std::nullopt;
    return Command(Verb::Language, argument);
  }
  if (const auto verb = parse_verb(line)) return Command(*verb);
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
    case Verb::Language:
      return "language";
    case Verb::PasteLast:
      return "paste-last";
  }
  return "";
}

// Words the answer from the activity seen before and after the verb was carried out. A toggle that
// goes from Listening to Transcribing gives "ok: transcribing"; one that finds Transcribing and
// leaves it so gives "busy: transcribing".
std::string answer_for(Verb verb, Activity before, Activity after) {
  if (before == Activity::Transcribing && after == Activity::Transcribing &&
      (verb == Verb::Start || verb == Verb::Toggle))
    return "busy: transcribing";
  switch (verb) {
    case Verb::Start:
    case Verb::Toggle:
      if (after == Activity::Listening)
        return before == Activity::Listening ? "ok: already listening" : "ok: listening";
      // Here nothing is listening any more: if it was before, the verb ended it; if not, a start
      // was wanted and did not take effect.
      if (before == Activity::Listening)
        return after == Activity::Transcribing ? "ok: transcribing" : "ok: stopped";
      return "error: the microphone did not open";
    case Verb::Stop:
      if (before != Activity::Listening) return "ok: not listening";
      return after == Activity::Transcribing ? "ok: transcribing" : "ok: stopped";
    case Verb::Cancel:
      return before == Activity::Listening ? "ok: cancelled" : "ok: not listening";
    case Verb::Show:
      return "ok: shown";
    case Verb::Language:
    case Verb::PasteLast:
      break;  // answered by their handler
  }
  return "error: unknown command";
}

std::string no_model_answer(const std::string& why) { return "not ready: no model — " + why; }

Result<fs::path> socket_path() {
  fs::path dir;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime) {
    dir = fs::path(runtime) / "quillory";
  } else {
    // The user id in the name keeps users apart in the shared /tmp.
    dir = fs::path("/tmp") / ("quillory-" + std::to_string(::getuid()));
  }
  if (const Status made = files::private_directory(dir); !made) return Failure{made.error()};
  return dir / "control.sock";
}

// Owned jointly by the Server, its thread and each handling worker, so the descriptors close only
// when the last of them lets go. The mutex guards handling and the answers given; path and handler
// are set before the thread starts and not changed afterwards.
struct Server::State : std::enable_shared_from_this<Server::State> {
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  fs::path path;
  Handler handler;
  std::atomic<bool> stopping{false};
  // Answers awaited by handling workers; `stopping` wakes them too.
  std::mutex mutex;
  std::condition_variable answered;
  int handling = 0;

  struct Peer {
    int fd;
    // Set once on accepting and not extended by later bytes.
    Clock::time_point deadline;
    std::string line;
  };
  std::vector<Peer> peers;  // the server thread's own

  ~State() {
    for (int fd : {listen_fd, wake[0], wake[1]})
      if (fd >= 0) ::close(fd);
  }

  static void answer(int fd, const std::string& text) { write_all(fd, text + "\n"); }

  // Accepts one peer; false when accept failed for want of resources (the caller pauses).
  bool accept_one() {
    const int fd = portable::accept_connection(listen_fd);
    // These errors mean that no connection is waiting, the call was interrupted or the peer has
    // already left, so the loop simply polls again. Others make the caller pause.
    if (fd < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED;
    const auto uid = portable::peer_uid(fd);
    // A peer whose user cannot be learnt is refused like a stranger.
    if (!uid || !peer_allowed(*uid, ::getuid())) {
      remote_log("refused a connection from user " + (uid ? std::to_string(*uid) : std::string("unknown")));
      answer(fd, "error: refused: not the same user");
      ::close(fd);
    } else {
      // Full: the peer that has waited longest goes, so a flood of idle connections never
      // shuts out one that sends its line at once.
      if (peers.size() >= MAX_PEERS) {
        ::close(peers.front().fd);
        // Peers are added at the end, so the first is the oldest.
        peers.erase(peers.begin());
      }
      peers.push_back({fd, Clock::now() + std::chrono::milliseconds(LINE_WAIT_MS), {}});
    }
    return true;
  }

  // Reads what a peer sent; true when the peer is done with (answered or dropped).
  bool read_peer(Peer& peer) {
    char buffer[256];
    const ssize_t n = ::recv(peer.fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    // The peer closed or failed before its line feed, so there is no command to answer.
    if (n <= 0) return true;
    peer.line.append(buffer, static_cast<size_t>(n));
    const size_t end = peer.line.find('\n');
    // Checked after appending: 1024 bytes without a line feed are still kept, and a further 256
    // make 1280 and drop the peer.
    if (end == std::string::npos) return peer.line.size() > MAX_LINE;
    peer.line.resize(end);
    take_line(peer.fd, peer.line);
    return true;
  }

  // Runs on the server thread, so it only parses, reserves a place and hands over; the handler
  // itself runs on a worker. Each failure after the place is reserved must give it back.
  void take_line(int fd, const std::string& line) {
    const std::optional<Command> verb = parse_command(line);
    if (!verb) {
      answer(fd,
             "error: unknown command \"" + line.substr(0, 64) + "\" (dictate " + VERBS + ", or paste-last)");
      return;
    }
    {
      std::lock_guard lock(mutex);
      if (handling >= MAX_HANDLING) {
        answer(fd, "busy: too many commands at once");
        return;
      }
      ++handling;
    }
    // The loop closes the peer's own descriptor as soon as read_peer returns true; the duplicate
    // keeps the connection open for the answer.
    const int own = ::dup(fd);  // the worker's, closed by it
    if (own < 0) {
      answer(fd, "error: " + os_error("dup"));
      std::lock_guard lock(mutex);
      --handling;
      return;
    }
    workers::start([self = shared_from_this(), own, verb = *verb] { self->handle(own, verb); });
  }

  // A worker: the handler, then its answer (or the reason there is none) to the peer.
  void handle(int fd, const Command& verb) {
    // Shared with the callback, because the handler may keep that and call it after this function
    // has timed out and returned.
    auto given = std::make_shared<std::optional<std::string>>();
    std::string text;
    try {
      handler(verb, [self = shared_from_this(), given](const std::string& answer) {
        {
          std::lock_guard lock(self->mutex);
          // The first answer counts; later ones are ignored.
          if (!*given) *given = answer;
        }
        self->answered.notify_all();
      });
    } catch (const std::exception& e) {
      std::lock_guard lock(mutex);
      if (!*given) *given = std::string("error: ") + e.what();
    }
    {
      std::unique_lock lock(mutex);
      // The predicate is checked before waiting, so an answer given during the handler call, or an
      // exception stored above, passes straight through.
      answered.wait_for(lock, std::chrono::milliseconds(ANSWER_WAIT_MS),
                        [&] { return given->has_value() || stopping; });
      // An answer that did arrive is sent even while stopping.
      text = given->value_or(stopping ? "error: Quillory is quitting"
                                      : "error: Quillory did not answer in time");
      --handling;
    }
    answer(fd, text);
    ::close(fd);
  }

  void run() {
    auto pause = std::chrono::milliseconds(0);  // after accept failed: not accepting until then
    Clock::time_point paused_until{};
    while (!stopping) {
      const auto now = Clock::now();
      // Peers whose time ran out go without an answer: nothing is done for half a line.
      std::erase_if(peers, [&](const Peer& p) {
        if (p.deadline > now) return false;
        ::close(p.fd);
        return true;
      });
      const bool accepting = now >= paused_until;
      // Slot 0 is the wake pipe, slot 1 the listener, and peer i sits at i + 2. During a pause the
      // listener's slot holds -1, which poll skips, while the peers are still served.
      std::vector<pollfd> fds = {{wake[0], POLLIN, 0}, {accepting ? listen_fd : -1, POLLIN, 0}};
      // The earliest moment at which something is due: the end of a pause or a peer's deadline.
      // With neither, poll waits without limit.
      auto next = accepting ? Clock::time_point::max() : paused_until;
      for (const Peer& p : peers) {
        fds.push_back({p.fd, POLLIN, 0});
        next = std::min(next, p.deadline);
      }
      // The cast cuts fractions, so 1 is added to wake just after the moment due: 20.7 ms left
      // gives 21. Without it the loop would spin through the last fraction with a timeout of 0.
      const int timeout =
          next == Clock::time_point::max()
              ? -1
              : static_cast<int>(std::max<long long>(
                    1, std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1));
      if (::poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0 || stopping) break;
      // Peers first: each index still matches `peers` until the erase below.
      std::vector<bool> done(peers.size(), false);
      for (size_t i = 0; i < peers.size(); ++i)
        if (fds[i + 2].revents != 0) done[i] = read_peer(peers[i]);
      size_t i = 0;
      std::erase_if(peers, [&](const Peer& p) {
        if (!done[i++]) return false;
        ::close(p.fd);
        return true;
      });
      // After the peers, since accepting may add or evict one and shift the indexes.
      if (fds[1].revents & POLLIN) {
        if (accept_one()) {
          pause = std::chrono::milliseconds(0);
        } else {
          // Out of descriptors (or memory): give the peers time to go instead of spinning.
          pause =
              std::min(std::max(pause * 2, std::chrono::milliseconds(50)), std::chrono::milliseconds(1000));
          // Failures in a row pause 50, 100, 200, 400, 800 and then 1000 ms; one successful round
          // starts the series again.
          paused_until = Clock::now() + pause;
          remote_log("accept failed (" + std::string(std::strerror(errno)) + "); pausing " +
                     std::to_string(pause.count()) + " ms");
        }
      }
    }
    for (const Peer& p : peers) ::close(p.fd);
    peers.clear();
  }
};

Server::Server() = default;
Server::~Server() { stop(); }

Status Server::start(const fs::path& path, Handler handler) {
  // Ends an earlier server first, so its thread and socket file are gone before the new ones are
  // made.
  stop();
  auto s = std::make_shared<State>();
  sockaddr_un address{};
  if (!fill_address(path, address)) return Failure{"socket path too long: " + path.string()};
  s->listen_fd = portable::stream_socket(AF_UNIX);
  if (s->listen_fd < 0) return Failure{os_error("socket")};
  // Only a socket is replaced; anything else in its place is left and reported.
  struct stat st {};
  // A socket file outlives its process, and bind would fail on one left behind.
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  // Created closed, then opened to this user alone: no moment where others may connect.
  const mode_t old_mask = ::umask(0177);
  // This call creates the file, so the mask must already be set: 0777 without 0177 leaves 0600.
  const int bound = ::bind(s->listen_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::umask(old_mask);
  if (bound != 0) return Failure{os_error(path.c_str())};
  if (::listen(s->listen_fd, 64) != 0) return Failure{os_error("listen")};
  // A connection can vanish between poll and accept; a blocking accept would then hold up the
  // whole thread.
  if (::fcntl(s->listen_fd, F_SETFL, O_NONBLOCK) != 0) return Failure{os_error("fcntl")};
  if (!portable::cloexec_pipe(s->wake)) return Failure{os_error("pipe")};
  s->path = path;
  s->handler = std::move(handler);
  thread_.start([s] {
    portable::name_this_thread("quillory-remote");
    s->run();
  });
  state_ = std::move(s);
  remote_log("listening on " + path.string());
  return {};
}

void Server::stop() {
  if (!state_) return;
  // Taken out of the member, so a repeated stop does nothing, yet kept alive until the file is
  // unlinked.
  const std::shared_ptr<State> s = std::move(state_);
  // The server's thread only polls and reads what is there: it ends at once. Handling
  // workers are woken and answer that this process is quitting.
  thread_.stop([&s] {
    {
      std::lock_guard lock(s->mutex);
      s->stopping = true;
    }
    s->answered.notify_all();
    const char one = 1;
    // The byte is not read back, so the pipe stays readable and even a poll that starts later
    // returns at once.
    [[maybe_unused]] const ssize_t ignored = ::write(s->wake[1], &one, 1);
  });
  ::unlink(s->path.c_str());
}

Answer send(const fs::path& path, const Command& command) {
  Answer failed;
  sockaddr_un address{};
  if (!fill_address(path, address)) {
    failed.text = "socket path too long: " + path.string();
    return failed;
  }
  const int fd = portable::stream_socket(AF_UNIX);
  if (fd < 0) {
    failed.text = os_error("socket");
    return failed;
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Kept over the close, because both the test and the message below need the error from
    // connect.
    const int error = errno;
    ::close(fd);
    errno = error;
    // No socket file, or one that nobody listens on: the application is not there. Other errors
    // are reported without that mark.
    failed.not_running = error == ENOENT || error == ECONNREFUSED;
    failed.text = os_error(path.c_str());
    return failed;
  }
  write_all(fd, command_line(command) + "\n");
  std::string reply;
  const bool answered = read_line(fd, reply, SEND_WAIT_MS);
  ::close(fd);
  if (!answered) {
    failed.text = "Quillory did not answer";
    return failed;
  }
  constexpr std::string_view OK = "ok: ", ERROR = "error: ";
  // The prefix becomes the success flag and leaves the text: "ok: listening" gives "listening". A
  // reply with neither prefix, such as "busy: transcribing", is a failure kept whole.
  if (reply.starts_with(OK)) return {false, true, reply.substr(OK.size())};
  return {false, false, reply.starts_with(ERROR) ? reply.substr(ERROR.size()) : reply};
}

}  // namespace quillory::remote_control
