// The Linux desktop services' choices (tool, arguments, paste key) and their failures
// when tools are missing, with fake tools first on PATH.

#include <gmock/gmock.h>

#include "core/desktop/insert.h"
#include "core/desktop/notify.h"
#include "fake_tools.h"
#include "platform/linux/desktop_services.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace quillory::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class LinuxFlavour : public FakeTools {
 protected:
  void SetUp() override {
    if (const char* wayland = std::getenv("WAYLAND_DISPLAY")) saved_wayland_ = wayland;
    unsetenv("WAYLAND_DISPLAY");
    desktop::Timeouts t;
    t.frontmost = t.clipboard = t.paste = t.notify = 1500ms;
    desktop::install_desktop_services(platform::make_desktop_services(Platform::Linux, t));
  }
  void TearDown() override {
    if (saved_wayland_)
      setenv("WAYLAND_DISPLAY", saved_wayland_->c_str(), 1);
    else
      unsetenv("WAYLAND_DISPLAY");
    FakeTools::TearDown();
  }
  std::optional<std::string> saved_wayland_;
};

TEST_F(LinuxFlavour, TerminalsGetCtrlShiftV) {
  install({"xclip", "xdotool", "xprop"});
  behave("xdotool", "getactivewindow.stdout", "4194311\n");
  const std::pair<const char*, const char*> cases[] = {
      {"WM_CLASS(STRING) = \"quillory\", \"Quillory\"\n", "ctrl+v"},
      {"WM_CLASS(STRING) = \"xterm\", \"XTerm\"\n", "ctrl+shift+v"},
      {"WM_CLASS(STRING) = \"gnome-terminal-server\", \"Gnome-terminal\"\n", "ctrl+shift+v"},
      {"WM_CLASS(STRING) = \"Alacritty\", \"Alacritty\"\n", "ctrl+shift+v"},
      {"WM_CLASS(STRING) = \"Navigator\", \"firefox-esr\"\n", "ctrl+v"},
      {"WM_CLASS:  not found.\n", "ctrl+v"},
  };
  for (const auto& [wm_class, key] : cases) {
    SCOPED_TRACE(wm_class);
    behave("xprop", "stdout", wm_class);
    const size_t before = calls().size();
    EXPECT_EQ(insert::insert_at_cursor("hello", false).outcome, insert::INSERTED);
    const auto all = calls();
    ASSERT_EQ(all.size(), before + 4);
    EXPECT_THAT(all[before].args, ElementsAre("-selection", "clipboard", "-in"));
    EXPECT_EQ(all[before].input, "hello");
    EXPECT_THAT(all[before + 1].args, ElementsAre("getactivewindow"));
    EXPECT_THAT(all[before + 2].args, ElementsAre("-id", "4194311", "WM_CLASS"));
    EXPECT_THAT(all[before + 3].args, ElementsAre("key", "--clearmodifiers", key));
  }
}

TEST_F(LinuxFlavour, WindowClassParsingAndTerminalNames) {
  using linux_desktop::detail::is_terminal_class;
  using linux_desktop::detail::parse_wm_class;
  EXPECT_THAT(parse_wm_class("WM_CLASS(STRING) = \"xterm\", \"XTerm\"\n"), ElementsAre("xterm", "XTerm"));
  EXPECT_TRUE(parse_wm_class("WM_CLASS:  not found.\n").empty());
  for (const char* name : {"xterm", "XTerm", "URxvt", "konsole", "kitty", "foot", "st-256color",
                           "xfce4-terminal", "org.wezfurlong.wezterm", "Terminator", "lxterminal"})
    EXPECT_TRUE(is_terminal_class(name)) << name;
  for (const char* name : {"Quillory", "firefox-esr", "Navigator", "code", "emacs", "gedit", "st-app", ""})
    EXPECT_FALSE(is_terminal_class(name)) << name;
}

TEST_F(LinuxFlavour, FrontmostFallsBackToTheFocusedWindowWithoutAWindowManager) {
  install({"xdotool"});
  behave("xdotool", "getactivewindow.exit", "1");
  behave("xdotool", "getactivewindow.stderr",
         "Your windowmanager claims not to support _NET_ACTIVE_WINDOW\n");
  behave("xdotool", "getwindowfocus.stdout", "Draft — notes.md\n");
  EXPECT_EQ(insert::frontmost_app(), "Draft — notes.md");
  EXPECT_THAT(call_names(), ElementsAre("xdotool", "xdotool"));
  EXPECT_THAT(calls().at(1).args, ElementsAre("getwindowfocus", "getwindowname"));
  EXPECT_EQ(log_text(), "");
}

TEST_F(LinuxFlavour, WaylandSessionsUseWlClipboard) {
  install({"wl-copy", "wl-paste", "xclip"});
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_TRUE(insert::set_clipboard("Café ⟦KEEP1⟧ — 😀"));
  EXPECT_EQ(insert::detail::pbpaste(), "Café ⟦KEEP1⟧ — 😀");
  const auto all = calls();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].name, "wl-copy");
  EXPECT_THAT(all[0].args, ElementsAre("--type", "text/plain;charset=utf-8"));
  EXPECT_EQ(all[1].name, "wl-paste");
  EXPECT_THAT(all[1].args, ElementsAre("--no-newline", "--type", "text"));
}

TEST_F(LinuxFlavour, MissingToolsFailWithTheLogLine) {
  install({}, /*only_fakes=*/true);
  EXPECT_EQ(insert::set_clipboard("x").error(), "xclip: No such file or directory");
  const insert::Insertion failed = insert::insert_at_cursor("x");
  EXPECT_EQ(failed.outcome, insert::FAILED);
  EXPECT_EQ(failed.reason, "xclip: No such file or directory");
  EXPECT_EQ(insert::detail::pbpaste(), "");
  EXPECT_EQ(insert::frontmost_app(), std::nullopt);
  notify::notify("Quillory", "hello");
  desktop::edit_file(test_dir() / "voice-profile.yaml");
  desktop::play_audio(test_dir() / "take.wav");
  EXPECT_FALSE(desktop::can_play_audio());
  EXPECT_TRUE(desktop::accessibility_trusted()) << "no permission to ask for on Linux";
  EXPECT_TRUE(wait_until([&] { return log_text().find("[Notify]") != std::string::npos; }));
  const std::string log = log_text();
  EXPECT_THAT(log, HasSubstr("] [Insert] pbcopy failed: xclip: No such file or directory\n"));
  EXPECT_THAT(log, HasSubstr("] [Insert] frontmost_app failed: xdotool: No such file or directory\n"));
  EXPECT_THAT(log, HasSubstr("] [Notify] failed: notify-send: No such file or directory\n"));
  EXPECT_THAT(log, HasSubstr("] [Main] edit_file failed: xdg-open: No such file or directory\n"));
  EXPECT_THAT(log, HasSubstr("] [Main] play_audio failed: aplay: No such file or directory\n"));
}

TEST_F(LinuxFlavour, WithoutXdotoolTheTextStaysOnTheClipboard) {
  install({"xclip"}, /*only_fakes=*/true);
  set_clipboard_file("earlier");
  const insert::Insertion left = insert::insert_at_cursor("dictated");
  EXPECT_EQ(left.outcome, insert::CLIPBOARD);
  EXPECT_EQ(left.reason, "xdotool: No such file or directory");
  EXPECT_EQ(clipboard_file(), "dictated");
  EXPECT_THAT(log_text(), HasSubstr("] [Insert] osascript failed: xdotool: No such file or directory\n"));
}

TEST_F(LinuxFlavour, PlaysWithPaplayElseAplayAndEditsWithXdgOpen) {
  install({"aplay", "xdg-open"}, /*only_fakes=*/true);
  desktop::play_audio(test_dir() / "take.wav");
  desktop::edit_file(test_dir() / "voice-profile.yaml");
  ASSERT_TRUE(wait_for_calls(2));
  install({"paplay", "aplay"}, /*only_fakes=*/true);
  desktop::play_audio(test_dir() / "take.wav");
  ASSERT_TRUE(wait_for_calls(1));
  EXPECT_THAT(call_names(), ElementsAre("paplay"));
  EXPECT_EQ(log_text(), "");
}

}  // namespace
}  // namespace quillory::testing
