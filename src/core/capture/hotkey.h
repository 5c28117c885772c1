#pragma once
// The global hotkey: a key combination held ("hold") or tapped ("toggle") anywhere on the
// desktop starts and stops dictation. Key state is tracked here from the raw presses and
// releases of the global keyboard listener.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/capture/keyboard.h"
#include "core/desktop/desktop.h"

namespace quillory {

// Whether the process may watch the keyboard: always true off macOS; on macOS the answer of
// AXIsProcessTrusted, false (with a log line) when the framework cannot be asked. The check
// belongs to the desktop services, which every platform provides.
using desktop::accessibility_trusted;

// "<Command> + <Option> + D" → "<cmd>+<alt>+d": parts trimmed, lower-cased and de-aliased.
std::string normalize_hotkey(const std::string& hotkey);

// "<cmd>+<option>+d" → "Cmd+Option+D", for display; aliases are kept as written.
std::string format_hotkey(const std::string& hotkey);

class HotkeyListener {
 public:
  using Callback = std::function<void()>;
  // Seconds on a monotonic clock.
  using Clock = std::function<double()>;

  // The installed keyboard listener and the steady clock.
  HotkeyListener();
  HotkeyListener(KeyboardListenerFactory factory, Clock clock);
  ~HotkeyListener();
  HotkeyListener(const HotkeyListener&) = delete;
  HotkeyListener& operator=(const HotkeyListener&) = delete;

  // UI thread. Stops any running listener, then listens for `hotkey` in `mode` ("hold";
  // anything else toggles). `on_deactivate` is called only in hold mode. False, with a log
  // line, when the text does not parse or the listener cannot start; nothing listens then.
  bool start(const std::string& hotkey, const std::string& mode, Callback on_activate,
             Callback on_deactivate = {});
  // UI thread. Ends listening; a callback in flight finishes before this returns.
  void stop();
  // UI thread, before start: where listeners send their notices for the writer (see
  // KeyboardListener::set_notice); called on the listener's thread.
  void on_notice(KeyboardListener::Notice notice) { _notice = std::move(notice); }
  bool listening() const { return _listener != nullptr; }
  // UI thread, before start: the shortcut's id and shown name where the desktop binds it
  // (KeyboardListener::set_shortcut); each listener of the program needs its own.
  void set_shortcut(std::string id, std::string description) {
    _shortcut_id = std::move(id);
    _shortcut_description = std::move(description);
  }
  // Any thread. Waits until no key of the combination is held, at most `timeout`; true
  // when none is (or nothing listens). While its key is down the combination stays grabbed,
  // and a keystroke sent then would reach this grab instead of the focused window.
  using ReleaseWait = std::function<bool(std::chrono::milliseconds timeout)>;
  // The same wait as a function that stays valid after this listener is gone.
  ReleaseWait release_wait() const;
  bool wait_released(std::chrono::milliseconds timeout) { return release_wait()(timeout); }

  // The key handlers, called on the listener's thread; the callbacks run after the key
  // state's lock is released, so they may call back into this object.
  void _on_press(const Key& key, bool hold, const Callback& on_activate);
  void _on_release(const Key& key, bool hold, const Callback& on_deactivate);

  // The key state, guarded by `_lock`. Each `start` makes a fresh one, so a late event of a
  // listener whose stop only asked (from its own handler) can never reach the next
  // combination's state.
  struct State {
    std::mutex _lock;
    double _last_fire = 0.0;
    std::set<Key> _combo;
    std::set<Key> _pressed;
    bool _active = false;
    bool _ended = false;  // its listener was stopped: no key is known to be held
    std::condition_variable _released;
    std::function<Key(const Key&)> _canonical = canonical_key;
    Clock _clock;
  };

 private:
  std::unique_ptr<KeyboardListener> _listener;
  std::shared_ptr<State> _state;
  // The current state for release waits on other threads.
  struct Current {
    std::mutex lock;
    std::shared_ptr<State> state;
  };
  std::shared_ptr<Current> _current = std::make_shared<Current>();
  KeyboardListenerFactory _factory;
  Clock _clock;
  KeyboardListener::Notice _notice;
  std::string _shortcut_id, _shortcut_description;
};

namespace detail {
// Seconds since an arbitrary fixed point, never going backwards.
double monotonic_seconds();
}  // namespace detail

}  // namespace quillory
