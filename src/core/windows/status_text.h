#pragma once
// Texts of the main window's status line that follow from the settings alone.

#include <string>

namespace quillory::status {

// "Ready · {hotkey} — hold to dictate anywhere" ("tap …" for any mode but "hold") when the
// hotkey is enabled and not empty, with the hotkey in its display form; "Ready" otherwise.
// The hotkey is named even when its listener could not start.
std::string idle_status(bool hotkey_enabled, const std::string& hotkey, const std::string& hotkey_mode);

}  // namespace quillory::status
