#pragma once
// Exact key events through XTest: one event per key and direction (xdotool adds modifier
// events of its own). Kept apart from the tests because Xlib's macros clash with GoogleTest.

#include <vector>

namespace quillory::testing {

// Presses and releases each keysym in turn on $DISPLAY; false when the display cannot be
// opened or a keysym has no key in the current keymap.
bool tap_keysyms(const std::vector<unsigned long>& keysyms);

// Another client holding an active grab of the keyboard (as an open menu or a game does)
// for as long as it lives.
class KeyboardGrab {
 public:
  KeyboardGrab();
  ~KeyboardGrab();
  KeyboardGrab(const KeyboardGrab&) = delete;
  KeyboardGrab& operator=(const KeyboardGrab&) = delete;
  bool held() const { return held_; }

 private:
  void* display_ = nullptr;
  bool held_ = false;
};

}  // namespace quillory::testing
