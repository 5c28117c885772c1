#pragma once
// The desktop facilities Quillory drives (clipboard, paste keystroke, frontmost window,
// notifications, opening files and settings, audio playback, the accessibility check),
// behind one interface. The platform layer installs the implementation for this OS at
// start-up; tests may install either one. Every tool runs as a child process with a
// time-out (core/child_process.h).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/desktop/child_process.h"
#include "core/frame/result.h"

namespace quillory::desktop {

// How long each waited-for tool may run before it is killed and counts as failed.
struct Timeouts {
  std::chrono::milliseconds frontmost{3000};
  std::chrono::milliseconds clipboard{3000};  // each read and each write
  std::chrono::milliseconds paste{5000};
  std::chrono::milliseconds notify{3000};  // only where posting is watched (Linux)
};

// A tool's text answer (its standard output, whatever its exit status), or why there is
// none: it could not be run, or it outlived its time-out.
using ToolText = Result<std::string>;

// How sending the paste keystroke went.
struct Paste {
  enum class Outcome {
    Sent,         // the tool ran and reported success
    Unconfirmed,  // sent, but to a window of unknown kind: it may not paste; `reason` says why
    Refused,      // the tool ran and said no; `reason` is its error output, stripped
    NotRun,       // the tool could not be run or timed out; `reason` says which
  };
  Outcome outcome = Outcome::NotRun;
  std::string reason;
};

class DesktopServices {
 public:
  virtual ~DesktopServices() = default;

  // Raw answers: callers decide what counts (see core/desktop/insert.h).
  // The frontmost application's (or window's) name, unstripped.
  virtual ToolText frontmost_app() = 0;
  // The clipboard's text form.
  virtual ToolText read_clipboard() = 0;
  // Ok only when the tool ran and reported success.
  virtual Status write_clipboard(const std::string& text) = 0;
  // The tool the next clipboard write and paste keystroke go through, as log lines name
  // them ("pbcopy", "xclip", "wl-copy"; "osascript", "xdotool", "wtype").
  virtual std::string clipboard_tool() const { return "clipboard write"; }
  virtual std::string paste_tool() const { return "paste keystroke"; }
  // Sends the paste keystroke to whatever is frontmost now, the one that window's kind takes
  // (core/desktop/paste_key.h). `text`, already on the clipboard, is for windows that paste
  // another selection.
  virtual Paste send_paste(const std::string& text) = 0;

  // Posts a notification without making the caller wait. `failed` receives the reason
  // when it could not be posted, possibly later and on another thread.
  virtual void notify(const std::string& title, const std::string& message,
                      std::function<void(const std::string&)> failed) = 0;

  // Whether this process may watch and send keys; a failure when the check itself failed.
  virtual Result<bool> accessibility_trusted() = 0;

  // Started without waiting; each fails only when the tool could not be started.
  virtual Status open_accessibility_settings() = 0;
  virtual Status edit_file(const std::filesystem::path& path) = 0;
  virtual Status play_audio(const std::filesystem::path& path) = 0;
  virtual bool can_play_audio() = 0;
};

// For implementations: a tool run (child_process::run or ::start) as the answers above.
ToolText text_of(const child_process::Result& run);  // output when it finished by itself
Status status_of(const child_process::Result& run);  // ok on exit status 0
Paste paste_of(const child_process::Result& run);    // Sent on exit status 0
Status started(const std::string& start_error);      // ok when child_process::start gave ""

// Installs the services every module uses; nullptr puts back the placeholder whose every
// tool fails with "no desktop services installed".
void install_desktop_services(std::shared_ptr<DesktopServices> services);
std::shared_ptr<DesktopServices> desktop_services();

// Convenience wrappers over the installed services; none of them throws.
// False when not trusted or when the check failed ("[Hotkey] trust check failed: {e}").
bool accessibility_trusted();
// The three below log "[Main] {operation} failed: {e}" when the tool cannot be started.
void open_accessibility_settings();
void edit_file(const std::filesystem::path& path);
void play_audio(const std::filesystem::path& path);
bool can_play_audio();

}  // namespace quillory::desktop
