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

// Another client's focused window, counting the key presses and releases the server hands
// it: a combination the hotkey consumes must never arrive here.
class KeyWitness {
 public:
  KeyWitness();
  ~KeyWitness();
  KeyWitness(const KeyWitness&) = delete;
  KeyWitness& operator=(const KeyWitness&) = delete;
  // True once the window is mapped and has the input focus.
  bool focused();
  // The keysyms (level 0) of the events received so far; presses only.
  std::vector<unsigned long> presses();
  int releases();

 private:
  void drain();
  void* display_ = nullptr;
  unsigned long window_ = 0;
  std::vector<unsigned long> presses_;
  int releases_ = 0;
};

// Another client's passive grab of `keysym` with `modifiers` (an X modifier mask) on the
// root window, as a desktop shortcut holds it, for as long as it lives.
class PassiveGrab {
 public:
  PassiveGrab(unsigned long keysym, unsigned modifiers);
  ~PassiveGrab();
  PassiveGrab(const PassiveGrab&) = delete;
  PassiveGrab& operator=(const PassiveGrab&) = delete;

 private:
  void* display_ = nullptr;
  int code_ = 0;
  unsigned modifiers_ = 0;
};

}  // namespace quillory::testing
