#include "platform/linux/x11_keyboard.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xkbcommon/xkbcommon.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/frame/portable.h"
#include "core/frame/strings.h"

// Last: Xlib's macros (None, Status, Bool, …) must not reach the headers above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
// clang-format on

namespace quillory::linux_desktop {

// Everything the listener thread touches, shared with it.
struct X11KeyboardListener::Session {
  Display* display = nullptr;
  int xi_opcode = 0;
  int wake_fd = -1;
  Handler on_press, on_release;
  std::atomic<bool> stopping{false};

  ~Session() {
    if (display) XCloseDisplay(display);  // which also drops its grabs
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

namespace detail {

Key key_for_keysym(unsigned long keysym) {
  switch (keysym) {
    case NoSymbol:
      return "";
    case XK_Control_L:
      return "<ctrl_l>";
    case XK_Control_R:
      return "<ctrl_r>";
    case XK_Shift_L:
      return "<shift_l>";
    case XK_Shift_R:
      return "<shift_r>";
    case XK_Alt_L:
    case XK_Meta_L:
      return "<alt_l>";
    case XK_Alt_R:
    case XK_Meta_R:
      return "<alt_r>";
    case XK_Super_L:
      return "<cmd_l>";
    case XK_Super_R:
      return "<cmd_r>";
    case XK_ISO_Level3_Shift:
    case XK_Mode_switch:
      return "<alt_gr>";
    case XK_space:
    case XK_KP_Space:
      return "<space>";
    case XK_Return:
    case XK_KP_Enter:
      return "<enter>";
    case XK_Tab:
    case XK_ISO_Left_Tab:
    case XK_KP_Tab:
      return "<tab>";
    case XK_Escape:
      return "<esc>";
    case XK_BackSpace:
      return "<backspace>";
    case XK_Delete:
      return "<delete>";
    case XK_Insert:
      return "<insert>";
    case XK_Home:
      return "<home>";
    case XK_End:
      return "<end>";
    case XK_Prior:
      return "<page_up>";
    case XK_Next:
      return "<page_down>";
    case XK_Up:
      return "<up>";
    case XK_Down:
      return "<down>";
    case XK_Left:
      return "<left>";
    case XK_Right:
      return "<right>";
    case XK_Caps_Lock:
      return "<caps_lock>";
    case XK_Menu:
      return "<menu>";
    case XK_Print:
      return "<print_screen>";
    case XK_Pause:
      return "<pause>";
    case XK_Scroll_Lock:
      return "<scroll_lock>";
    case XK_Num_Lock:
      return "<num_lock>";
    default:
      break;
  }
  if (keysym >= XK_F1 && keysym <= XK_F35) return "<f" + std::to_string(keysym - XK_F1 + 1) + ">";

  const xkb_keysym_t lower_sym = xkb_keysym_to_lower(static_cast<xkb_keysym_t>(keysym));
  const uint32_t cp = xkb_keysym_to_utf32(lower_sym);
  if (cp >= 0x20 && cp != 0x7f && !(cp >= 0x80 && cp < 0xa0)) {
    char utf8[8];  // one code point and the terminating NUL
    if (xkb_keysym_to_utf8(lower_sym, utf8, sizeof utf8) > 1) return canonical_key(utf8);
  }
  char name[64];
  if (xkb_keysym_get_name(static_cast<xkb_keysym_t>(keysym), name, sizeof name) <= 0) return "";
  Key key(1, '<');
  key += strings::lower_ascii(name);
  key += '>';
  return key;
}

}  // namespace detail

namespace {

using Session = X11KeyboardListener::Session;

void report(Session& s, const Key& key, bool pressed) {
  if (key.empty() || s.stopping) return;
  try {
    (pressed ? s.on_press : s.on_release)(key);
  } catch (...) {
    // The handlers report their own failures; the listener goes on regardless.
  }
}

void dispatch(Session& s, XEvent& event) {
  // While our own grab of the combination is active the server sends us its core key
  // events instead of raw ones (those go only to other clients): the release that ends a
  // hold arrives here. A press may come both ways; the key state takes it once.
  if (event.type == KeyPress || event.type == KeyRelease) {
    report(
        s,
        detail::key_for_keysym(XkbKeycodeToKeysym(s.display, static_cast<KeyCode>(event.xkey.keycode), 0, 0)),
        event.type == KeyPress);
    return;
  }
  if (event.type != GenericEvent || event.xcookie.extension != s.xi_opcode) return;
  if (!XGetEventData(s.display, &event.xcookie)) return;
  const int type = event.xcookie.evtype;
  Key key;
  if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
    const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
    // Key repeat presses nothing new (and a held combination must not fire again).
    if (type == XI_RawKeyPress && (raw->flags & XIKeyRepeat)) {
      XFreeEventData(s.display, &event.xcookie);
      return;
    }
    // Level 0 of group 0: the key's own symbol, whatever the modifiers held.
    key = detail::key_for_keysym(XkbKeycodeToKeysym(s.display, static_cast<KeyCode>(raw->detail), 0, 0));
  }
  XFreeEventData(s.display, &event.xcookie);
  report(s, key, type == XI_RawKeyPress);
}

// Blocks in poll() on the X connection and the wake-up descriptor: no work between events.
void run(const std::shared_ptr<Session>& s) {
  portable::name_this_thread(X11KeyboardListener::THREAD_NAME);
  const int x_fd = ConnectionNumber(s->display);
  while (!s->stopping) {
    while (!s->stopping && XPending(s->display) > 0) {
      XEvent event;
      XNextEvent(s->display, &event);
      dispatch(*s, event);
    }
    if (s->stopping) break;
    pollfd fds[2] = {{x_fd, POLLIN, 0}, {s->wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;  // the X server went away
  }
}

// The modifier bit that `keysym` sets in this server's modifier map; `fallback` when no
// key carries it.
unsigned modifier_mask(Display* display, KeySym keysym, unsigned fallback) {
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return fallback;
  unsigned mask = 0;
  for (int mod = 0; mod < 8 && !mask; ++mod) {
    for (int i = 0; i < map->max_keypermod; ++i) {
      const KeyCode code = map->modifiermap[mod * map->max_keypermod + i];
      if (code && XkbKeycodeToKeysym(display, code, 0, 0) == keysym) {
        mask = 1u << mod;
        break;
      }
    }
  }
  XFreeModifiermap(map);
  return mask ? mask : fallback;
}

unsigned modifier_of(Display* display, const Key& key) {
  if (key == "<ctrl>") return ControlMask;
  if (key == "<shift>") return ShiftMask;
  if (key == "<alt>") return modifier_mask(display, XK_Alt_L, Mod1Mask);
  if (key == "<cmd>") return modifier_mask(display, XK_Super_L, Mod4Mask);
  if (key == "<alt_gr>") return modifier_mask(display, XK_ISO_Level3_Shift, Mod5Mask);
  return 0;
}

// Set by the error handler below while the grabs are requested.
std::atomic<bool> grab_refused{false};

int note_grab_error(Display*, XErrorEvent* error) {
  if (error->error_code == BadAccess) grab_refused = true;
  return 0;
}

// Grabs the combination's key with its modifiers on the root window, once per Caps Lock /
// Num Lock state, so the server hands those presses to us alone. Throws when another
// client holds the combination.
void grab_combination(Session& s, const std::set<Key>& combination, const std::string& text) {
  unsigned modifiers = 0;
  std::vector<Key> others;
  for (const Key& key : combination) {
    if (is_modifier(key))
      modifiers |= modifier_of(s.display, key);
    else
      others.push_back(key);
  }
  // Modifiers alone, or several other keys, have no one key to grab without taking keys
  // from every application: such combinations are only watched.
  if (others.size() != 1) return;
  int min_code = 0, max_code = 0;
  XDisplayKeycodes(s.display, &min_code, &max_code);
  std::vector<int> codes;
  for (int code = min_code; code <= max_code; ++code) {
    const Key key = canonical_key(
        detail::key_for_keysym(XkbKeycodeToKeysym(s.display, static_cast<KeyCode>(code), 0, 0)));
    if (key == others.front()) codes.push_back(code);
  }
  if (codes.empty()) throw std::runtime_error("no key on this keyboard types " + others.front());

  const unsigned num_lock = modifier_mask(s.display, XK_Num_Lock, Mod2Mask);
  const Window root = DefaultRootWindow(s.display);
  XSync(s.display, False);
  grab_refused = false;
  XErrorHandler previous = XSetErrorHandler(note_grab_error);
  for (const int code : codes) {
    for (const unsigned locks : {0u, unsigned(LockMask), num_lock, LockMask | num_lock}) {
      XGrabKey(s.display, code, modifiers | locks, root, False, GrabModeAsync, GrabModeAsync);
    }
  }
  XSync(s.display, False);
  XSetErrorHandler(previous);
  if (grab_refused) throw std::runtime_error("another application already uses " + text);
}

}  // namespace

void X11KeyboardListener::consume(const std::set<Key>& combination) { combination_ = combination; }

X11KeyboardListener::~X11KeyboardListener() { stop(); }

void X11KeyboardListener::start(Handler on_press, Handler on_release) {
  if (session_) throw std::runtime_error("the keyboard listener is already running");
  const char* display_name = std::getenv("DISPLAY");
  if (!display_name || !*display_name) {
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland && *wayland) {
      throw std::runtime_error(
          "this is a Wayland session without X11 (DISPLAY is not set), where global keys cannot be "
          "seen — log in to an X11 session or enable XWayland");
    }
    throw std::runtime_error("no X display (DISPLAY is not set)");
  }

  XInitThreads();
  auto s = std::make_shared<Session>();
  s->display = XOpenDisplay(nullptr);
  if (!s->display) throw std::runtime_error(std::string("cannot open the X display ") + display_name);

  int event_base = 0, error_base = 0;
  if (!XQueryExtension(s->display, "XInputExtension", &s->xi_opcode, &event_base, &error_base)) {
    throw std::runtime_error("the X server has no XInput extension");
  }
  // 2.1 and later: raw events keep coming while another client grabs the keyboard (an
  // XI 2.0 client gets none then, and would miss the release that ends a hold).
  int major = 2, minor = 1;
  if (XIQueryVersion(s->display, &major, &minor) != Success) {
    throw std::runtime_error("the X server lacks XInput 2");
  }

  unsigned char mask_bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(mask_bits, XI_RawKeyPress);
  XISetMask(mask_bits, XI_RawKeyRelease);
  // Master devices only: with every device, each key would arrive twice.
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof mask_bits), mask_bits};
  XISelectEvents(s->display, DefaultRootWindow(s->display), &mask, 1);
  XSync(s->display, False);
  // Key repeat during the grab then comes as presses alone, never as a fake release.
  XkbSetDetectableAutoRepeat(s->display, True, nullptr);
  if (!combination_.empty()) {
    std::string text;
    for (const Key& key : combination_) text += (text.empty() ? "" : "+") + key;
    grab_combination(*s, combination_, text);
  }

  s->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake_fd < 0) throw std::runtime_error("cannot create the listener's wake-up descriptor");
  s->on_press = std::move(on_press);
  s->on_release = std::move(on_release);

  thread_.start([s] { run(s); });
  session_ = std::move(s);
}

void X11KeyboardListener::stop() {
  if (!session_) return;
  const std::shared_ptr<Session> s = std::move(session_);
  // A handler in flight finishes first: what it calls may be gone once this returns.
  thread_.stop([&s] {
    s->stopping = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(s->wake_fd, &one, sizeof one);
  });
}

}  // namespace quillory::linux_desktop
