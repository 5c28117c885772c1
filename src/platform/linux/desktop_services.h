#pragma once
// Linux desktop services, all through child processes:
//   clipboard        wl-copy / wl-paste under Wayland (WAYLAND_DISPLAY set), else xclip;
//   frontmost name   the active window (the focused one without a window manager) found
//                    with xdotool; its title read with xprop: _NET_WM_NAME, else WM_NAME,
//                    as UTF-8; none under Wayland, which tells no client;
//   paste keystroke  X11: xdotool, the key the window's WM_CLASS (read with xprop) calls for
//                    (core/desktop/paste_key.h); for Shift+Insert xclip sets PRIMARY too.
//                    Wayland: the RemoteDesktop portal, else wtype (wlroots compositors),
//                    else none (the text stays on the clipboard);
//   notifications    notify-send, watched on a detached thread so failures are logged;
//   edit a file      xdg-open;  play audio  paplay, else aplay.
// No accessibility permission exists here: the trust check is always true.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/desktop/desktop.h"

namespace quillory::linux_desktop {

class LinuxDesktopServices final : public desktop::DesktopServices {
 public:
  // Presses keysyms through the desktop (the RemoteDesktop portal on Linux), within a time-out.
  using KeyPresser = std::function<desktop::Paste(const std::vector<std::uint32_t>& keysyms,
                                                  std::chrono::milliseconds timeout)>;

  // Without `portal_keys`, Wayland pastes go straight to wtype.
  explicit LinuxDesktopServices(desktop::Timeouts timeouts = {}, KeyPresser portal_keys = {})
      : timeouts_(timeouts), portal_keys_(std::move(portal_keys)) {}
  desktop::ToolText frontmost_app() override;
  desktop::ToolText read_clipboard() override;
  Status write_clipboard(const std::string& text) override;
  // Wayland: wl-copy, and wtype once the portal (logged on its own) has not pasted.
  std::string clipboard_tool() const override;
  std::string paste_tool() const override;
  desktop::Paste send_paste(const std::string& text) override;
  void notify(const std::string& title, const std::string& message,
              std::function<void(const std::string&)> failed) override;
  Result<bool> accessibility_trusted() override;
  Status open_accessibility_settings() override;
  Status edit_file(const std::filesystem::path& path) override;
  Status play_audio(const std::filesystem::path& path) override;
  bool can_play_audio() override;

 private:
  desktop::Paste send_wayland_paste();

  desktop::Timeouts timeouts_;
  KeyPresser portal_keys_;
};

namespace detail {
// The quoted names in xprop's `WM_CLASS(STRING) = "xterm", "XTerm"` line.
std::vector<std::string> parse_wm_class(std::string_view xprop_output);
// Ctrl+V as keysyms (Control_L, v), with Shift_L for a terminal.
std::vector<std::uint32_t> paste_keysyms(bool terminal);
// wtype's arguments for the paste: a settle delay first (a fresh wtype's first key may be
// dropped otherwise), then ctrl(+shift)+v.
std::vector<std::string> wtype_paste(bool terminal);
// The title in xprop's _NET_WM_NAME line, else its WM_NAME line; "" when neither has one.
std::string parse_window_name(std::string_view xprop_output);
}  // namespace detail

}  // namespace quillory::linux_desktop
