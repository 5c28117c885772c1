/*
 * Turns raw key presses and releases into activate and deactivate callbacks for one key
 * combination. HotkeyListener::start normalises and parses the text, builds a fresh State,
 * configures a keyboard listener and hands it two lambdas that own that State. Events then run
 * through handle_press and handle_release, which change the State under its lock and call back
 * after unlocking. stop ends the listener first and then marks the State as ended, which wakes
 * threads blocked in a release wait.
 */
#include "core/capture/hotkey.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include "core/frame/log.h"
#include "core/frame/strings.h"
#include "core/text/unicode_text.h"

namespace quillory {

namespace {

// Least time in seconds between two activations in toggle mode, measured from the last one that
// fired. After firing at 10.0, a new full press at 10.2 is ignored and one at 10.4 fires. Hold
// mode skips this check.
constexpr double TOGGLE_DEBOUNCE_S = 0.3;

// Looked up after lower-casing, so the keys here must be lower-case and keep their brackets:
// "<Command>" becomes "<command>" and then "<cmd>".
const std::map<std::string, std::string, std::less<>> ALIASES = {
    {"<option>", "<alt>"},   {"<opt>", "<alt>"},      {"<command>", "<cmd>"},
    {"<control>", "<ctrl>"}, {"<return>", "<enter>"},
};

void hotkey_log(const std::string& message) { log(tagged("Hotkey", message)); }

// Keeps empty parts: "<cmd>+" gives "<cmd>" and "", and an empty text gives one empty part. This
// lets parse_hotkey still see and report a missing key. The views point into the caller's text,
// which must outlive them.
std::vector<std::string_view> split_plus(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t begin = 0;
  while (true) {
    const size_t end = text.find('+', begin);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(begin));
      return parts;
    }
    parts.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
}

// The length is passed explicitly because a string_view need not end in a null byte.
icu::UnicodeString unicode(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string utf8(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

// First character in title case, the rest lower-case: "option" → "Option", "F5" → "F5".
std::string capitalize(std::string_view s) {
  const icu::UnicodeString u = unicode(s);
  if (u.isEmpty()) return "";
  const UChar32 first = u.char32At(0);
  icu::UnicodeString out(static_cast<UChar32>(u_totitle(first)));
  // A character outside the basic plane takes two UTF-16 units, so the rest starts after
  // U16_LENGTH units, not after one. The root locale keeps the result independent of the user's
  // language, such as Turkish with its dotless i.
  icu::UnicodeString rest = u.tempSubString(U16_LENGTH(first));
  out.append(rest.toLower(icu::Locale::getRoot()));
  return utf8(out);
}

// An exception_ptr cannot be inspected directly, so it is rethrown to reach its message. The
// pointer must not be null; the callers pass std::current_exception() from inside a catch block.
std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Fires once per completed combination: _active stays set until one of its keys is released, so
// key repeat does not fire again. For "<ctrl>+d", pressing "<ctrl>" gives size 1 of 2 and nothing
// happens; "d" makes it 2 of 2 and fires. Exceptions, including those from the callback, are
// logged here and do not reach the listener's thread.
void handle_press(HotkeyListener::State& s, const Key& key, bool hold,
                  const HotkeyListener::Callback& on_activate) {
  try {
    const Key k = s._canonical(key);
    bool fire = false;
    {
      std::lock_guard lock(s._lock);
      // A set ignores a repeated press, so key repeat cannot push the size past that of the
      // combination.
      if (s._combo.contains(k)) s._pressed.insert(k);
      // Only keys of the combination are recorded, so equal sizes mean all are held.
      const bool complete = !s._combo.empty() && s._pressed.size() == s._combo.size();
      if (complete && !s._active) {
        const double now = s._clock();
        if (hold || now - s._last_fire >= TOGGLE_DEBOUNCE_S) {
          s._last_fire = now;
          s._active = true;
          fire = true;
        }
      }
    }
    if (fire) {
      hotkey_log("activated");
      if (on_activate) on_activate();
    }
  } catch (...) {
    hotkey_log("press handler error: " + error_text(std::current_exception()));
  }
}

// The first combination key released ends the activation, even while the others stay down. In
// toggle mode this just re-arms the combination for the next press, because fire takes the value
// of hold.
void handle_release(HotkeyListener::State& s, const Key& key, bool hold,
                    const HotkeyListener::Callback& on_deactivate) {
  try {
    const Key k = s._canonical(key);
    bool fire = false;
    {
      std::lock_guard lock(s._lock);
      s._pressed.erase(k);
      if (s._active && s._combo.contains(k)) {
        s._active = false;
        fire = hold;
      }
    }
    // Waiters check again whether _pressed is empty. They are woken before the callback runs, so a
    // slow on_deactivate does not delay them.
    s._released.notify_all();
    if (fire && on_deactivate) {
      hotkey_log("deactivated (released)");
      on_deactivate();
    }
  } catch (...) {
    hotkey_log("release handler error: " + error_text(std::current_exception()));
  }
}

}  // namespace

namespace detail {

double monotonic_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace detail

std::string normalize_hotkey(const std::string& hotkey) {
  std::string out;
  bool first = true;
  for (std::string_view raw : split_plus(hotkey)) {
    std::string part = text::lower_utf8(strings::strip(raw));
    if (const auto alias = ALIASES.find(part); alias != ALIASES.end()) part = alias->second;
    // A flag is used instead of testing whether out is empty, because the first part may itself be
    // empty: "+d" has to stay "+d" for the parser to reject it.
    if (!first) out += '+';
    out += part;
    first = false;
  }
  return out;
}

std::string format_hotkey(const std::string& hotkey) {
  std::string out;
  bool first = true;
  for (std::string_view raw : split_plus(hotkey)) {
    const std::string_view part = strings::strip(raw);
    if (!first) out += '+';
    first = false;
    // Bracketed names lose their brackets and are capitalised, so "<page_up>" shows as "Page_up";
    // other parts are upper-cased whole.
    if (part.size() >= 2 && part.front() == '<' && part.back() == '>') {
      out += capitalize(part.substr(1, part.size() - 2));
    } else {
      out += text::upper_utf8(part);
    }
  }
  return out;
}

HotkeyListener::HotkeyListener() : HotkeyListener(make_keyboard_listener, detail::monotonic_seconds) {}

// The initial State has an empty combination, which never counts as complete, so key events before
// start fire nothing. _current holds no state yet, so release waits return true at once.
HotkeyListener::HotkeyListener(KeyboardListenerFactory factory, Clock clock)
    : _state(std::make_shared<State>()), _factory(std::move(factory)), _clock(std::move(clock)) {
  _state->_clock = _clock;
}

HotkeyListener::~HotkeyListener() { stop(); }

// The text is parsed before a listener is made, so a malformed hotkey fails without touching the
// keyboard. Any exception on the way drops the listener and becomes a log line and false.
bool HotkeyListener::start(const std::string& hotkey, const std::string& mode, Callback on_activate,
                           Callback on_deactivate) {
  stop();
  try {
    const std::set<Key> keys = parse_hotkey(normalize_hotkey(hotkey));
    const bool hold = mode == "hold";

    std::unique_ptr<KeyboardListener> listener = _factory ? _factory() : nullptr;
    if (!listener) throw std::runtime_error("no global keyboard listener on this system");

    auto state = std::make_shared<State>();
    state->_clock = _clock;
    listener->set_combination(normalize_hotkey(hotkey));
    if (!_shortcut_id.empty()) listener->set_shortcut(_shortcut_id, _shortcut_description);
    if (_notice) listener->set_notice(_notice);
    state->_canonical = listener->canonical();
    // The parsed keys go through the same mapping as the reported ones, or the two would not
    // match. When a listener maps every key of the combination to one shortcut key, the set
    // shrinks to one entry and a single press completes it.
    for (const Key& k : keys) state->_combo.insert(state->_canonical(k));
    // Both references to the new State are set before the listener starts, since events may arrive
    // on its thread at once.
    _state = state;
    {
      std::lock_guard lock(_current->lock);
      _current->state = state;
    }

    listener->consume(state->_combo);
    // The lambdas hold the State by shared pointer and do not capture this, so a late event still
    // finds valid memory.
    listener->start(
        [state, hold, on_activate](const Key& k) { handle_press(*state, k, hold, on_activate); },
        [state, hold, on_deactivate](const Key& k) { handle_release(*state, k, hold, on_deactivate); });
    _listener = std::move(listener);
  } catch (...) {
    hotkey_log("Failed to start: " + error_text(std::current_exception()));
    _listener.reset();
    return false;
  }
  hotkey_log("Listening for " + hotkey + " (mode=" + mode + ")");
  return true;
}

// Does nothing when no listener is running. The State's lock is not held while the listener stops,
// because that may wait for a running handler which needs the same lock.
void HotkeyListener::stop() {
  if (!_listener) return;
  try {
    _listener->stop();
  } catch (...) {
    // Stopping never fails towards the caller; the listener is dropped regardless.
  }
  _listener.reset();
  {
    std::lock_guard lock(_state->_lock);
    // Releases are no longer tracked after stopping, so keys left in _pressed would hold up a
    // release wait until its timeout. Setting the flag under the lock keeps a waiter from missing
    // the change between its check and its sleep.
    _state->_ended = true;
  }
  _state->_released.notify_all();
}

// The function shares _current and looks up the State on each call, so one obtained before a
// restart follows the new combination.
HotkeyListener::ReleaseWait HotkeyListener::release_wait() const {
  return [current = _current](std::chrono::milliseconds timeout) {
    std::shared_ptr<State> state;
    {
      // Held just long enough to copy the pointer, so a long wait does not block start.
      std::lock_guard lock(current->lock);
      state = current->state;
    }
    if (!state) return true;
    std::unique_lock lock(state->_lock);
    // Gives false when the timeout passes with a combination key still down.
    return state->_released.wait_for(lock, timeout, [&] { return state->_ended || state->_pressed.empty(); });
  };
}

// Works on the State of the latest start, whereas the lambdas given to a listener stay with the
// State they were made for.
void HotkeyListener::_on_press(const Key& key, bool hold, const Callback& on_activate) {
  handle_press(*_state, key, hold, on_activate);
}

void HotkeyListener::_on_release(const Key& key, bool hold, const Callback& on_deactivate) {
  handle_release(*_state, key, hold, on_deactivate);
}

}  // namespace quillory
