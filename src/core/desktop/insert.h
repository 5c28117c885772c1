#pragma once
// Puts the finished dictation at the writer's cursor by way of the clipboard, names the
// frontmost application, and offers the plain clipboard write every copy button uses.
// Nothing here throws; failures become none, "", a failed Status or an outcome with its
// reason, each with one "[Insert] …" line in the debug log.

#include <chrono>
#include <optional>
#include <string>

#include "core/frame/result.h"

namespace quillory::insert {

// Outcomes of an insertion, stored as the dictation's status.
inline constexpr const char* INSERTED = "inserted";    // on the clipboard and pasted
inline constexpr const char* CLIPBOARD = "clipboard";  // on the clipboard, not known to be pasted
inline constexpr const char* FAILED = "failed";        // the clipboard could not be written

// What an insertion did, and why it fell short.
struct Insertion {
  std::string outcome;  // INSERTED, CLIPBOARD or FAILED
  std::string reason;   // "" for INSERTED; else why, as the log line says it
};

// How long after a paste the writer's earlier clipboard text comes back.
inline constexpr std::chrono::milliseconds RESTORE_DELAY{1000};

// The frontmost application's name (on Linux the active window's title), stripped; none
// when it is empty or cannot be learnt. Called from the hotkey listener's thread.
std::optional<std::string> frontmost_app();

// Writes `text` to the clipboard; fails with the reason it could not be written.
Status set_clipboard(const std::string& text);

// Pastes `text` at the cursor: clipboard write, then the paste keystroke. With
// `restore_clipboard`, the earlier clipboard text is written back RESTORE_DELAY later on a
// detached thread, but only while the clipboard still holds `text` (a newer copy by the
// writer is kept). Returns without waiting for the restore.
Insertion insert_at_cursor(const std::string& text, bool restore_clipboard = true);

namespace detail {
// The clipboard's text; "" when it is empty, holds no text or cannot be read (no log).
std::string pbpaste();
// The clipboard write behind set_clipboard; logs "[Insert] {tool} failed: {e}" ("pbcopy" on
// macOS, the tool used here elsewhere).
Status pbcopy(const std::string& text);
// insert_at_cursor with the restore delay chosen by the caller (tests).
Insertion insert_at_cursor(const std::string& text, bool restore_clipboard,
                           std::chrono::milliseconds restore_delay);
}  // namespace detail

}  // namespace quillory::insert
