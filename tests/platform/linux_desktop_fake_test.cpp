// The Linux desktop services' choices (tool, arguments, paste key) and their failures
// when tools are missing, with fake tools first on PATH.

#include <gmock/gmock.h>

#include <thread>

#include "core/desktop/insert.h"
#include "core/desktop/notify.h"
#include "core/desktop/paste_key.h"
#include "fake_tools.h"
#include "platform/linux/desktop_services.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace quillory::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Runs each test as an X11 session with freshly made Linux services. A test that wants fakes calls
// install() itself, and one that wants Wayland sets the variable again.
class LinuxFlavour : public FakeTools {
 protected:
  void SetUp() override {
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY")) saved_wayland_ = wayland;
    unsetenv("WAYLAND_DISPLAY");
    desktop::Timeouts t;
    t.clipboard = t.notify = 1500ms;
    t.frontmost = t.paste = 5000ms;  // two to four tools share each, slow on a busy machine
    desktop::install_desktop_services(platform::make_desktop_services(Platform::Linux, t));
  }
  // GoogleTest calls only this override, so the base version has to be called from here, or PATH
  // and the services would leak into the next test.
  void TearDown() override {
    if (saved_wayland_)
      setenv("WAYLAND_DISPLAY", saved_wayland_->c_str(), 1);
    else
      unsetenv("WAYLAND_DISPLAY");
    FakeTools::TearDown();
  }
  // Empty when the variable was not set at all, which TearDown() must restore by unsetting it, not
  // by setting an empty string.
  std::optional<std::string> saved_wayland_;
};

// Follows one insertion per window class through the recorded calls: set the clipboard, ask for
// the active window, ask for its class, send the key. The window id given to xdotool here must
// come back as xprop's -id argument.
TEST_F(LinuxFlavour, ThePasteKeyFollowsTheWindowClass) {
  install({"xclip", "xdotool", "xprop"});
  behave("xdotool", "getactivewindow.stdout", "4194311\n");
  struct Case {
    const char* name;
    const char* xprop;
    const char* key;
    bool primary;  // xterm and rxvt paste PRIMARY, so it is set as well
  } cases[] = {
      {"ordinary window", "WM_CLASS = \"quillory\", \"Quillory\"\n", "ctrl+v", false},
      {"browser", "WM_CLASS = \"Navigator\", \"firefox-esr\"\n", "ctrl+v", false},
      {"xterm", "WM_CLASS = \"xterm\", \"XTerm\"\n", "shift+Insert", true},
      {"rxvt-unicode", "WM_CLASS = \"urxvt\", \"URxvt\"\n", "shift+Insert", true},
      {"VTE terminal", "WM_CLASS = \"gnome-terminal-server\", \"Gnome-terminal\"\n", "ctrl+shift+v", false},
      {"sakura", "WM_CLASS = \"sakura\", \"Sakura\"\n", "ctrl+shift+v", false},
      {"Alacritty", "WM_CLASS = \"Alacritty\", \"Alacritty\"\n", "ctrl+shift+v", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    behave("xprop", "stdout", c.xprop);
    // Calls pile up over the cases, so each case looks only at entries from this index on.
    const size_t before = calls().size();
    EXPECT_EQ(insert::insert_at_cursor("hello", false).outcome, insert::INSERTED);
    const auto all = calls();
    // Four calls are xclip, xdotool, xprop and xdotool. Reading and setting PRIMARY adds two more
    // before the key. The assertion also guards the indexing below.
    ASSERT_EQ(all.size(), before + (c.primary ? 6 : 4));
    EXPECT_THAT(all[before].args, ElementsAre("-selection", "clipboard", "-in"));
    EXPECT_EQ(all[before].input, "hello");
    EXPECT_THAT(all[before + 1].args, ElementsAre("getactivewindow"));
    EXPECT_THAT(all[before + 2].args, ElementsAre("-id", "4194311", "-notype", "WM_CLASS"));
    // In a locale that is not UTF-8 xprop prints such text as octal escapes, so the locale is
    // fixed for the call.
    EXPECT_EQ(all[before + 2].lc_all, "C.UTF-8");
    if (c.primary) {
      // The writer's selection is read first, to be put back after the paste.
      EXPECT_THAT(all[before + 3].args,
                  ElementsAre("-selection", "primary", "-out", "-target", "UTF8_STRING"));
      EXPECT_THAT(all[before + 4].args, ElementsAre("-selection", "primary", "-in"));
      EXPECT_EQ(all[before + 4].input, "hello");
    }
    EXPECT_THAT(all.back().args, ElementsAre("key", "--clearmodifiers", c.key));
  }
}

TEST_F(LinuxFlavour, AKeystrokeToAnUnknownWindowClaimsOnlyTheClipboard) {
  // No class to go by: Ctrl+V is sent, but the text stays on the clipboard, unrestored, and
  // the outcome says no more than that.
  install({"xclip", "xdotool", "xprop"});
  behave("xdotool", "getactivewindow.stdout", "4194311\n");
  behave("xprop", "stdout", "WM_CLASS:  not found.\n");
  set_clipboard_file("earlier");
  const insert::Insertion unknown = insert::detail::insert_at_cursor("dictated", true, 50ms);
  EXPECT_EQ(unknown.outcome, insert::CLIPBOARD);
  EXPECT_EQ(unknown.reason, "the focused window has no class, so its paste key is unknown");
  EXPECT_THAT(calls().back().args, ElementsAre("key", "--clearmodifiers", "ctrl+v"));
  // Longer than the 50 ms passed above, so an earlier text put back late would still be caught.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(clipboard_file(), "dictated");
  EXPECT_THAT(log_text(), HasSubstr("] [Insert] keystroke unconfirmed: the focused window has no class"));

  // Both queries have to fail: getwindowfocus is the fallback when getactivewindow gives no
  // window, so one failure alone would not lead to this reason.
  behave("xdotool", "getactivewindow.exit", "1");
  behave("xdotool", "getwindowfocus.exit", "1");
  EXPECT_EQ(insert::insert_at_cursor("again", false).reason, "no window has the focus");
}

TEST_F(LinuxFlavour, PasteKeysByWindowClass) {
  using desktop::PasteKey;
  // The near misses matter most. In {"myshell", "XTerm"} the second name decides although the
  // first is unknown, and urxvt-256color and st-256color count as their terminals while st-app
  // does not. An empty class falls back to Ctrl+V.
  struct Case {
    std::vector<std::string> window_class;
    PasteKey key;
  } cases[] = {
      {{"xterm", "XTerm"}, PasteKey::ShiftInsert},
      {{"uxterm", "UXTerm"}, PasteKey::ShiftInsert},
      {{"urxvt", "URxvt"}, PasteKey::ShiftInsert},
      {{"urxvt-256color"}, PasteKey::ShiftInsert},
      {{"myshell", "XTerm"}, PasteKey::ShiftInsert},
      {{"konsole"}, PasteKey::CtrlShiftV},
      {{"kitty"}, PasteKey::CtrlShiftV},
      {{"foot"}, PasteKey::CtrlShiftV},
      {{"st-256color"}, PasteKey::CtrlShiftV},
      {{"xfce4-terminal", "Xfce4-terminal"}, PasteKey::CtrlShiftV},
      {{"org.wezfurlong.wezterm"}, PasteKey::CtrlShiftV},
      {{"Terminator"}, PasteKey::CtrlShiftV},
      {{"lxterminal"}, PasteKey::CtrlShiftV},
      {{"Quillory"}, PasteKey::CtrlV},
      {{"Navigator", "firefox-esr"}, PasteKey::CtrlV},
      {{"code"}, PasteKey::CtrlV},
      {{"emacs"}, PasteKey::CtrlV},
      {{"st-app"}, PasteKey::CtrlV},
      {{}, PasteKey::CtrlV},
  };
  for (const Case& c : cases) {
    // back() on an empty vector is undefined, so the empty class gets a label of its own.
    const std::string name = c.window_class.empty() ? "(none)" : c.window_class.back();
    EXPECT_EQ(desktop::paste_key_for(c.window_class), c.key) << name;
  }
}

// Feeds xprop's text straight to the parsers, so no tools are installed and nothing is run.
TEST_F(LinuxFlavour, XpropAnswersParsed) {
  using linux_desktop::detail::parse_window_name;
  using linux_desktop::detail::parse_wm_class;
  EXPECT_THAT(parse_wm_class("WM_CLASS(STRING) = \"xterm\", \"XTerm\"\n"), ElementsAre("xterm", "XTerm"));
  EXPECT_THAT(parse_wm_class("WM_CLASS = \"xterm\", \"XTerm\"\n"), ElementsAre("xterm", "XTerm"));
  // A missing property is reported with a colon and no quoted value, and must give an empty list,
  // not the words of the message.
  EXPECT_TRUE(parse_wm_class("WM_CLASS:  not found.\n").empty());
  // The doubled backslashes are C++ escapes, so the parser sees \303\251 as eight characters. They
  // stand for the bytes C3 A9, which are é in UTF-8, and \342\200\224 gives the em dash in the
  // same way.
  struct Case {
    const char* name;
    const char* xprop;
    const char* title;
  } cases[] = {
      {"_NET_WM_NAME first", "_NET_WM_NAME = \"Notes — Firefox 😀\"\nWM_NAME = \"Notes - Firefox\"\n",
       "Notes — Firefox 😀"},
      {"WM_NAME when there is no _NET_WM_NAME", "_NET_WM_NAME:  not found.\nWM_NAME = \"Notes — Firefox\"\n",
       "Notes — Firefox"},
      {"octal escapes of a non-UTF-8 locale", "WM_NAME = \"Caf\\303\\251 \\342\\200\\224 x\"\n", "Café — x"},
      {"quotes and backslashes", "_NET_WM_NAME = \"say \\\"hi\\\" C:\\\\x\"\n", "say \"hi\" C:\\x"},
      {"the longer name is not the shorter one", "_NET_WM_NAME_X = \"wrong\"\nWM_NAME = \"right\"\n",
       "right"},
      {"no name at all", "_NET_WM_NAME:  not found.\nWM_NAME:  not found.\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_window_name(c.xprop), c.title) << c.name;
}

// getactivewindow exits with 1, so the id 4194318 from getwindowfocus is the one that must reach
// xprop.
TEST_F(LinuxFlavour, FrontmostFallsBackToTheFocusedWindowWithoutAWindowManager) {
  install({"xdotool", "xprop"});
  behave("xdotool", "getactivewindow.exit", "1");
  behave("xdotool", "getactivewindow.stderr",
         "Your windowmanager claims not to support _NET_ACTIVE_WINDOW\n");
  behave("xdotool", "getwindowfocus.stdout", "4194318\n");
  behave("xprop", "stdout", "_NET_WM_NAME = \"Draft — notes.md\"\n");
  EXPECT_EQ(insert::frontmost_app(), "Draft — notes.md");
  EXPECT_THAT(call_names(), ElementsAre("xdotool", "xdotool", "xprop"));
  EXPECT_THAT(calls().at(1).args, ElementsAre("getwindowfocus"));
  EXPECT_THAT(calls().at(2).args, ElementsAre("-id", "4194318", "-notype", "_NET_WM_NAME", "WM_NAME"));
  // A successful fallback is no failure: xdotool's complaint on standard error must not reach the
  // log.
  EXPECT_EQ(log_text(), "");
}

TEST_F(LinuxFlavour, WaylandSessionsUseWlClipboard) {
  // xclip is present too, so the session type has to make the choice, not which tool happens to
  // exist.
  install({"wl-copy", "wl-paste", "xclip"});
  // Set after SetUp() has made the services, so this also shows that the variable is read when a
  // tool is needed, not when the services are built.
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_TRUE(insert::set_clipboard("Café ⟦KEEP1⟧ — 😀"));
  EXPECT_EQ(insert::detail::pbpaste(), "Café ⟦KEEP1⟧ — 😀");
  const auto all = calls();
  // Exactly two calls means xclip was not tried as well.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "wl-copy");
  EXPECT_THAT(all[0].args, ElementsAre("--type", "text/plain;charset=utf-8"));
  EXPECT_EQ(all[1].name, "wl-paste");
  // Without --no-newline wl-paste may add a line end that was not in the copied text.
  EXPECT_THAT(all[1].args, ElementsAre("--no-newline", "--type", "text"));
}

TEST_F(LinuxFlavour, MissingToolsFailWithTheLogLine) {
  // With no names and only_fakes, PATH is a single empty directory, so each lookup of a tool
  // fails.
  install({}, /*only_fakes=*/true);
  EXPECT_EQ(insert::set_clipboard("x").error(), "xclip: No such file or directory");
  const insert::Insertion failed = insert::insert_at_cursor("x");
  EXPECT_EQ(failed.outcome, insert::FAILED);
  EXPECT_EQ(failed.reason, "xclip: No such file or directory");
  // The two readers report failure differently: the clipboard comes back as an empty string, the
  // window title as no value.
  EXPECT_EQ(insert::detail::pbpaste(), "");
  EXPECT_EQ(insert::frontmost_app(), std::nullopt);
  // The results of these three calls are not looked at here. Their failures are checked through
  // the log below.
  notify::notify("Quillory", "hello");
  desktop::edit_file(test_dir() / "voice-profile.yaml");
  desktop::play_audio(test_dir() / "take.wav");
  EXPECT_FALSE(desktop::can_play_audio());
  EXPECT_TRUE(desktop::accessibility_trusted()) << "no permission to ask for on Linux";
  // The notification's failure may be logged after notify() has returned, so the test waits for
  // that line before it takes its copy of the log.
  EXPECT_TRUE(wait_until([&] { return log_text().find("[Notify]") != std::string::npos; }));
  const std::string log = log_text();
  EXPECT_THAT(log, HasSubstr("] [Insert] xclip failed: xclip: No such file or directory\n"));
  EXPECT_THAT(log, HasSubstr("] [Insert] frontmost_app failed: xdotool: No such file or directory\n"));
  EXPECT_THAT(log, HasSubstr("] [Notify] failed: notify-send: No such file or directory\n"));
  EXPECT_THAT(log, HasSubstr("] [Main] edit_file failed: xdg-open: No such file or directory\n"));
  // aplay is named although paplay is missing too, because it is the last player tried.
  EXPECT_THAT(log, HasSubstr("] [Main] play_audio failed: aplay: No such file or directory\n"));
}

// The middle case between INSERTED and FAILED: the clipboard was set but no key could be sent, so
// the outcome is CLIPBOARD with xdotool's error as the reason. The earlier text is not put back,
// since the writer still has to paste the new one by hand.
TEST_F(LinuxFlavour, WithoutXdotoolTheTextStaysOnTheClipboard) {
  install({"xclip"}, /*only_fakes=*/true);
  set_clipboard_file("earlier");
  const insert::Insertion left = insert::insert_at_cursor("dictated");
  EXPECT_EQ(left.outcome, insert::CLIPBOARD);
  EXPECT_EQ(left.reason, "xdotool: No such file or directory");
  EXPECT_EQ(clipboard_file(), "dictated");
  EXPECT_THAT(log_text(), HasSubstr("] [Insert] xdotool failed: xdotool: No such file or directory\n"));
}

TEST_F(LinuxFlavour, PlaysWithPaplayElseAplayAndEditsWithXdgOpen) {
  install({"aplay", "xdg-open"}, /*only_fakes=*/true);
  desktop::play_audio(test_dir() / "take.wav");
  desktop::edit_file(test_dir() / "voice-profile.yaml");
  // Both programs must be recorded before the next install(), which moves calls() to a new
  // directory. Only the number is checked, not the order.
  ASSERT_TRUE(wait_for_calls(2));
  install({"paplay", "aplay"}, /*only_fakes=*/true);
  desktop::play_audio(test_dir() / "take.wav");
  // One call is enough, as the count starts from zero again after the second install().
  ASSERT_TRUE(wait_for_calls(1));
  EXPECT_THAT(call_names(), ElementsAre("paplay"));
  // Covers only what was logged since the second install().
  EXPECT_EQ(log_text(), "");
}

}  // namespace
}  // namespace quillory::testing
