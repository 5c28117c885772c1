#pragma once
// "Open at login": the per-user entry that makes the session start Quillory. On Linux a
// .desktop file in the XDG autostart directory, on macOS a LaunchAgent property list. The
// file itself is the state: nothing about it is kept in settings.json, so an entry made or
// removed by hand (or by the desktop's own settings) shows as it is.

#include <filesystem>
#include <string>

#include "core/frame/app_info.h"
#include "core/frame/result.h"

namespace quillory::autostart {

class LoginItem {
 public:
  // `entry` is the file; `executable` the program it starts (the running one, so an
  // installed copy starts itself and a build tree's copy its own binary).
  LoginItem(Platform platform, std::filesystem::path entry, std::filesystem::path executable);

  // Whether the session will start Quillory: the file exists and does not hide itself
  // (a freedesktop entry with Hidden=true or X-GNOME-Autostart-enabled=false).
  bool enabled() const;
  // Writes the entry (crash-safe, replacing any other) or removes it. Logs and returns why
  // it failed.
  Status set_enabled(bool on) const;

  const std::filesystem::path& entry() const { return entry_; }

 private:
  Platform platform_;
  std::filesystem::path entry_;
  std::filesystem::path executable_;
};

// The entry's place for this user: $XDG_CONFIG_HOME/autostart/{APP_ID}.desktop (an unset or
// relative XDG_CONFIG_HOME means ~/.config) elsewhere than macOS, and
// ~/Library/LaunchAgents/{APP_ID}.plist on macOS.
std::filesystem::path entry_path(Platform platform, const std::filesystem::path& home,
                                 const char* xdg_config_home);

// The login item of this user on this platform, starting `executable`.
LoginItem for_this_user(const std::filesystem::path& executable);

// The entry's text for `executable`.
std::string entry_text(Platform platform, const std::filesystem::path& executable);

}  // namespace quillory::autostart
