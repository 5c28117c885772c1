#include "platform/linux/desktop_services.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "core/desktop/insert.h"
#include "core/desktop/paste_key.h"
#include "core/frame/app_info.h"
#include "core/frame/log.h"
#include "core/frame/session.h"
#include "core/frame/strings.h"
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

// The id of the active window, or of the focused one where no window manager keeps
// _NET_ACTIVE_WINDOW; "" when neither can be learnt (a failure to run xdotool included).
std::string target_window(Clock::time_point deadline, std::string* failure = nullptr) {
  for (const char* command : {"getactivewindow", "getwindowfocus"}) {
    const Run window = child_process::run({"xdotool", command}, left_until(deadline));
    std::string id = std::string(strings::strip(window.out));
    if (window.succeeded() && !id.empty()) return id;
    if (!window.finished()) {
      if (failure) *failure = window.failure();
      return "";
    }
  }
  return "";
}

// xprop's answer for properties of window `id`, converted to UTF-8 by xprop itself.
Run window_properties(const std::string& id, std::vector<std::string> properties,
                      Clock::time_point deadline) {
  std::vector<std::string> argv = {"xprop", "-id", id, "-notype"};
  argv.insert(argv.end(), properties.begin(), properties.end());
  child_process::Options options;
  options.timeout = left_until(deadline);
  options.env["LC_ALL"] = "C.UTF-8";
  return child_process::run(argv, options);
}

// The PRIMARY selection's text; "" when it is empty or cannot be read.
std::string read_primary(std::chrono::milliseconds timeout) {
  const Run read =
      child_process::run({"xclip", "-selection", "primary", "-out", "-target", "UTF8_STRING"}, timeout);
  return read.succeeded() ? read.out : "";
}

// As the clipboard: the writer's earlier PRIMARY text comes back after the paste, unless
// something newer was selected meanwhile.
void restore_primary_later(std::string pasted, std::string previous, std::chrono::milliseconds timeout) {
  workers::start([pasted = std::move(pasted), previous = std::move(previous), timeout] {
    try {
      std::this_thread::sleep_for(insert::RESTORE_DELAY);
      if (read_primary(timeout) != pasted) return;
      const Run written = child_process::run({"xclip", "-selection", "primary", "-in"}, timeout, previous);
      if (!written.succeeded()) log(tagged("Insert", "PRIMARY not restored: " + written.failure()));
    } catch (...) {
      // A worker has nobody to report to; the dictated text simply stays.
    }
  });
}

}  // namespace

namespace detail {

namespace {

// Undoes xprop's quoting of one string: \" \\ \n \t and octal \NNN.
std::string unquote(std::string_view quoted, size_t* used) {
  std::string out;
  size_t i = 0;
  for (; i < quoted.size() && quoted[i] != '"'; ++i) {
    char c = quoted[i];
    if (c == '\\' && i + 1 < quoted.size()) {
      const char next = quoted[++i];
      if (next >= '0' && next <= '7') {
        int value = 0;
        for (int digits = 0; digits < 3 && i < quoted.size() && quoted[i] >= '0' && quoted[i] <= '7';
             ++digits)
          value = value * 8 + (quoted[i++] - '0');
        --i;
        c = static_cast<char>(value);
      } else {
        c = next == 'n' ? '\n' : next == 't' ? '\t' : next;
      }
    }
    out += c;
  }
  if (used) *used = i;
  return out;
}

// The quoted strings of property `name`'s line ("NAME = "a", "b"" or "NAME(TYPE) = …").
std::vector<std::string> property_strings(std::string_view output, std::string_view name) {
  std::vector<std::string> values;
  size_t line_start = 0;
  while (line_start < output.size()) {
    size_t line_end = output.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = output.size();
    const std::string_view line = output.substr(line_start, line_end - line_start);
    line_start = line_end + 1;
    if (!line.starts_with(name) || line.size() == name.size()) continue;
    const char after = line[name.size()];
    if (after != ' ' && after != '(' && after != '=') continue;
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    size_t pos = equals;
    while (true) {
      const size_t open = line.find('"', pos);
      if (open == std::string_view::npos) break;
      size_t used = 0;
      values.push_back(unquote(line.substr(open + 1), &used));
      pos = open + 1 + used + 1;
    }
    break;
  }
  return values;
}

}  // namespace

std::string parse_window_name(std::string_view xprop_output) {
  for (const char* property : {"_NET_WM_NAME", "WM_NAME"}) {
    const auto values = property_strings(xprop_output, property);
    if (!values.empty() && !values.front().empty()) return values.front();
  }
  return "";
}

std::vector<std::string> parse_wm_class(std::string_view xprop_output) {
  return property_strings(xprop_output, "WM_CLASS");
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
  std::string failure;
  const std::string id = target_window(deadline, &failure);
  if (!failure.empty()) return Failure{failure};
  if (id.empty()) return std::string();
  // xprop, not xdotool: xdotool prints a legacy-encoded WM_NAME (COMPOUND_TEXT) as it is.
  const Run names = window_properties(id, {"_NET_WM_NAME", "WM_NAME"}, deadline);
  if (!names.finished()) return Failure{names.failure()};
  return detail::parse_window_name(names.out);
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

std::string LinuxDesktopServices::clipboard_tool() const { return wayland() ? "wl-copy" : "xclip"; }

std::string LinuxDesktopServices::paste_tool() const { return wayland() ? "wtype" : "xdotool"; }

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

desktop::Paste LinuxDesktopServices::send_paste(const std::string& text) {
  if (wayland()) return send_wayland_paste();
  using desktop::Paste;
  using desktop::PasteKey;
  const auto deadline = Clock::now() + timeouts_.paste;
  std::vector<std::string> window_class;
  const std::string id = target_window(deadline);
  if (!id.empty()) {
    const Run xprop = window_properties(id, {"WM_CLASS"}, deadline);
    if (xprop.succeeded()) window_class = detail::parse_wm_class(xprop.out);
  }
  const PasteKey key = desktop::paste_key_for(window_class);
  std::string previous_primary;
  if (desktop::pastes_primary(key)) {
    previous_primary = read_primary(left_until(deadline));
    const Run primary =
        child_process::run({"xclip", "-selection", "primary", "-in"}, left_until(deadline), text);
    if (!primary.succeeded())
      return {Paste::Outcome::NotRun, "PRIMARY selection not set: " + primary.failure()};
  }
  const char* keys = key == PasteKey::ShiftInsert  ? "shift+Insert"
                     : key == PasteKey::CtrlShiftV ? "ctrl+shift+v"
                                                   : "ctrl+v";
  Paste paste = desktop::paste_of(
      child_process::run({"xdotool", "key", "--clearmodifiers", keys}, left_until(deadline)));
  if (paste.outcome == Paste::Outcome::Sent && !previous_primary.empty() && previous_primary != text)
    restore_primary_later(text, previous_primary, timeouts_.clipboard);
  if (paste.outcome == Paste::Outcome::Sent && window_class.empty()) {
    paste = {Paste::Outcome::Unconfirmed,
             id.empty() ? "no window has the focus"
                        : "the focused window has no class, so its paste key is unknown"};
  }
  return paste;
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
