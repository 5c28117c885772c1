#pragma once
// macOS desktop services: osascript (scripts to System Events), pbcopy, pbpaste, open,
// afplay, and AXIsProcessTrusted. Everything but the framework call is plain child
// processes, so this compiles and runs anywhere (tests put fake tools first on PATH).

#include "core/desktop/desktop.h"

namespace quillory::macos {

// Scripts, each passed to osascript as one argument after -e.
inline constexpr const char* S1 =
    "tell application \"System Events\" to get name of first application process whose frontmost is true";
inline constexpr const char* S2 = "tell application \"System Events\" to keystroke \"v\" using command down";
inline constexpr const char* ACCESSIBILITY_SETTINGS_URL =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
inline constexpr const char* APPLICATION_SERVICES =
    "/System/Library/Frameworks/ApplicationServices.framework/ApplicationServices";

class MacDesktopServices final : public desktop::DesktopServices {
 public:
  explicit MacDesktopServices(desktop::Timeouts timeouts = {}) : timeouts_(timeouts) {}
  desktop::ToolText frontmost_app() override;
  desktop::ToolText read_clipboard() override;
  Status write_clipboard(const std::string& text) override;
  std::string clipboard_tool() const override { return "pbcopy"; }
  std::string paste_tool() const override { return "osascript"; }
  desktop::Paste send_paste(const std::string& text) override;
  void notify(const std::string& title, const std::string& message,
              std::function<void(const std::string&)> failed) override;
  Result<bool> accessibility_trusted() override;
  Status open_accessibility_settings() override;
  Status edit_file(const std::filesystem::path& path) override;
  Status play_audio(const std::filesystem::path& path) override;
  bool can_play_audio() override { return true; }

 private:
  desktop::Timeouts timeouts_;
};

namespace detail {
// `text` as the inside of an AppleScript string literal: each backslash, then each double
// quote, gets a backslash before it, so the literal reads back as exactly `text`.
std::string applescript_escape(const std::string& text);
// S3: display notification "{message}" with title "{title}", both escaped.
std::string s3(const std::string& title, const std::string& message);
}  // namespace detail

}  // namespace quillory::macos
