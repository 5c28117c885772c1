// The platform's words: macOS keeps the texts as first written; elsewhere no text names a
// Mac, its keys or a permission there is none of.

#include "core/frame/platform_words.h"

#include <gtest/gtest.h>

#include <string>

namespace quillory {
namespace {

// Joins the five texts so that one search covers them all. A text added to PlatformWords has to be
// added here too, or the search for Mac words will miss it. The line breaks keep the end of one
// text and the start of the next from forming a word together.
std::string all_texts(const PlatformWords& w) {
  return std::string(w.footer) + "\n" + w.hotkey_hint + "\n" + w.backend_hint + "\n" + w.clipboard_status +
         "\n" + w.clipboard_notice;
}

TEST(PlatformWords, MacOSTextsAsWritten) {
  const PlatformWords& w = platform_words(Platform::MacOS);
  EXPECT_STREQ(w.footer, "local-first · your words never leave this Mac unless you say so");
  EXPECT_STREQ(w.hotkey_hint,
               "hold: press and hold to speak, release to insert. toggle: tap to start, tap to stop. "
               "Format: <cmd>+<option>+d");
  EXPECT_STREQ(
      w.backend_hint,
      "Local first. \"auto\" uses Ollama on this Mac when available, then your own OpenRouter key if you "
      "added one, otherwise basic cleanup. Only the OpenRouter option sends text off this machine.");
  // The {words} marker is compared literally: these are templates, not yet filled with a count.
  EXPECT_STREQ(w.clipboard_status, "On clipboard · {words} words (Accessibility needed for direct insert)");
  EXPECT_STREQ(
      w.clipboard_notice,
      "{words} words on your clipboard — press Cmd+V to paste. (Grant Accessibility for direct insert.)");
}

TEST(PlatformWords, LinuxAndWindowsSayComputerCtrlAndNoPermission) {
  for (const Platform p : {Platform::Linux, Platform::Windows}) {
    const PlatformWords& w = platform_words(p);
    EXPECT_STREQ(w.footer, "local-first · your words never leave this computer unless you say so");
    // Only the ending is compared, since the key names in the format are what differs by platform.
    EXPECT_TRUE(std::string(w.hotkey_hint).ends_with(" Format: <ctrl>+<alt>+d"));
    EXPECT_STREQ(w.clipboard_status, "On clipboard · {words} words (press Ctrl+V to paste)");
    EXPECT_STREQ(w.clipboard_notice, "Copied — press Ctrl+V to paste");
    const std::string texts = all_texts(w);
    // The search is case-sensitive: "Mac" does not match the "machine" of an ordinary sentence,
    // and "<cmd>" has to be listed beside "Cmd".
    for (const char* mac_word : {"Mac", "Cmd", "<cmd>", "<option>", "Accessibility", "System Settings"}) {
      EXPECT_EQ(texts.find(mac_word), std::string::npos) << mac_word << " in\n" << texts;
    }
    // The same sentences otherwise: only the platform's words differ.
    EXPECT_EQ(std::string(w.backend_hint).find("Local first. \"auto\" uses Ollama on this computer"), 0u);
  }
}

}  // namespace
}  // namespace quillory
