#pragma once
// Child processes for the platform tools. Arguments go straight to execve (never a shell);
// text goes in on standard input and both output streams come back as UTF-8 bytes.
// Safe to call from any thread.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillory::child_process {

struct Options {
  std::string input;                                      // written to standard input
  std::chrono::milliseconds timeout{3000};                // killed (whole group) after this
  std::map<std::string, std::optional<std::string>> env;  // set, or unset with nullopt
};

struct Result {
  std::string program;     // argv[0], for messages
  bool started = false;    // false: the program could not be run at all
  bool timed_out = false;  // killed at the time-out
  int exit_code = -1;      // -1 unless it exited by itself
  int signal = 0;          // the signal that ended it, if any
  std::string out, err;
  std::string error;  // why it could not run ("" when it started)

  // Ran to the end by itself within the time-out (whatever its exit status).
  bool finished() const { return started && !timed_out && exit_code >= 0; }
  bool succeeded() const { return finished() && exit_code == 0; }
  // One line saying what went wrong, e.g. "xclip: No such file or directory",
  // "osascript timed out after 3 s", "pbcopy exited with status 1: <stderr>".
  std::string failure() const;
};

// Runs argv[0] (searched on PATH) and waits for it, at most `options.timeout`. The call
// returns once the program itself has exited: a background child it leaves behind (xclip
// and wl-copy stay to serve the clipboard) is neither waited for nor read from.
Result run(const std::vector<std::string>& argv, const Options& options = {});
// The same with only a time-out and, optionally, standard input.
Result run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
           const std::string& input = "");

// Starts argv[0] without waiting and without capturing anything; the child is detached
// (double fork), so it is reaped by the system and never lingers as a zombie.
// Returns "" when the program was started, else the reason it could not be.
std::string start(const std::vector<std::string>& argv);

// The full path of `name` on PATH (or `name` itself when it holds a slash and is
// executable); nullopt when there is none.
std::optional<std::string> find_executable(const std::string& name);

}  // namespace quillory::child_process
