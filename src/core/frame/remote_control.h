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

// Show brings the running window to the front (a second launch asks it). Language sets the
// active language (its argument "next" or a code); PasteLast inserts the newest finished
// dictation at the cursor again.
enum class Verb { Start, Stop, Toggle, Cancel, Show, Language, PasteLast };

// "start", "stop", "toggle", "cancel", "show"; none for any other text.
std::optional<Verb> parse_verb(std::string_view text);
const char* verb_name(Verb verb);
inline constexpr const char* VERBS = "start, stop, toggle, cancel or language next|LANG";

// A verb with its argument. Converts to and from its verb, so handlers that need no argument
// take a plain Verb.
struct Command {
  Command(Verb v, std::string a = {}) : verb(v), argument(std::move(a)) {}  // NOLINT: implicit
  operator Verb() const { return verb; }                                    // NOLINT: implicit
  Verb verb;
  std::string argument;
};
// The line a command travels as: "dictate start", "dictate language de", "paste-last".
std::string command_line(const Command& command);
// A line as sent by command_line; none for any other text. The language's argument is
// lower-cased; a missing or blank one gives none.
std::optional<Command> parse_command(std::string_view line);

// The socket: "quillory/control.sock" in XDG_RUNTIME_DIR, else in a "quillory-{uid}"
// directory under /tmp. The directory is made with mode 0700 when missing, and refused when
// it is a symbolic link, another user's, or open to others.
Result<std::filesystem::path> socket_path();

// Whether a peer with user id `peer` may drive this process (running as `self`).
inline bool peer_allowed(unsigned peer, unsigned self) { return peer == self; }

// What the running Quillory is doing, before and after a verb.
enum class Activity { Idle, Listening, Transcribing };
// The answer line for `verb`, from what was being done before it and after: "ok: listening",
// "ok: transcribing", "ok: stopped", "ok: cancelled", "ok: not listening", "busy: transcribing",
// "error: the microphone did not open".
std::string answer_for(Verb verb, Activity before, Activity after);
// The answer when no model can transcribe and none is being loaded.
std::string no_model_answer(const std::string& why);

// A peer gets this long, in all, to send its line.
inline constexpr int LINE_WAIT_MS = 2000;
// A handler gets this long, once it returned, to give its answer.
inline constexpr int ANSWER_WAIT_MS = 2000;

// Serves the socket on a listener thread (a counted worker). Many peers are read at once,
// each with its own deadline; each verb is handled on a worker of its own, so neither a slow
// peer nor a slow handler holds up another peer or the stop.
class Server {
 public:
  // Gives the answer line once, from any thread; a reply never given is answered as
  // "error: Quillory did not answer in time".
  using Reply = std::function<void(const std::string& answer)>;
  // Called on a worker (never the server's thread); may take its time, then or later
  // calls `reply`.
  using Handler = std::function<void(const Command& command, Reply reply)>;

  Server();
  ~Server();  // stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `path` (a stale socket left there is replaced: the caller holds the single-instance
  // lock) and starts serving. The socket is readable and writable by this user only.
  Status start(const std::filesystem::path& path, Handler handler);
  // Ends serving at once: peers still sending are cut off and answers still awaited are
  // given as "error: Quillory is quitting". Removes the socket.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
  ListenerThread thread_;
};

// Sends `verb` to the server at `path` and waits for its answer.
struct Answer {
  bool not_running = false;  // nothing listens at `path`
  bool ok = false;           // the answer began "ok: "
  std::string text;          // the answer without "ok: " or "error: ", or why it could not be asked
};
Answer send(const std::filesystem::path& path, const Command& command);
// How long send waits for the answer: the handler may first name the window in front (its
// tool's time-out), then has ANSWER_WAIT_MS.
inline constexpr int SEND_WAIT_MS = 8000;

}  // namespace quillory::remote_control
