/*
 * Puts the hotkey, in its display form, and the way to use it into one idle line, or leaves it at
 * "Ready".
 */
#include "core/windows/status_text.h"

#include "core/capture/hotkey.h"

namespace quillory::status {

std::string idle_status(bool hotkey_enabled, const std::string& hotkey, const std::string& hotkey_mode) {
  if (!hotkey_enabled || hotkey.empty()) return "Ready";
  const char* action = hotkey_mode == "hold" ? "hold to dictate anywhere" : "tap to dictate anywhere";
  return "Ready · " + format_hotkey(hotkey) + " — " + action;
}

}  // namespace quillory::status
