/*
 * Defines the key names a hotkey may use and supplies the listener that reports them. parse_hotkey
 * splits the text at "+", passes each part through canonical_key and collects the results in a
 * set, so parsed and reported keys can be compared as plain strings. make_keyboard_listener asks
 * the installed factory for a listener and falls back to one whose start throws, which spares
 * callers a null check.
 */
#include "core/capture/keyboard.h"

#include "core/frame/installed.h"
#include "core/text/unicode_text.h"

namespace quillory {

namespace {

// Modifiers whose sides a listener may report separately.
constexpr std::string_view SIDED[] = {"cmd", "ctrl", "alt", "shift"};

// Special keys the parser accepts (sided modifiers are folded before the lookup).
const std::set<std::string, std::less<>>& special_keys() {
  // Built once, on first use; initialising a local static is thread-safe. The loop adds "<f1>" to
  // "<f20>", so "<f21>" is rejected as unknown.
  static const std::set<std::string, std::less<>> names = [] {
    std::set<std::string, std::less<>> s = {
        "<cmd>",     "<ctrl>",         "<alt>",       "<shift>",       "<alt_gr>",  "<space>", "<enter>",
        "<tab>",     "<esc>",          "<backspace>", "<delete>",      "<insert>",  "<home>",  "<end>",
        "<page_up>", "<page_down>",    "<up>",        "<down>",        "<left>",    "<right>", "<caps_lock>",
        "<menu>",    "<print_screen>", "<pause>",     "<scroll_lock>", "<num_lock>"};
    for (int i = 1; i <= 20; ++i) s.insert("<f" + std::to_string(i) + ">");
    return s;
  }();
  return names;
}

// True for exactly one well-formed UTF-8 code point.
bool single_character(std::string_view text) {
  // Counts code points, not bytes: "é" is two bytes but passes, while an empty text decodes to
  // none and fails. Validity is checked before decoding.
  return text::is_valid_utf8(text) && text::decode_utf8(text).size() == 1;
}

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Stands in when there is no real listener, so the failure surfaces as an exception from start,
// where HotkeyListener already handles errors.
class UnavailableListener final : public KeyboardListener {
 public:
  void start(Handler, Handler) override {
    throw std::runtime_error("no global keyboard listener on this system");
  }
  void stop() override {}
};

Installed<KeyboardListenerFactory> installed_factory;

}  // namespace

Key canonical_key(const Key& key) {
  if (key.size() > 2 && key.front() == '<' && key.back() == '>') {
    const std::string_view inside(key.data() + 1, key.size() - 2);
    for (std::string_view base : SIDED) {
      // The length must be exactly the base plus two. "ctrl_r" is 4 + 2 and folds to "<ctrl>",
      // while "alt_gr" is one longer than 3 + 2, so "<alt_gr>" stays a key of its own.
      if (inside.size() == base.size() + 2 && inside.starts_with(base) &&
          (inside.ends_with("_l") || inside.ends_with("_r"))) {
        Key folded(1, '<');
        folded.append(base).push_back('>');
        return folded;
      }
    }
    return key;
  }
  return single_character(key) ? text::lower_utf8(key) : key;
}

// Spaces are not trimmed, so "<ctrl> +d" fails; normalize_hotkey removes them beforehand.
// Duplicates merge: "<ctrl_l>+<ctrl_r>" yields the single key "<ctrl>".
std::set<Key> parse_hotkey(std::string_view text) {
  if (text.empty()) throw HotkeyFormatError("the hotkey is empty");
  std::set<Key> keys;
  size_t begin = 0;
  while (true) {
    const size_t end = text.find('+', begin);
    const std::string_view part =
        text.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
    // "+" is a separator wherever it stands, so it cannot be named as a key: "<ctrl>++" has an
    // empty second part and ends here.
    if (part.empty()) {
      throw HotkeyFormatError("a key is missing in " + quoted(text) + " (keys are joined by \"+\")");
    }
    if (part.size() > 2 && part.front() == '<' && part.back() == '>') {
      // Lower-casing comes first because canonical_key matches lower-case names, and folding comes
      // before the lookup because the table lacks sided names: "<Ctrl_L>" becomes "<ctrl_l>", then
      // "<ctrl>".
      const Key key = canonical_key(text::lower_utf8(part));
      if (!special_keys().contains(key)) {
        throw HotkeyFormatError("unknown key " + std::string(part) + " in " + quoted(text));
      }
      keys.insert(key);
    } else if (single_character(part)) {
      keys.insert(canonical_key(std::string(part)));
    } else {
      throw HotkeyFormatError(quoted(part) + " in " + quoted(text) +
                              " is not one key (special keys go in angle brackets, like <space>)");
    }
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  return keys;
}

void install_keyboard_listener_factory(KeyboardListenerFactory factory) {
  installed_factory.set(std::move(factory));
}

std::unique_ptr<KeyboardListener> make_keyboard_listener() {
  const KeyboardListenerFactory factory = installed_factory.get();
  // An empty factory and a factory that returns null both lead to the unavailable listener.
  std::unique_ptr<KeyboardListener> listener = factory ? factory() : nullptr;
  return listener ? std::move(listener) : std::make_unique<UnavailableListener>();
}

}  // namespace quillory
