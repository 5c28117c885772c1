/*
 * Adds, removes and inspects the per-user file that starts the program at login. for_this_user
 * combines entry_path with the running platform into a LoginItem; set_enabled writes the output of
 * entry_text there or deletes the file, and enabled reads the answer back from disk. No on/off
 * flag is kept in memory, so changes made outside the program show on the next call. The two
 * formats need different escaping, which exec_argument and xml_text provide.
 */
#include "core/desktop/autostart.h"

#include <cstdlib>
#include <exception>
#include <sstream>
#include <system_error>

#include "core/frame/files.h"
#include "core/frame/log.h"
#include "core/frame/paths.h"

namespace fs = std::filesystem;

namespace quillory::autostart {

namespace {

// A path as one argument of a freedesktop Exec line: plain when it has no reserved
// character, else in double quotes with ", `, $ and \ escaped; then the value's own string
// escaping (\ doubled) and the field-code escaping (% doubled).
std::string exec_argument(const std::string& path) {
  // An empty path does not count as plain, so it becomes a pair of quotes and still forms one
  // argument.
  bool plain = !path.empty();
  for (const char c : path) {
    // Bytes from 0x80 up belong to non-ASCII UTF-8 characters and need no quoting. The cast
    // matters because char may be signed, which would make those bytes negative.
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '/' || c == '.' || c == '_' || c == '-' || c == '+' ||
                      static_cast<unsigned char>(c) >= 0x80;
    plain = plain && safe;
  }
  std::string quoted;
  if (plain) {
    quoted = path;
  } else {
    quoted = "\"";
    for (const char c : path) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  std::string out;
  // This second pass must follow the quoting, because a reader undoes the two layers in reverse
  // order. A path /a$b first becomes "/a\$b" and then "/a\\$b"; a backslash in the path ends up as
  // four. A percent sign is not in the plain set, so /50% is written as "/50%%".
  for (const char c : quoted) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '%')
      out += "%%";
    else
      out += c;
  }
  return out;
}

// Escapes what matters in text between tags; quotes are left alone, so the result is not meant for
// attribute values. Working character by character keeps the & of an inserted entity from being
// escaped again: a&b gives a&amp;b.
std::string xml_text(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

// A freedesktop entry that asks to be left out: Hidden=true, or GNOME's own switch off.
bool hides_itself(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  bool in_entry = false;
  while (std::getline(lines, line)) {
    // getline leaves the carriage return of a CRLF file in place, and then neither the group
    // header nor a value such as "true" would match.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with('[')) {
      // Keys count only inside the main group. A Hidden=true under another header, such as a
      // desktop action, is ignored.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto trim = [](std::string s) {
      const auto b = s.find_first_not_of(" \t");
      const auto e = s.find_last_not_of(" \t");
      return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    // Spaces and tabs around the equals sign are dropped, so "Hidden = true" is recognised. The
    // comparison is exact and case-sensitive, and a commented "#Hidden=true" has the key "#Hidden"
    // and does not match.
    const std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false"))
      return true;
  }
  return false;
}

}  // namespace

LoginItem::LoginItem(Platform platform, fs::path entry, fs::path executable)
    : platform_(platform), entry_(std::move(entry)), executable_(std::move(executable)) {}

// Uses the error_code overload, so a missing or unreachable file reads as disabled instead of
// throwing. On macOS the file's presence is enough and its contents are not examined.
bool LoginItem::enabled() const {
  std::error_code ec;
  if (!fs::is_regular_file(entry_, ec)) return false;
  if (platform_ == Platform::MacOS) return true;
  try {
    return !hides_itself(files::read_file(entry_));
  } catch (const std::exception&) {
    return false;  // unreadable: the session cannot read it either
  }
}

// Failures from either branch come together in the catch block, which logs the reason and returns
// it as a Failure.
Status LoginItem::set_enabled(bool on) const {
  try {
    if (on) {
      // The autostart directory may not exist yet for a new user; if it does, this call changes
      // nothing.
      fs::create_directories(entry_.parent_path());
      files::write_file_atomically(entry_, entry_text(platform_, executable_));
    } else {
      std::error_code ec;
      // Removing a file that is already gone sets no error, so switching off twice succeeds. A
      // real error is rethrown below to share the common failure message.
      fs::remove(entry_, ec);
      if (ec) throw fs::filesystem_error("cannot remove", entry_, ec);
    }
    return {};
  } catch (const std::exception& e) {
    const std::string reason =
        std::string(on ? "Could not add the login item: " : "Could not remove the login item: ") + e.what();
    log("[Autostart] " + reason);
    return Failure{reason};
  }
}

fs::path entry_path(Platform platform, const fs::path& home, const char* xdg_config_home) {
  const std::string file = std::string(APP_ID) + (platform == Platform::MacOS ? ".plist" : ".desktop");
  if (platform == Platform::MacOS) return home / "Library" / "LaunchAgents" / file;
  // The null check must come first, since building a path from a null pointer is undefined. With
  // home /home/u, a relative value such as "cfg" is ignored and the result lies under
  // /home/u/.config/autostart.
  const fs::path config = xdg_config_home && fs::path(xdg_config_home).is_absolute()
                              ? fs::path(xdg_config_home)
                              : home / ".config";
  return config / "autostart" / file;
}

// std::getenv returns a pointer into the environment that a later change could invalidate;
// entry_path copies the text into a path before returning.
LoginItem for_this_user(const fs::path& executable) {
  return LoginItem(THIS_PLATFORM,
                   entry_path(THIS_PLATFORM, paths::home_directory(), std::getenv("XDG_CONFIG_HOME")),
                   executable);
}

// The executable is the sole argument in both formats. It passes through xml_text for the property
// list and exec_argument for the desktop entry, while APP_ID and APP_NAME are inserted unescaped
// and so must contain no characters special to either format.
std::string entry_text(Platform platform, const fs::path& executable) {
  if (platform == Platform::MacOS) {
    // RunAtLoad starts it once at login; Interactive gives it a foreground app's resources.
    return std::string(
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
               "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
               "<plist version=\"1.0\">\n"
               "<dict>\n"
               "\t<key>Label</key>\n"
               "\t<string>") +
           APP_ID +
           "</string>\n"
           "\t<key>ProgramArguments</key>\n"
           "\t<array>\n"
           "\t\t<string>" +
           xml_text(executable.string()) +
           "</string>\n"
           "\t</array>\n"
           "\t<key>RunAtLoad</key>\n"
           "\t<true/>\n"
           "\t<key>ProcessType</key>\n"
           "\t<string>Interactive</string>\n"
           "</dict>\n"
           "</plist>\n";
  }
  // The last key is the same one hides_itself checks. Writing it as true over an entry that was
  // switched off makes enabled report true again.
  return std::string(
             "[Desktop Entry]\n"
             "Type=Application\n"
             "Name=") +
         APP_NAME +
         "\n"
         "Comment=Dictate into any application\n"
         "Exec=" +
         exec_argument(executable.string()) +
         "\n"
         "Icon=" +
         APP_ID +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

}  // namespace quillory::autostart
