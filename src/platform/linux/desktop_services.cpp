#include "platform/linux/desktop_services.h"
#include "core/frame/strings.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "core/frame/app_info.h"
#include "core/frame/log.h"
#include "core/frame/session.h"
#include "core/frame/workers.h"

namespace quillory::linux_desktop {

namespace {

using Run = child_process::Result;
using Clock = std::chrono::steady_clock;

bool wayland() { return session::kind() == session::Kind::Wayland; }

// How long a fresh wtype waits before its first key.
constexpr int WTYPE_SETTLE_MS = 100;


// What is left of a budget shared by several tool runs (at least 1 ms, so a spent budget
// still gives each later run a defined, tiny time-out).
std::chrono::milliseconds left_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

// The active window's class names; empty when it cannot be learnt.
std::vector<std::string> active_window_class(Clock::time_point deadline) {
  const Run window = child_process::run({"xdotool", "getactivewindow"}, left_until(deadline));
  const std::string id = std::string(strings::strip(window.out));
  if (!window.succeeded() || id.empty()) return {};
  const Run xprop = child_process::run({"xprop", "-id", id, "WM_CLASS"}, left_until(deadline));
  return xprop.succeeded() ? detail::parse_wm_class(xprop.out) : std::vector<std::string>{};
}

}  // namespace

namespace detail {

std::vector<std::string> parse_wm_class(std::string_view xprop_output) {
  std::vector<std::string> names;
  const size_t equals = xprop_output.find('=');
  if (equals == std::string_view::npos) return names;
  size_t pos = equals;
  while (true) {
    const size_t open = xprop_output.find('"', pos);
    if (open == std::string_view::npos) break;
    const size_t close = xprop_output.find('"', open + 1);
    if (close == std::string_view::npos) break;
    names.emplace_back(xprop_output.substr(open + 1, close - open - 1));
    pos = close + 1;
  }
  return names;
}

bool is_terminal_class(std::string_view wm_class) {
  static const char* const TERMINALS[] = {"alacritty",
                                          "foot",
                                          "footclient",
                                          "guake",
                                          "kitty",
                                          "konsole",
                                          "kgx",
                                          "org.gnome.console",
                                          "ptyxis",
                                          "org.gnome.ptyxis",
                                          "rxvt",
                                          "urxvt",
                                          "st",
                                          "st-256color",
                                          "sakura",
                                          "terminator",
                                          "terminology",
                                          "tilda",
                                          "tilix",
                                          "wezterm",
                                          "org.wezfurlong.wezterm",
                                          "yakuake",
                                          "ghostty",
                                          "com.mitchellh.ghostty"};
  const std::string name = strings::lower_ascii(wm_class);
  for (const char* terminal : TERMINALS) {
    if (name == terminal) return true;
  }
  // xterm, uxterm, gnome-terminal(-server), xfce4-terminal, mate-terminal, lxterminal, …
  return name.ends_with("term") || name.ends_with("terminal") || name.ends_with("terminal-server");
}

std::vector<std::uint32_t> paste_keysyms(bool terminal) {
  constexpr std::uint32_t CONTROL_L = 0xffe3, SHIFT_L = 0xffe1, V = 0x0076;
  if (terminal) return {CONTROL_L, SHIFT_L, V};
  return {CONTROL_L, V};
}

std::vector<std::string> wtype_paste(bool terminal) {
  std::vector<std::string> argv = {"wtype", "-s", std::to_string(WTYPE_SETTLE_MS), "-M", "ctrl"};
  if (terminal) argv.insert(argv.end(), {"-M", "shift"});
  argv.insert(argv.end(), {"-k", "v"});
  if (terminal) argv.insert(argv.end(), {"-m", "shift"});
  argv.insert(argv.end(), {"-m", "ctrl"});
  return argv;
}

}  // namespace detail

desktop::ToolText LinuxDesktopServices::frontmost_app() {
  // Wayland names the focused window to no client; xdotool would name an XWayland window
  // that is not in front.
  if (wayland()) return std::string();
  const auto deadline = Clock::now() + timeouts_.frontmost;
  // _NET_ACTIVE_WINDOW needs a window manager; without one the focused window stands in.
  Run active = child_process::run({"xdotool", "getactivewindow", "getwindowname"}, left_until(deadline));
  if (!active.finished() || (active.succeeded() && !strings::strip(active.out).empty()))
    return desktop::text_of(active);
  return desktop::text_of(
      child_process::run({"xdotool", "getwindowfocus", "getwindowname"}, left_until(deadline)));
}

desktop::ToolText LinuxDesktopServices::read_clipboard() {
  if (wayland())
    return desktop::text_of(
        child_process::run({"wl-paste", "--no-newline", "--type", "text"}, timeouts_.clipboard));
  return desktop::text_of(child_process::run(
      {"xclip", "-selection", "clipboard", "-out", "-target", "UTF8_STRING"}, timeouts_.clipboard));
}

Status LinuxDesktopServices::write_clipboard(const std::string& text) {
  // Both tools leave a child behind that serves the clipboard until something else owns it.
  if (wayland())
    return desktop::status_of(
        child_process::run({"wl-copy", "--type", "text/plain;charset=utf-8"}, timeouts_.clipboard, text));
  return desktop::status_of(
      child_process::run({"xclip", "-selection", "clipboard", "-in"}, timeouts_.clipboard, text));
}

desktop::Paste LinuxDesktopServices::send_wayland_paste() {
  using desktop::Paste;
  // The focused window's class is not known here: every window gets Ctrl+V.
  const auto deadline = Clock::now() + timeouts_.paste;
  std::string why = "no RemoteDesktop portal";
  if (portal_keys_) {
    const Paste portal = portal_keys_(detail::paste_keysyms(false), timeouts_.paste);
    if (portal.outcome == Paste::Outcome::Sent) return portal;
    log(tagged("Insert", "RemoteDesktop portal: " + portal.reason));
    why = portal.reason;
  }
  if (child_process::find_executable("wtype"))
    return desktop::paste_of(child_process::run(detail::wtype_paste(false), left_until(deadline)));
  return {Paste::Outcome::NotRun, why + "; wtype is not installed"};
}

desktop::Paste LinuxDesktopServices::send_paste() {
  if (wayland()) return send_wayland_paste();
  const auto deadline = Clock::now() + timeouts_.paste;
  bool terminal = false;
  for (const auto& name : active_window_class(deadline))
    terminal = terminal || detail::is_terminal_class(name);
  return desktop::paste_of(child_process::run(
      {"xdotool", "key", "--clearmodifiers", terminal ? "ctrl+shift+v" : "ctrl+v"}, left_until(deadline)));
}

void LinuxDesktopServices::notify(const std::string& title, const std::string& message,
                                  std::function<void(const std::string&)> failed) {
  // notify-send answers at once, but it is the only way to learn that no notification
  // daemon runs; a worker keeps the caller (the UI thread) from waiting.
  std::vector<std::string> argv = {"notify-send", "--app-name", APP_NAME, "--", title, message};
  workers::start([argv = std::move(argv), failed = std::move(failed), timeout = timeouts_.notify] {
    try {
      const Run result = child_process::run(argv, timeout);
      if (!result.succeeded() && failed) failed(result.failure());
    } catch (...) {
      // Nobody left to tell.
    }
  });
}

Result<bool> LinuxDesktopServices::accessibility_trusted() { return true; }

Status LinuxDesktopServices::open_accessibility_settings() {
  // Nothing to grant: X11 gives any client the keyboard events.
  return {};
}

Status LinuxDesktopServices::edit_file(const std::filesystem::path& path) {
  return desktop::started(child_process::start({"xdg-open", path.string()}));
}

Status LinuxDesktopServices::play_audio(const std::filesystem::path& path) {
  const bool pulse = child_process::find_executable("paplay").has_value();
  return desktop::started(child_process::start({pulse ? "paplay" : "aplay", path.string()}));
}

bool LinuxDesktopServices::can_play_audio() {
  return child_process::find_executable("paplay") || child_process::find_executable("aplay");
}

}  // namespace quillory::linux_desktop
