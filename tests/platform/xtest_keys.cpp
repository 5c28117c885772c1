/*
 * Sends key events to an X server and observes them as separate clients would. The function and
 * each class open a connection of their own, so the server keeps their grabs and windows apart. A
 * failed open leaves display_ null, and later calls then do nothing or return false, empty or
 * zero. Grabs and the window last from constructor to destructor.
 */
#include "xtest_keys.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace quillory::testing {

bool tap_keysyms(const std::vector<unsigned long>& keysyms) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  bool ok = true;
  // A keysym without a key ends the loop: earlier taps stay sent, later ones are skipped. Only the
  // key itself is pressed, so a capital A taps the key without Shift.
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
  // held_ stays false when another client already has the keyboard.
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

KeyWitness::KeyWitness() {
  Display* display = XOpenDisplay(nullptr);
  display_ = display;
  if (!display) return;
  window_ = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 100, 0, 0, 0);
  XStoreName(display, window_, "key witness");
  XSelectInput(display, window_, KeyPressMask | KeyReleaseMask | StructureNotifyMask);
  XMapRaised(display, window_);
  XSync(display, False);
}

KeyWitness::~KeyWitness() {
  auto* display = static_cast<Display*>(display_);
  if (!display) return;
  XDestroyWindow(display, window_);
  XCloseDisplay(display);
}

bool KeyWitness::focused() {
  auto* display = static_cast<Display*>(display_);
  if (!display) return false;
  XWindowAttributes attributes;
  // X answers BadMatch when focus is set on a window that is not viewable, and Xlib's default
  // handler then ends the process. A call made too early returns false and can be repeated.
  if (!XGetWindowAttributes(display, window_, &attributes) || attributes.map_state != IsViewable)
    return false;
  XSetInputFocus(display, window_, RevertToParent, CurrentTime);
  XSync(display, False);
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  drain();
  return focus == window_;
}

void KeyWitness::drain() {
  auto* display = static_cast<Display*>(display_);
  // XNextEvent blocks on an empty queue, so XPending is asked first.
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == KeyPress)
      presses_.push_back(XkbKeycodeToKeysym(display, static_cast<KeyCode>(event.xkey.keycode), 0, 0));
    if (event.type == KeyRelease) ++releases_;
  }
}

std::vector<unsigned long> KeyWitness::presses() {
  if (display_) drain();
  return presses_;
}

int KeyWitness::releases() {
  if (display_) drain();
  return releases_;
}

PassiveGrab::PassiveGrab(unsigned long keysym, unsigned modifiers) : modifiers_(modifiers) {
  Display* display = XOpenDisplay(nullptr);
  display_ = display;
  if (!display) return;
  code_ = XKeysymToKeycode(display, keysym);
  XGrabKey(display, code_, modifiers, DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
  XSync(display, False);
}

PassiveGrab::~PassiveGrab() {
  auto* display = static_cast<Display*>(display_);
  if (!display) return;
  // Must name the same key code and modifiers as the grab.
  XUngrabKey(display, code_, modifiers_, DefaultRootWindow(display));
  XCloseDisplay(display);
}

}  // namespace quillory::testing
