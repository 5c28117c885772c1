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

}  // namespace quillory::testing
