#include "core/desktop/insert.h"
#include "core/frame/strings.h"

#include <thread>

#include "core/desktop/desktop.h"
#include "core/frame/log.h"

namespace quillory::insert {

namespace {

using desktop::DesktopServices;

void log_insert(const std::string& message) { log(tagged("Insert", message)); }

std::string read_clipboard(DesktopServices& services) {
  // The exit status is not tested: pbpaste and xclip say nothing useful with it, and an
  // empty or text-less clipboard simply reads as "".
  const auto result = services.read_clipboard();
  return result.finished() ? result.out : std::string();
}

bool write_clipboard(DesktopServices& services, const std::string& text) {
  const auto result = services.write_clipboard(text);
  if (result.succeeded()) return true;
  log_insert("pbcopy failed: " + result.failure());
  return false;
}

// Waits, then puts `previous` back unless the clipboard has moved on from `pasted`:
// whatever the writer copied meanwhile is newer than both and must not be lost.
void restore_later(std::shared_ptr<DesktopServices> services, std::string pasted, std::string previous,
                   std::chrono::milliseconds delay) {
  std::thread([services = std::move(services), pasted = std::move(pasted), previous = std::move(previous),
               delay] {
    try {
      std::this_thread::sleep_for(delay);
      if (read_clipboard(*services) != pasted) {
        log_insert("clipboard changed since the paste — earlier text not restored");
        return;
      }
      write_clipboard(*services, previous);
    } catch (...) {
      // A detached thread has nobody to report to; the dictated text simply stays.
    }
  }).detach();
}

}  // namespace

std::optional<std::string> frontmost_app() {
  try {
    const auto result = desktop::desktop_services()->frontmost_app();
    if (!result.finished()) {
      log_insert("frontmost_app failed: " + result.failure());
      return std::nullopt;
    }
    std::string name = std::string(strings::strip(result.out));
    if (name.empty()) return std::nullopt;
    return name;
  } catch (const std::exception& e) {
    log_insert(std::string("frontmost_app failed: ") + e.what());
    return std::nullopt;
  }
}

bool set_clipboard(const std::string& text) { return detail::pbcopy(text); }

std::string insert_at_cursor(const std::string& text, bool restore_clipboard) {
  return detail::insert_at_cursor(text, restore_clipboard, RESTORE_DELAY);
}

namespace detail {

std::string pbpaste() {
  try {
    return read_clipboard(*desktop::desktop_services());
  } catch (const std::exception&) {
    return "";
  }
}

bool pbcopy(const std::string& text) {
  try {
    return write_clipboard(*desktop::desktop_services(), text);
  } catch (const std::exception& e) {
    log_insert(std::string("pbcopy failed: ") + e.what());
    return false;
  }
}

std::string insert_at_cursor(const std::string& text, bool restore_clipboard,
                             std::chrono::milliseconds restore_delay) {
  auto services = desktop::desktop_services();
  try {
    const std::string previous = restore_clipboard ? read_clipboard(*services) : std::string();
    if (!write_clipboard(*services, text)) return FAILED;

    const auto paste = services->send_paste();
    if (!paste.finished()) {
      log_insert("osascript failed: " + paste.failure());
      return CLIPBOARD;
    }
    if (paste.exit_code != 0) {
      log_insert("keystroke failed: " + std::string(strings::strip(paste.err)));
      return CLIPBOARD;
    }
    if (restore_clipboard && !previous.empty()) restore_later(services, text, previous, restore_delay);
    return INSERTED;
  } catch (const std::exception& e) {
    // Only allocation or thread creation can throw here; the text is on the clipboard.
    log_insert(std::string("osascript failed: ") + e.what());
    return CLIPBOARD;
  }
}

}  // namespace detail

}  // namespace quillory::insert
