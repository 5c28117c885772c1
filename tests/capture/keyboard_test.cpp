// The hotkey-text parser and the canonical key form shared by every keyboard listener.

#include "core/capture/keyboard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillory {
namespace {

TEST(Keyboard, ParsesCombinations) {
  struct Row {
    const char* text;
    std::set<Key> keys;
  } rows[] = {
      {"<ctrl>+<alt>+d", {"<ctrl>", "<alt>", "d"}},
      {"<cmd>+<shift>+<space>", {"<cmd>", "<shift>", "<space>"}},
      {"<enter>+<tab>+<esc>", {"<enter>", "<tab>", "<esc>"}},
      {"<f1>+<f12>", {"<f1>", "<f12>"}},
      {"<up>+<down>+<left>+<right>", {"<up>", "<down>", "<left>", "<right>"}},
      {"<ctrl_r>+<cmd_l>+x", {"<ctrl>", "<cmd>", "x"}},
      {"<CTRL>+D", {"<ctrl>", "d"}},
      {"<alt>+é", {"<alt>", "é"}},
      {"<ctrl>+<", {"<ctrl>", "<"}},
      {"<ctrl>+1", {"<ctrl>", "1"}},
      {"<ctrl>+<ctrl>+d", {"<ctrl>", "d"}},
  };
  // The result is a set of canonical keys, so order and repeats do not matter: "<ctrl>+<ctrl>+d"
  // yields two keys. Sides fold here too, so <ctrl_r> in a text means either Ctrl key. A lone "<"
  // is an ordinary character, not the start of a name.
  for (const Row& row : rows) EXPECT_EQ(parse_hotkey(row.text), row.keys) << row.text;
}

TEST(Keyboard, RejectsMalformedTexts) {
  struct Row {
    const char* text;
    const char* error;
  } rows[] = {
      {"", "the hotkey is empty"},
      {"+", "a key is missing in \"+\" (keys are joined by \"+\")"},
      {"<cmd>+", "a key is missing in \"<cmd>+\" (keys are joined by \"+\")"},
      {"<ctrl>++d", "a key is missing in \"<ctrl>++d\" (keys are joined by \"+\")"},
      {"<ctr>+d", "unknown key <ctr> in \"<ctr>+d\""},
      {"<f21>", "unknown key <f21> in \"<f21>\""},
      {"<ctrl>+dd",
       "\"dd\" in \"<ctrl>+dd\" is not one key (special keys go in angle brackets, like <space>)"},
      {"<>", "\"<>\" in \"<>\" is not one key (special keys go in angle brackets, like <space>)"},
      {"<ctrl>+\xff",
       "\"\xff\" in \"<ctrl>+\xff\" is not one key (special keys go in angle brackets, like <space>)"},
  };
  for (const Row& row : rows) {
    try {
      parse_hotkey(row.text);
      // Reached only when the parser did not throw. It records the failure without ending the
      // test, so the remaining rows still run.
      ADD_FAILURE() << "accepted " << row.text;
    } catch (const HotkeyFormatError& e) {
      // The exact text matters because start copies it into the log line. One key means one
      // character, not one byte: the two-byte "é" parses, while the single byte \xff is not valid
      // UTF-8 and is refused.
      EXPECT_STREQ(e.what(), row.error);
    }
  }
}

TEST(Keyboard, CanonicalFormFoldsSidesAndCase) {
  struct Row {
    const char* reported;
    const char* canonical;
  } rows[] = {
      {"<ctrl_l>", "<ctrl>"},
      {"<ctrl_r>", "<ctrl>"},
      {"<cmd_l>", "<cmd>"},
      {"<alt_r>", "<alt>"},
      {"<shift_r>", "<shift>"},
      {"<alt_gr>", "<alt_gr>"},
      {"<f5>", "<f5>"},
      {"D", "d"},
      {"É", "é"},
      {"d", "d"},
  };
  // Keys already in canonical form come back unchanged. <alt_gr> is one of them: it does not fold
  // into <alt>, so it cannot stand in for Alt in a combination.
  for (const Row& row : rows) EXPECT_EQ(canonical_key(row.reported), row.canonical) << row.reported;
}

// A listener that consumes keys (the macOS event tap) withholds exactly the events that
// make up the combination; `+d`/`-d` press and release, `*` marks a withheld event.
TEST(Keyboard, CombinationFilterWithholdsOnlyTheCombinationsOwnEvents) {
  struct Case {
    const char* name;
    std::set<Key> combination;
    std::vector<std::string> events;
  } cases[] = {
      {"hold with repeat and release",
       {"<ctrl>", "<alt>", "d"},
       {"+<ctrl>", "+<alt>", "+d*", "+d*", "+d*", "-d*", "-<alt>", "-<ctrl>"}},
      {"modifiers released first, the key's release still withheld",
       {"<ctrl>", "<alt>", "d"},
       {"+<ctrl>", "+<alt>", "+d*", "-<ctrl>", "-<alt>", "-d*"}},
      {"the key without all modifiers reaches the application",
       {"<ctrl>", "<alt>", "d"},
       {"+<ctrl>", "+d", "-d", "+<alt>", "+d*", "-d*"}},
      {"keys outside the combination pass",
       {"<ctrl>", "<shift>", "k"},
       {"+<ctrl>", "+<shift>", "+j", "+k*", "-k*", "-j", "+k*", "-k*"}},
      {"a key pressed before its modifiers passes, with its release",
       {"<cmd>", "<space>"},
       {"+<space>", "+<cmd>", "+<space>*", "-<space>*", "-<cmd>"}},
      {"a combination of modifiers only withholds nothing",
       {"<ctrl>", "<alt>"},
       {"+<ctrl>", "+<alt>", "-<alt>", "-<ctrl>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One filter lives through the whole case because its answer depends on earlier events: which
    // keys are down, and whether the key's press was withheld.
    CombinationFilter filter(c.combination);
    for (const std::string& event : c.events) {
      const bool expected = event.ends_with('*');
      // Strips the sign and, if present, the star: "+d*" has 3 characters, so 1 is taken from
      // position 1, giving "d"; "-<alt>" has 6, so 5 are taken, giving "<alt>".
      const Key key = event.substr(1, event.size() - 1 - (expected ? 1 : 0));
      // A release follows the key's latest press, not the modifiers held at that moment. "-d*"
      // stays withheld after Ctrl and Alt are up, whereas a d pressed before Alt passes together
      // with its release.
      EXPECT_EQ(filter.withhold(key, event[0] == '+'), expected) << event;
    }
  }
}

TEST(Keyboard, WithoutAnInstalledListenerStartFails) {
  install_keyboard_listener_factory(nullptr);
  auto listener = make_keyboard_listener();
  // With no factory, making a listener still returns an object, and the error appears at start. A
  // caller therefore handles it in the same place as a listener that refuses to start.
  EXPECT_THROW(listener->start([](const Key&) {}, [](const Key&) {}), std::runtime_error);
}

}  // namespace
}  // namespace quillory
