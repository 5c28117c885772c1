/*
 * Maps a window's class names to the keystroke that pastes in it. A name is lowercased, then tried
 * against the PRIMARY terminals, the clipboard terminals and a few common endings, in that order;
 * one that matches nothing gets Ctrl+V. The overload for several names asks the single-name one
 * about each and keeps the strongest answer.
 */
#include "core/desktop/paste_key.h"

#include "core/frame/strings.h"

namespace quillory::desktop {

namespace {

// Terminals with no Ctrl+Shift+V binding; Shift+Insert pastes PRIMARY there.
constexpr std::string_view PRIMARY_TERMINALS[] = {"xterm", "uxterm", "koi8rxterm", "lxterm",
                                                  "rxvt",  "urxvt",  "urxvtc",     "rxvt-unicode",
                                                  "aterm", "eterm",  "mrxvt"};

// Entries must be lowercase, since names are lowercased before an exact comparison.
constexpr std::string_view CLIPBOARD_TERMINALS[] = {"alacritty",
                                                    "foot",
                                                    "footclient",
                                                    "guake",
                                                    "kitty",
                                                    "konsole",
                                                    "kgx",
                                                    "org.gnome.console",
                                                    "ptyxis",
                                                    "org.gnome.ptyxis",
                                                    "st",
                                                    "st-256color",
                                                    "sakura",
                                                    "terminator",
                                                    "terminology",
                                                    "tilda",
                                                    "tilix",
                                                    "wezterm",
                                                    "org.wezfurlong.wezterm",
                                                    "yakuake",
                                                    "ghostty",
                                                    "com.mitchellh.ghostty"};

bool listed(std::string_view name, const auto& table) {
  for (std::string_view entry : table) {
    if (name == entry) return true;
  }
  return false;
}

}  // namespace

PasteKey paste_key_for(std::string_view window_class) {
  const std::string name = strings::lower_ascii(window_class);
  // rxvt-unicode's class may carry a terminfo suffix: "urxvt-256color".
  const std::string base = name.substr(0, name.find("-256color"));
  // Tested before the endings below: "xterm" and "aterm" also end in "term" and would otherwise
  // get Ctrl+Shift+V.
  if (listed(base, PRIMARY_TERMINALS)) return PasteKey::ShiftInsert;
  // Compares the full name, not the one cut at "-256color", so "st-256color" needs its own entry
  // beside "st".
  if (listed(name, CLIPBOARD_TERMINALS)) return PasteKey::CtrlShiftV;
  // gnome-terminal(-server), xfce4-terminal, mate-terminal, lxterminal, qterminal, …
  if (name.ends_with("term") || name.ends_with("terminal") || name.ends_with("terminal-server"))
    return PasteKey::CtrlShiftV;
  return PasteKey::CtrlV;
}

PasteKey paste_key_for(const std::vector<std::string>& window_class) {
  // The most particular answer wins: "XTerm" beside an instance name "myshell".
  PasteKey key = PasteKey::CtrlV;
  for (const auto& name : window_class) {
    const PasteKey k = paste_key_for(std::string_view(name));
    // Nothing outranks Shift+Insert, so the search ends here. Ctrl+Shift+V is only remembered, as
    // a later name may still overrule it: {"myterm", "XTerm"} gives Shift+Insert. An empty list
    // gives Ctrl+V.
    if (k == PasteKey::ShiftInsert) return k;
    if (k == PasteKey::CtrlShiftV) key = k;
  }
  return key;
}

const char* describe(PasteKey key) {
  switch (key) {
    case PasteKey::CtrlShiftV:
      return "Ctrl+Shift+V";
    case PasteKey::ShiftInsert:
      return "Shift+Insert";
    // Leaves the switch so that the return below also serves a value outside the enum.
    case PasteKey::CtrlV:
      break;
  }
  return "Ctrl+V";
}

}  // namespace quillory::desktop
