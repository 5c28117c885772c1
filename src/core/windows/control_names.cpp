/*
 * Maps a control's state or a given text to the words a screen reader or tooltip presents. Each
 * function depends on its argument alone and returns a new string.
 */
#include "core/windows/control_names.h"

namespace quillory::windows::names {

std::string record(bool recording) { return recording ? "Stop recording" : "Record"; }

std::string appearance(std::string_view name) {
  const std::string_view known = name == "light" || name == "dark" ? name : "system";
  return "Appearance: " + std::string(known);
}

std::string status_description(Tone tone) {
  switch (tone) {
    case Tone::Record:
      return "Status: recording";
    case Tone::Success:
      return "Status: done";
    case Tone::Warn:
      return "Status: needs attention";
    case Tone::Error:
      return "Status: failed";
    case Tone::Muted:
      // Muted leaves the switch instead of returning, so it and a value matching no case both read
      // as the plain STATUS.
      break;
  }
  return STATUS;
}

std::string card_button_description(std::string_view header) { return "Dictation " + std::string(header); }

std::string take(bool recording) { return recording ? "Stop the take" : "Record a take"; }

}  // namespace quillory::windows::names
