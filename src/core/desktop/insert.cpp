#include "core/desktop/insert.h"

#include <thread>

#include "core/desktop/desktop.h"
#include "core/frame/log.h"
#include "core/frame/strings.h"
#include "core/frame/workers.h"

namespace quillory::insert {

namespace {

using desktop::DesktopServices;

void log_insert(const std::string& message) { log(tagged("Insert", message)); }

std::string read_clipboard(DesktopServices& services) {
  // The exit status is not tested: pbpaste and xclip say nothing useful with it, and an
  // empty or text-less clipboard simply reads as "".
  const auto text = services.read_clipboard();
  return text ? *text : std::string();
}

Status write_clipboard(DesktopServices& services, const std::string& text) {
  Status written = services.write_clipboard(text);
  if (!written) log_insert(services.clipboard_tool() + " failed: " + written.error());
  return written;
}

// Waits, then puts `previous` back unless the clipboard has moved on from `pasted`:
// whatever the writer copied meanwhile is newer than both and must not be lost.
void restore_later(std::shared_ptr<DesktopServices> services, std::string pasted, std::string previous,
                   std::chrono::milliseconds delay) {
  workers::start(
      [services = std::move(services), pasted = std::move(pasted), previous = std::move(previous), delay] {
        try {
          std::this_thread::sleep_for(delay);
          if (read_clipboard(*services) != pasted) {
            log_insert("clipboard changed since the paste — earlier text not restored");
            return;
          }
          (void)write_clipboard(*services, previous);  // a failure is logged there
        } catch (...) {
          // A worker has nobody to report to; the dictated text simply stays.
        }
      });
}

}  // namespace

std::optional<std::string> frontmost_app() {
  try {
    const auto answer = desktop::desktop_services()->frontmost_app();
    if (!answer) {
      log_insert("frontmost_app failed: " + answer.error());
      return std::nullopt;
    }
    std::string name = std::string(strings::strip(*answer));
    if (name.empty()) return std::nullopt;
    return name;
  } catch (const std::exception& e) {
    log_insert(std::string("frontmost_app failed: ") + e.what());
    return std::nullopt;
  }
}

Status set_clipboard(const std::string& text) { return detail::pbcopy(text); }

Insertion insert_at_cursor(const std::string& text, bool restore_clipboard) {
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

Status pbcopy(const std::string& text) {
  const auto services = desktop::desktop_services();
  try {
    return write_clipboard(*services, text);
  } catch (const std::exception& e) {
    log_insert(services->clipboard_tool() + " failed: " + e.what());
    return Failure{e.what()};
  }
}

Insertion insert_at_cursor(const std::string& text, bool restore_clipboard,
                           std::chrono::milliseconds restore_delay) {
  using desktop::Paste;
  auto services = desktop::desktop_services();
  try {
    const std::string previous = restore_clipboard ? read_clipboard(*services) : std::string();
    if (const Status written = write_clipboard(*services, text); !written) return {FAILED, written.error()};

    const Paste paste = services->send_paste(text);
    switch (paste.outcome) {
      case Paste::Outcome::Unconfirmed:
        // Nobody can tell whether it pasted: the text stays on the clipboard, unrestored,
        // and the outcome claims no more than that.
        log_insert("keystroke unconfirmed: " + paste.reason);
        return {CLIPBOARD, paste.reason};
      case Paste::Outcome::NotRun:
        log_insert(services->paste_tool() + " failed: " + paste.reason);
        return {CLIPBOARD, paste.reason};
      case Paste::Outcome::Refused:
        log_insert("keystroke failed: " + paste.reason);
        return {CLIPBOARD, paste.reason.empty() ? "the paste keystroke was refused" : paste.reason};
      case Paste::Outcome::Sent:
        break;
    }
    if (restore_clipboard && !previous.empty()) restore_later(services, text, previous, restore_delay);
    return {INSERTED, ""};
  } catch (const std::exception& e) {
    // Only allocation or thread creation can throw here; the text is on the clipboard.
    log_insert(services->paste_tool() + " failed: " + e.what());
    return {CLIPBOARD, e.what()};
  }
}

}  // namespace detail

}  // namespace quillory::insert
