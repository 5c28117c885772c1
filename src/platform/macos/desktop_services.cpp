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
  options.env = {{"LC_ALL", "en_US.UTF-8"}};
  return options;
}

}  // namespace

namespace detail {

std::string applescript_escape(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size() + 8);
  for (const char c : text) {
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

child_process::Result MacDesktopServices::frontmost_app() {
  return child_process::run({"osascript", "-e", S1}, timeouts_.frontmost);
}

child_process::Result MacDesktopServices::read_clipboard() {
  return child_process::run({"pbpaste"}, utf8_locale(timeouts_.clipboard));
}

child_process::Result MacDesktopServices::write_clipboard(const std::string& text) {
  return child_process::run({"pbcopy"}, utf8_locale(timeouts_.clipboard, text));
}

child_process::Result MacDesktopServices::send_paste() {
  return child_process::run({"osascript", "-e", S2}, timeouts_.paste);
}

void MacDesktopServices::notify(const std::string& title, const std::string& message,
                                std::function<void(const std::string&)> failed) {
  const std::string error = child_process::start({"osascript", "-e", detail::s3(title, message)});
  if (!error.empty() && failed) failed(error);
}

bool MacDesktopServices::accessibility_trusted(std::string& error) {
#if defined(__APPLE__)
  // Loaded at run time: the framework is always there, and linking it would tie the whole
  // platform library to ApplicationServices for one call.
  void* framework = dlopen(APPLICATION_SERVICES, RTLD_LAZY);
  if (!framework) {
    error = dlerror();
    return false;
  }
  using Check = unsigned char (*)();
  const auto check = reinterpret_cast<Check>(dlsym(framework, "AXIsProcessTrusted"));
  if (!check) {
    error = dlerror();
    dlclose(framework);
    return false;
  }
  const bool trusted = check() != 0;
  dlclose(framework);
  return trusted;
#else
  error = std::string(APPLICATION_SERVICES) + ": only on macOS";
  return false;
#endif
}

std::string MacDesktopServices::open_accessibility_settings() {
  return child_process::start({"open", ACCESSIBILITY_SETTINGS_URL});
}

std::string MacDesktopServices::edit_file(const std::filesystem::path& path) {
  return child_process::start({"open", "-t", path.string()});
}

std::string MacDesktopServices::play_audio(const std::filesystem::path& path) {
  return child_process::start({"afplay", path.string()});
}

}  // namespace quillory::macos
