/*
 * Runs macOS command-line tools as child processes and turns their outcomes into the desktop
 * result types. Calls whose output or exit matters go through child_process::run with a timeout.
 * Notifications, opened files and audio go through child_process::start, which hands back an error
 * text. AppleScript built from caller text is escaped first. The Accessibility check is the
 * exception: it calls a framework function inside this process.
 */
#include "platform/macos/desktop_services.h"

#if defined(__APPLE__)
#include <dlfcn.h>
#endif

namespace quillory::macos {

namespace {

// GUI apps start without LANG, and pbcopy/pbpaste pick their encoding from the locale:
// without this, anything beyond ASCII would be garbled on the way through.
child_process::Options utf8_locale(std::chrono::milliseconds timeout, const std::string& input = "") {
  child_process::Options options;
  options.input = input;
  options.timeout = timeout;
  // LC_ALL outranks LANG and the other LC_ variables, so this one entry settles the encoding.
  options.env = {{"LC_ALL", "en_US.UTF-8"}};
  return options;
}

}  // namespace

namespace detail {

std::string applescript_escape(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size() + 8);
  for (const char c : text) {
    // One pass over the input, so an added backslash is never escaped again: a"b\c becomes
    // a\"b\\c.
    if (c == '\\' || c == '"') escaped.push_back('\\');
    escaped.push_back(c);
  }
  return escaped;
}

std::string s3(const std::string& title, const std::string& message) {
  return "display notification \"" + applescript_escape(message) + "\" with title \"" +
         applescript_escape(title) + "\"";
}

}  // namespace detail

desktop::ToolText MacDesktopServices::frontmost_app() {
  return desktop::text_of(child_process::run({"osascript", "-e", S1}, timeouts_.frontmost));
}

desktop::ToolText MacDesktopServices::read_clipboard() {
  return desktop::text_of(child_process::run({"pbpaste"}, utf8_locale(timeouts_.clipboard)));
}

Status MacDesktopServices::write_clipboard(const std::string& text) {
  return desktop::status_of(child_process::run({"pbcopy"}, utf8_locale(timeouts_.clipboard, text)));
}

// The text is ignored: Command-V pastes whatever the clipboard holds, so write_clipboard has to
// come first.
desktop::Paste MacDesktopServices::send_paste(const std::string&) {
  return desktop::paste_of(child_process::run({"osascript", "-e", S2}, timeouts_.paste));
}

void MacDesktopServices::notify(const std::string& title, const std::string& message,
                                std::function<void(const std::string&)> failed) {
  const std::string error = child_process::start({"osascript", "-e", detail::s3(title, message)});
  // Only an error returned by start is passed on, and the callback may be empty.
  if (!error.empty() && failed) failed(error);
}

Result<bool> MacDesktopServices::accessibility_trusted() {
#if defined(__APPLE__)
  // Loaded at run time: the framework is always there, and linking it would tie the whole
  // platform library to ApplicationServices for one call.
  void* framework = dlopen(APPLICATION_SERVICES, RTLD_LAZY);
  if (!framework) return Failure{dlerror()};
  using Check = unsigned char (*)();
  // The symbol is looked up by name, so the compiler cannot check Check against it; the function
  // takes nothing and returns a one-byte Boolean.
  const auto check = reinterpret_cast<Check>(dlsym(framework, "AXIsProcessTrusted"));
  if (!check) {
    // Read dlerror before dlclose, because a later dl call can replace its message.
    Failure failure{dlerror()};
    dlclose(framework);
    return failure;
  }
  const bool trusted = check() != 0;
  dlclose(framework);
  return trusted;
#else
  return Failure{std::string(APPLICATION_SERVICES) + ": only on macOS"};
#endif
}

Status MacDesktopServices::open_accessibility_settings() {
  return desktop::started(child_process::start({"open", ACCESSIBILITY_SETTINGS_URL}));
}

Status MacDesktopServices::edit_file(const std::filesystem::path& path) {
  return desktop::started(child_process::start({"open", "-t", path.string()}));
}

Status MacDesktopServices::play_audio(const std::filesystem::path& path) {
  return desktop::started(child_process::start({"afplay", path.string()}));
}

}  // namespace quillory::macos
