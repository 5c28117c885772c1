#include "xtest_keys.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace quillory::testing {

bool tap_keysyms(const std::vector<unsigned long>& keysyms) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  bool ok = true;
  for (unsigned long keysym : keysyms) {
    const KeyCode code = XKeysymToKeycode(display, keysym);
    if (code == 0) {
      ok = false;
      break;
    }
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
  }
  XSync(display, False);
  XCloseDisplay(display);
  return ok;
}

KeyboardGrab::KeyboardGrab() {
  Display* display = XOpenDisplay(nullptr);
  display_ = display;
  if (!display) return;
  held_ = XGrabKeyboard(display, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync,
                        CurrentTime) == GrabSuccess;
  XSync(display, False);
}

KeyboardGrab::~KeyboardGrab() {
  auto* display = static_cast<Display*>(display_);
  if (!display) return;
  if (held_) XUngrabKeyboard(display, CurrentTime);
  XCloseDisplay(display);
}

}  // namespace quillory::testing
