#pragma once
// Which keystroke pastes in a window, decided by the window's class (X11's WM_CLASS names,
// or a Wayland app id). Terminals do not take Ctrl+V: it is "literal next" there.

#include <string>
#include <string_view>
#include <vector>

namespace quillory::desktop {

enum class PasteKey {
  CtrlV,        // every ordinary window
  CtrlShiftV,   // terminals that paste the clipboard on Ctrl+Shift+V (VTE, konsole, kitty, …)
  ShiftInsert,  // xterm and rxvt-style terminals: they paste the PRIMARY selection only
};

// The paste keystroke for a window with these class names (any of them may decide);
// Ctrl+V when none is a known terminal.
PasteKey paste_key_for(const std::vector<std::string>& window_class);
PasteKey paste_key_for(std::string_view window_class);

// Whether the text must be put on the PRIMARY selection as well as the clipboard.
constexpr bool pastes_primary(PasteKey key) { return key == PasteKey::ShiftInsert; }

// "Ctrl+V", "Ctrl+Shift+V", "Shift+Insert": for log lines and reasons.
const char* describe(PasteKey key);

}  // namespace quillory::desktop
