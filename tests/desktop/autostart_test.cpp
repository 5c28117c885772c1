// "Open at login": the login item's file in a temporary home, for Linux and macOS.

#include "core/desktop/autostart.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace quillory::autostart {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class Autostart : public ::testing::Test {
 protected:
  // `home` is initialised before this body runs, so the path is ready to use. Clearing it gives
  // each test a home without a login item; removing a directory that does not exist is no error.
  Autostart() { fs::remove_all(home); }
  const fs::path home = testing::test_dir() / "autostart-home";
};

// The last argument stands for XDG_CONFIG_HOME, with nullptr for unset. An absolute value replaces
// ~/.config on Linux; macOS ignores it. The platform is an argument too, so both layouts can be
// checked on one machine.
TEST_F(Autostart, EntryPathPerPlatform) {
  const std::string id = APP_ID;
  EXPECT_EQ(entry_path(Platform::Linux, "/home/w", nullptr), "/home/w/.config/autostart/" + id + ".desktop");
  EXPECT_EQ(entry_path(Platform::Linux, "/home/w", "/cfg"), "/cfg/autostart/" + id + ".desktop");
  EXPECT_EQ(entry_path(Platform::Linux, "/home/w", "relative/cfg"),
            "/home/w/.config/autostart/" + id + ".desktop")
      << "a relative XDG_CONFIG_HOME is ignored, as the XDG rules say";
  EXPECT_EQ(entry_path(Platform::MacOS, "/Users/w", "/cfg"),
            "/Users/w/Library/LaunchAgents/" + id + ".plist");
}

TEST_F(Autostart, LinuxEntryIsWrittenRemovedAndValid) {
  const LoginItem item(Platform::Linux, entry_path(Platform::Linux, home, nullptr), "/usr/bin/quillory");
  EXPECT_FALSE(item.enabled());
  ASSERT_TRUE(item.set_enabled(true));
  EXPECT_TRUE(item.enabled());
  const std::string text = read_file(item.entry());
  // The line breaks on both sides make this match the whole line, so a longer path or extra
  // arguments would fail.
  EXPECT_NE(text.find("\nExec=/usr/bin/quillory\n"), std::string::npos) << text;
  EXPECT_NE(text.find(std::string("\nIcon=") + APP_ID + "\n"), std::string::npos) << text;
  // Calls an external program, so the test needs desktop-file-validate installed.
  const auto valid = testing::run_process({"desktop-file-validate", item.entry().string()});
  EXPECT_EQ(valid.exit_code, 0) << valid.out << valid.err;

  ASSERT_TRUE(item.set_enabled(false));
  EXPECT_FALSE(fs::exists(item.entry()));
  EXPECT_FALSE(item.enabled());
  EXPECT_TRUE(item.set_enabled(false)) << "removing what is not there is fine";
}

// A program path with spaces or shell characters still starts that program: quoted and
// escaped as the Exec key requires, and accepted by the desktop's own validator.
TEST_F(Autostart, ExecQuotesWhatNeedsIt) {
  // Two layers of escaping meet here. Quoting turns $ into \$, and the file's own string escaping
  // doubles that backslash, so the file holds \\$HOME, written with four backslashes in C++. A
  // percent sign is doubled because a single one starts a field code. The first row needs no
  // quotes at all.
  struct Row {
    const char* path;
    const char* exec;
  } rows[] = {
      {"/opt/quillory-0.1/bin/quillory", "Exec=/opt/quillory-0.1/bin/quillory"},
      {"/home/w/My Apps/quillory", "Exec=\"/home/w/My Apps/quillory\""},
      {"/home/w/$HOME/100%/quillory", "Exec=\"/home/w/\\\\$HOME/100%%/quillory\""},
      {"/home/w/a\"b/quillory", "Exec=\"/home/w/a\\\\\"b/quillory\""},
  };
  for (const Row& row : rows) {
    const LoginItem item(Platform::Linux, entry_path(Platform::Linux, home, nullptr), row.path);
    ASSERT_TRUE(item.set_enabled(true));
    const std::string text = read_file(item.entry());
    EXPECT_NE(text.find(std::string("\n") + row.exec + "\n"), std::string::npos) << row.path << "\n" << text;
    const auto valid = testing::run_process({"desktop-file-validate", item.entry().string()});
    EXPECT_EQ(valid.exit_code, 0) << row.path << ": " << valid.out << valid.err;
  }
}

TEST_F(Autostart, AHandMadeEntryShowsAsItIs) {
  const LoginItem item(Platform::Linux, entry_path(Platform::Linux, home, nullptr), "/usr/bin/quillory");
  // Only the [Desktop Entry] group counts, so Hidden=true under another group changes nothing.
  // Windows line endings and spaces around the equals sign are accepted. The Exec value need not
  // match the item's own program: "quillory" here differs from /usr/bin/quillory and still counts
  // as enabled.
  struct Row {
    const char* name;
    std::string text;
    bool enabled;
  } rows[] = {
      {"plain", "[Desktop Entry]\nType=Application\nName=Q\nExec=quillory\n", true},
      {"hidden", "[Desktop Entry]\nType=Application\nExec=quillory\nHidden=true\n", false},
      {"GNOME switch off", "[Desktop Entry]\r\nExec=quillory\r\nX-GNOME-Autostart-enabled = false\r\n",
       false},
      {"GNOME switch on", "[Desktop Entry]\nExec=quillory\nX-GNOME-Autostart-enabled=true\n", true},
      {"Hidden in another group", "[Desktop Entry]\nExec=quillory\n[Desktop Action x]\nHidden=true\n", true},
  };
  for (const Row& row : rows) {
    write_file(item.entry(), row.text);
    EXPECT_EQ(item.enabled(), row.enabled) << row.name;
  }
  // Switching on replaces a hidden entry with ours.
  write_file(item.entry(), rows[1].text);
  ASSERT_TRUE(item.set_enabled(true));
  EXPECT_TRUE(item.enabled());
}

TEST_F(Autostart, MacLaunchAgent) {
  // The path holds spaces and an ampersand. The spaces need no quoting, since the whole path is
  // one string element in the array, but the ampersand must become &amp; to keep the XML valid.
  const LoginItem item(Platform::MacOS, entry_path(Platform::MacOS, home, nullptr),
                       "/Applications/Q & A.app/Contents/MacOS/quillory");
  EXPECT_FALSE(item.enabled());
  ASSERT_TRUE(item.set_enabled(true));
  EXPECT_TRUE(item.enabled());
  const std::string text = read_file(item.entry());
  EXPECT_NE(text.find(std::string("<key>Label</key>\n\t<string>") + APP_ID + "</string>"), std::string::npos)
      << text;
  EXPECT_NE(
      text.find(
          "<array>\n\t\t<string>/Applications/Q &amp; A.app/Contents/MacOS/quillory</string>\n\t</array>"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("<key>RunAtLoad</key>\n\t<true/>"), std::string::npos) << text;
  ASSERT_TRUE(item.set_enabled(false));
  EXPECT_FALSE(fs::exists(item.entry()));
}

TEST_F(Autostart, AFailureSaysWhy) {
  // A plain file takes the place of the directory the entry belongs in, so the entry cannot be
  // created there.
  write_file(home / ".config" / "autostart", "a file where the directory goes");
  const LoginItem item(Platform::Linux, entry_path(Platform::Linux, home, nullptr), "/usr/bin/quillory");
  const Status on = item.set_enabled(true);
  ASSERT_FALSE(on);
  EXPECT_TRUE(on.error().starts_with("Could not add the login item: ")) << on.error();
  // Asking for the state must also cope with the blocked path and answer false.
  EXPECT_FALSE(item.enabled());
}

}  // namespace
}  // namespace quillory::autostart
