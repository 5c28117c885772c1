#pragma once
// The texts that name the machine, its paste keys, its hotkey spelling or a permission it
// asks for: one row per platform, so windows and the dictation controller never test the
// platform themselves. macOS keeps the texts as first written; Linux (and Windows) has no
// Accessibility permission to grant, so its texts ask for none.

#include "core/frame/app_info.h"

namespace quillory {

struct PlatformWords {
  // The main window's footer after "Quillory v0.1.0 · ".
  const char* footer;
  // Settings: the hint under the hotkey mode.
  const char* hotkey_hint;
  // Settings: the hint over the writing-model picker.
  const char* backend_hint;
  // The status line and the notification of the "clipboard" outcome; "{words}" is the count.
  const char* clipboard_status;
  const char* clipboard_notice;
};

inline constexpr PlatformWords MACOS_WORDS{
    "local-first · your words never leave this Mac unless you say so",
    "hold: press and hold to speak, release to insert. toggle: tap to start, tap to stop. Format: "
    "<cmd>+<option>+d",
    "Local first. \"auto\" uses Ollama on this Mac when available, then your own OpenRouter key if you added "
    "one, "
    "otherwise basic cleanup. Only the OpenRouter option sends text off this machine.",
    "On clipboard · {words} words (Accessibility needed for direct insert)",
    "{words} words on your clipboard — press Cmd+V to paste. (Grant Accessibility for direct insert.)",
};

inline constexpr PlatformWords OTHER_WORDS{
    "local-first · your words never leave this computer unless you say so",
    "hold: press and hold to speak, release to insert. toggle: tap to start, tap to stop. Format: "
    "<ctrl>+<alt>+d",
    "Local first. \"auto\" uses Ollama on this computer when available, then your own OpenRouter key if you "
    "added "
    "one, otherwise basic cleanup. Only the OpenRouter option sends text off this machine.",
    "On clipboard · {words} words (press Ctrl+V to paste)",
    "Copied — press Ctrl+V to paste",
};

constexpr const PlatformWords& platform_words(Platform platform = THIS_PLATFORM) {
  return platform == Platform::MacOS ? MACOS_WORDS : OTHER_WORDS;
}

}  // namespace quillory
