// The hotkey-text parser and the canonical key form shared by every keyboard listener.

#include "core/capture/keyboard.h"

#include <gtest/gtest.h>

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
      ADD_FAILURE() << "accepted " << row.text;
    } catch (const HotkeyFormatError& e) {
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
  for (const Row& row : rows) EXPECT_EQ(canonical_key(row.reported), row.canonical) << row.reported;
}

TEST(Keyboard, WithoutAnInstalledListenerStartFails) {
  install_keyboard_listener_factory(nullptr);
  auto listener = make_keyboard_listener();
  EXPECT_THROW(listener->start([](const Key&) {}, [](const Key&) {}), std::runtime_error);
}

}  // namespace
}  // namespace quillory
