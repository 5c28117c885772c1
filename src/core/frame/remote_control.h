#pragma once
// Remote control of the running Quillory: `quillory-cli dictate start|stop|toggle|cancel`
// sends one line over a local socket in a directory only this user can enter, and the
// server answers only peers of the same user (their credentials are checked as well).
// Desktops without a global-shortcut service bind a key to these commands.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/frame/listener_thread.h"
#include "core/frame/result.h"

namespace quillory::remote_control {

// Show brings the running window to the front (a second launch asks it).
enum class Verb { Start, Stop, Toggle, Cancel, Show };

// "start", "stop", "toggle", "cancel", "show"; none for any other text.
std::optional<Verb> parse_verb(std::string_view text);
const char* verb_name(Verb verb);
inline constexpr const char* VERBS = "start, stop, toggle or cancel";

// The socket: "quillory/control.sock" in XDG_RUNTIME_DIR, else in a "quillory-{uid}"
// directory under /tmp. The directory is made with mode 0700 when missing, and refused when
// it is a symbolic link, another user's, or open to others.
Result<std::filesystem::path> socket_path();

// Whether a peer with user id `peer` may drive this process (running as `self`).
inline bool peer_allowed(unsigned peer, unsigned self) { return peer == self; }

// Serves the socket on a listener thread (a counted worker), one connection at a time.
class Server {
 public:
  // Called on the server's thread; returns "" when done, or what went wrong.
  using Handler = std::function<std::string(Verb verb)>;

  Server();
  ~Server();  // stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `path` (a stale socket left there is replaced: the caller holds the single-instance
  // lock) and starts serving. The socket is readable and writable by this user only.
  Status start(const std::filesystem::path& path, Handler handler);
  // Ends serving and waits for a handler still running; removes the socket.
  void stop();
  bool serving() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  ListenerThread thread_;
};

// Sends `verb` to the server at `path`. The server's answer ("" when it did it), or a failure
// saying why it could not be asked.
struct Answer {
  bool not_running = false;  // nothing listens at `path`
  std::string error;         // "" when the server did it
};
Answer send(const std::filesystem::path& path, Verb verb);

}  // namespace quillory::remote_control
