/*
 * Turns Quartz key events into named key presses and releases. start() reads the layout, launches
 * run() on the listener thread and blocks until run() reports either a working tap or an error.
 * From then on the run loop calls on_event, which names each key and calls the matching handler on
 * that same thread. stop() queues a block that ends the loop, after which run() takes the tap
 * apart. A shared Session carries the state between the two threads.
 */
#include "platform/macos/event_tap_keyboard.h"

#ifdef __APPLE__

#include <ApplicationServices/ApplicationServices.h>
#include <Carbon/Carbon.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

namespace quillory::macos {

// State shared by the controlling thread and the listener thread. Both hold it through a
// shared_ptr, so it outlives whichever lets go first. The layout and handlers are set before the
// thread starts and are not written again.
struct EventTapKeyboardListener::Session {
  std::array<Key, 128> layout;  // virtual key code → the current layout's character key
  Handler on_press, on_release;
  // Created, used and released on the listener thread only.
  CFMachPortRef tap = nullptr;
  // Holds its own reference, taken in run(), so stop() can still use the loop object if the thread
  // has already left it.
  CFRunLoopRef run_loop = nullptr;
  // Atomic because stop() sets it while on_event may be reading it on the other thread.
  std::atomic<bool> stopping{false};
  std::mutex mutex;
  std::condition_variable cv;
  // Guarded by mutex together with error; once true, run_loop and error are final.
  bool ready = false;
  std::string error;

  ~Session() {
    if (run_loop) CFRelease(run_loop);
  }
};

namespace {

using Session = EventTapKeyboardListener::Session;

// Keys without a character, by virtual key code (HIToolbox kVK_*).
Key special_key(int64_t code) {
  switch (code) {
    case kVK_Command:
      return "<cmd_l>";
    case kVK_RightCommand:
      return "<cmd_r>";
    case kVK_Shift:
      return "<shift_l>";
    case kVK_RightShift:
      return "<shift_r>";
    case kVK_Option:
      return "<alt_l>";
    case kVK_RightOption:
      return "<alt_r>";
    case kVK_Control:
      return "<ctrl_l>";
    case kVK_RightControl:
      return "<ctrl_r>";
    case kVK_CapsLock:
      return "<caps_lock>";
    case kVK_Return:
    // Both Enter keys share one name, so handlers cannot tell them apart.
    case kVK_ANSI_KeypadEnter:
      return "<enter>";
    case kVK_Tab:
      return "<tab>";
    case kVK_Space:
      // Named here so that the layout's blank character is not used for it.
      return "<space>";
    case kVK_Delete:
      return "<backspace>";
    case kVK_ForwardDelete:
      return "<delete>";
    case kVK_Escape:
      return "<esc>";
    // Help sits where PC keyboards have Insert.
    case kVK_Help:
      return "<insert>";
    case kVK_Home:
      return "<home>";
    case kVK_End:
      return "<end>";
    case kVK_PageUp:
      return "<page_up>";
    case kVK_PageDown:
      return "<page_down>";
    case kVK_LeftArrow:
      return "<left>";
    case kVK_RightArrow:
      return "<right>";
    case kVK_UpArrow:
      return "<up>";
    case kVK_DownArrow:
      return "<down>";
    case kVK_F1:
      return "<f1>";
    case kVK_F2:
      return "<f2>";
    case kVK_F3:
      return "<f3>";
    case kVK_F4:
      return "<f4>";
    case kVK_F5:
      return "<f5>";
    case kVK_F6:
      return "<f6>";
    case kVK_F7:
      return "<f7>";
    case kVK_F8:
      return "<f8>";
    case kVK_F9:
      return "<f9>";
    case kVK_F10:
      return "<f10>";
    case kVK_F11:
      return "<f11>";
    case kVK_F12:
      return "<f12>";
    case kVK_F13:
      return "<f13>";
    case kVK_F14:
      return "<f14>";
    case kVK_F15:
      return "<f15>";
    case kVK_F16:
      return "<f16>";
    case kVK_F17:
      return "<f17>";
    case kVK_F18:
      return "<f18>";
    case kVK_F19:
      return "<f19>";
    case kVK_F20:
      return "<f20>";
    // An empty name sends on_event on to the layout table.
    default:
      return "";
  }
}

// The flag bit that tells whether this modifier key is down. The device-dependent bits
// (NX_DEVICE*KEYMASK) separate the sides, so releasing one Shift while the other is held
// still reads as a release.
CGEventFlags modifier_bit(int64_t code) {
  switch (code) {
    case kVK_Control:
      return 0x00000001;
    case kVK_Shift:
      return 0x00000002;
    case kVK_RightShift:
      return 0x00000004;
    case kVK_Command:
      return 0x00000008;
    case kVK_RightCommand:
      return 0x00000010;
    case kVK_Option:
      return 0x00000020;
    case kVK_RightOption:
      return 0x00000040;
    case kVK_RightControl:
      return 0x00002000;
    case kVK_CapsLock:
      // This bit follows the lock state, not the finger: switching the lock on reads as a press,
      // switching it off as a release.
      return kCGEventFlagMaskAlphaShift;
    default:
      return 0;
  }
}

// The character of each key with no modifier held, in the writer's current layout.
std::array<Key, 128> layout_keys() {
  std::array<Key, 128> keys;
  TISInputSourceRef source = TISCopyCurrentKeyboardLayoutInputSource();
  // With an empty table only the keys named by special_key are reported.
  if (!source) return keys;
  const auto data =
      static_cast<CFDataRef>(TISGetInputSourceProperty(source, kTISPropertyUnicodeKeyLayoutData));
  // Some input sources carry no Unicode layout data, and then the table stays empty too.
  if (data) {
    const auto* layout = reinterpret_cast<const UCKeyboardLayout*>(CFDataGetBytePtr(data));
    for (UInt16 code = 0; code < keys.size(); ++code) {
      UInt32 dead_keys = 0;
      UniChar chars[4];
      UniCharCount length = 0;
      // Modifier state 0 gives the unshifted character. The no-dead-keys option makes an accent
      // key yield its own character at once instead of waiting for the next key.
      if (UCKeyTranslate(layout, code, kUCKeyActionDown, 0, LMGetKbdType(), kUCKeyTranslateNoDeadKeysMask,
                         &dead_keys, 4, &length, chars) != noErr ||
          length == 0 || chars[0] < 0x20) {
        // Control characters are skipped: Return, for example, translates to 0x0D, which is below
        // 0x20, so its slot stays empty.
        continue;
      }
      CFStringRef text = CFStringCreateWithCharacters(nullptr, chars, static_cast<CFIndex>(length));
      // Four UTF-16 units need at most 12 bytes of UTF-8, so 16 leaves room for the terminator.
      char utf8[16];
      if (text && CFStringGetCString(text, utf8, sizeof utf8, kCFStringEncodingUTF8)) {
        keys[code] = canonical_key(utf8);
      }
      if (text) CFRelease(text);
    }
  }
  // The layout data is borrowed from source, so source may be released only after the loop has
  // finished with it.
  CFRelease(source);
  return keys;
}

// Runs on the listener thread, inside the run loop. The tap is listen-only, so returning the event
// unchanged is all that is needed.
CGEventRef on_event(CGEventTapProxy, CGEventType type, CGEventRef event, void* info) {
  auto* s = static_cast<Session*>(info);
  if (type == kCGEventTapDisabledByTimeout || type == kCGEventTapDisabledByUserInput) {
    // macOS switches off a tap whose callback is too slow; without this, no more keys would
    // arrive.
    if (s->tap) CGEventTapEnable(s->tap, true);
    return event;
  }
  if (s->stopping) return event;
  const int64_t code = CGEventGetIntegerValueField(event, kCGKeyboardEventKeycode);
  Key key = special_key(code);
  // The table covers codes 0 to 127; any other code would index past its end.
  if (key.empty() && code >= 0 && code < static_cast<int64_t>(s->layout.size())) key = s->layout[code];
  if (key.empty()) return event;

  bool pressed = type == kCGEventKeyDown;
  // Modifier keys send this one type for both directions, so the direction has to come from the
  // flags.
  if (type == kCGEventFlagsChanged) {
    const CGEventFlags bit = modifier_bit(code);
    if (bit == 0) return event;
    // Example: the left Shift goes up while the right one is held. The flags still contain 0x4 but
    // no longer 0x2, the bit for the left key, so this is a release.
    pressed = (CGEventGetFlags(event) & bit) != 0;
  }
  try {
    (pressed ? s->on_press : s->on_release)(key);
  } catch (...) {
    // The handlers report their own failures; the tap goes on regardless.
  }
  return event;
}

void run(const std::shared_ptr<Session>& s) {
  const CGEventMask mask =
      CGEventMaskBit(kCGEventKeyDown) | CGEventMaskBit(kCGEventKeyUp) | CGEventMaskBit(kCGEventFlagsChanged);
  // The callback gets a bare Session pointer, which stays valid because the caller's shared_ptr
  // lives until run() returns.
  s->tap = CGEventTapCreate(kCGSessionEventTap, kCGHeadInsertEventTap, kCGEventTapOptionListenOnly, mask,
                            on_event, s.get());
  CFRunLoopSourceRef source = nullptr;
  if (s->tap) {
    source = CFMachPortCreateRunLoopSource(nullptr, s->tap, 0);
    CFRunLoopAddSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
    CGEventTapEnable(s->tap, true);
  }
  {
    std::lock_guard lock(s->mutex);
    // Set even when the tap was refused, and before ready, so a start() that succeeds always
    // leaves stop() a loop to address.
    s->run_loop = static_cast<CFRunLoopRef>(const_cast<void*>(CFRetain(CFRunLoopGetCurrent())));
    if (!s->tap) {
      s->error =
          "the system refused to let Quillory watch the keyboard — grant Accessibility "
          "(and Input Monitoring) in System Settings";
    }
    s->ready = true;
  }
  s->cv.notify_all();

  if (s->tap) {
    // Sleeps in the run loop until a key event or the stop request arrives.
    CFRunLoopRun();
    // Teardown happens on the thread that runs the callback, so on_event cannot be in progress
    // while the tap goes away.
    CGEventTapEnable(s->tap, false);
    CFRunLoopRemoveSource(CFRunLoopGetCurrent(), source, kCFRunLoopCommonModes);
    CFRelease(source);
    CFMachPortInvalidate(s->tap);
    CFRelease(s->tap);
    s->tap = nullptr;
  }
}

}  // namespace

EventTapKeyboardListener::~EventTapKeyboardListener() { stop(); }

void EventTapKeyboardListener::start(Handler on_press, Handler on_release) {
  if (session_) throw std::runtime_error("the keyboard listener is already running");
  auto s = std::make_shared<Session>();
  // Read once per start: a layout switched later takes effect at the next start.
  s->layout = layout_keys();
  s->on_press = std::move(on_press);
  s->on_release = std::move(on_release);
  thread_.start([s] { run(s); });
  std::unique_lock lock(s->mutex);
  // The predicate covers a thread that reports before this wait begins, as well as spurious
  // wake-ups.
  s->cv.wait(lock, [&] { return s->ready; });
  if (!s->error.empty()) {
    const std::string error = s->error;
    lock.unlock();
    thread_.stop([] {});  // the loop has returned already: no tap
    throw std::runtime_error(error);
  }
  // Stored only on success, so after a refusal stop() has nothing to do and start() may be tried
  // again.
  session_ = std::move(s);
}

void EventTapKeyboardListener::stop() {
  // Makes a second stop harmless, including the one from the destructor; the move below leaves
  // session_ null.
  if (!session_) return;
  const std::shared_ptr<Session> s = std::move(session_);
  // A handler in flight finishes first: what it calls may be gone once this returns.
  thread_.stop([&s] {
    // Set before the block is queued, so key events delivered ahead of it no longer reach the
    // handlers.
    s->stopping = true;
    // A queued block runs even if the loop has not started yet, so the stop cannot be missed.
    CFRunLoopPerformBlock(s->run_loop, kCFRunLoopCommonModes, ^{
      CFRunLoopStop(CFRunLoopGetCurrent());
    });
    // Queuing a block does not wake a sleeping loop; without this call the stop would wait for the
    // next key event.
    CFRunLoopWakeUp(s->run_loop);
  });
}

}  // namespace quillory::macos

#endif  // __APPLE__
