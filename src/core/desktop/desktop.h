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

namespace quillory::desktop {

// How long each waited-for tool may run before it is killed and counts as failed.
struct Timeouts {
  std::chrono::milliseconds frontmost{3000};
  std::chrono::milliseconds clipboard{3000};  // each read and each write
  std::chrono::milliseconds paste{5000};
  std::chrono::milliseconds notify{3000};  // only where posting is watched (Linux)
};

class DesktopServices {
 public:
  virtual ~DesktopServices() = default;

  // The tools' raw results: callers decide what counts (see core/insert.h).
  // `out` holds the frontmost application's (or window's) name.
  virtual child_process::Result frontmost_app() = 0;
  // `out` holds the clipboard's text form.
  virtual child_process::Result read_clipboard() = 0;
  virtual child_process::Result write_clipboard(const std::string& text) = 0;
  // Sends the paste keystroke to whatever is frontmost now.
  virtual child_process::Result send_paste() = 0;

  // Posts a notification without making the caller wait. `failed` receives the reason
  // when it could not be posted, possibly later and on another thread.
  virtual void notify(const std::string& title, const std::string& message,
                      std::function<void(const std::string&)> failed) = 0;

  // Whether this process may watch and send keys. Sets `error` when the check itself failed.
  virtual bool accessibility_trusted(std::string& error) = 0;

  // Started without waiting; each returns "" or why the tool could not be started.
  virtual std::string open_accessibility_settings() = 0;
  virtual std::string edit_file(const std::filesystem::path& path) = 0;
  virtual std::string play_audio(const std::filesystem::path& path) = 0;
  virtual bool can_play_audio() = 0;
};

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
