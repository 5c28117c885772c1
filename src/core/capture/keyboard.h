#pragma once
// The global keyboard listener: every key press and release on the whole desktop, reported
// as canonical key names. The platform layer installs the real listener (XInput2 on X11,
// an event tap on macOS); without one, `start` fails as "unavailable".

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quillory {

// A key's name. Special keys in angle brackets ("<ctrl>", "<space>", "<f5>", "<up>"),
// any other key as its lower-case character ("d", "é", "1"). Listeners may report a
// modifier's side ("<ctrl_r>"); `canonical_key` folds it.
using Key = std::string;

// The form used in a parsed combination: "<ctrl_l>" and "<ctrl_r>" become "<ctrl>" (likewise
// cmd, alt, shift), a character key becomes lower-case; any other name is kept.
Key canonical_key(const Key& key);

struct HotkeyFormatError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Parses "<ctrl>+<alt>+d": parts joined by "+", each a special key in angle brackets or a
// single character. Returns the keys in canonical form. Throws HotkeyFormatError naming the
// fault for an empty text, an empty part ("<cmd>+"), an unknown name ("<ctr>") or a part
// longer than one character.
std::set<Key> parse_hotkey(std::string_view text);

class KeyboardListener {
 public:
  using Handler = std::function<void(const Key& key)>;
  virtual ~KeyboardListener() = default;

  // Starts listening on the listener's own thread, where the handlers then run with each
  // reported key. Throws std::runtime_error with a readable reason when it cannot listen.
  // Called once per listener.
  virtual void start(Handler on_press, Handler on_release) = 0;

  // Asks the thread to end and waits for it, a handler already running included, so no
  // handler runs once it returns; never throws. Events arriving after the request are
  // dropped. From a handler it only asks: the thread ends once that handler returns.
  virtual void stop() = 0;

  // Asks the listener, before `start`, to keep the keys of `combination` (canonical keys)
  // from the focused application. Listeners that can only watch ignore it; those that can
  // consume keys make `start` throw when the combination is taken by another client.
  virtual void consume(const std::set<Key>& combination) { (void)combination; }

  // The operation mapping each reported key to the form `parse_hotkey` gives. It must not
  // refer to the listener object: a stopped listener's late events may still use it.
  virtual std::function<Key(const Key&)> canonical() const { return canonical_key; }

  // Before start: the writer's combination (normalised text), for listeners that ask the
  // desktop to bind one shortcut instead of watching every key. Such a listener reports the
  // shortcut as one key, which its `canonical` gives for every key of the combination.
  virtual void set_combination(const std::string& /*hotkey*/) {}

  // Before start: the shortcut's id and the name the desktop shows for it, for listeners
  // that bind one ("dictate", "Dictate" unless told).
  virtual void set_shortcut(const std::string& /*id*/, const std::string& /*description*/) {}

  // Before start: where the listener sends what the writer should read on the status line
  // (the desktop bound another key, refused the shortcut, has no shortcut service). May be
  // called on the listener's thread, at any time while it runs.
  using Notice = std::function<void(const std::string& text)>;
  virtual void set_notice(Notice /*on_notice*/) {}
};

// A desktop on which no listener can see global keys: remote control is the way.
inline constexpr const char* BIND_A_KEY_NOTICE =
    "Hotkey: bind a key to the command \"quillory-cli dictate toggle\" in your desktop's settings";
// True for the modifier keys ("<ctrl>", "<alt>", "<shift>", "<cmd>", "<alt_gr>"), sided or not.
bool is_modifier(const Key& key);

// Decides which key events a listener that can consume keys withholds from the focused
// application: the presses (key repeat included) and the matching release of the
// combination's other keys while all its modifiers are held. Modifiers always pass, so
// the writer's own Ctrl or Alt keep working. Keys are canonical; one thread only.
class CombinationFilter {
 public:
  explicit CombinationFilter(const std::set<Key>& combination);
  // Feeds one event and answers whether to withhold it.
  bool withhold(const Key& key, bool pressed);

 private:
  std::set<Key> modifiers_, others_;
  std::set<Key> held_;      // every key of the combination now down
  std::set<Key> withheld_;  // keys whose press was withheld, so their release is too
};

using KeyboardListenerFactory = std::function<std::unique_ptr<KeyboardListener>()>;

// Installs this system's listener; nullptr restores the one that always fails to start.
void install_keyboard_listener_factory(KeyboardListenerFactory factory);
std::unique_ptr<KeyboardListener> make_keyboard_listener();

}  // namespace quillory
