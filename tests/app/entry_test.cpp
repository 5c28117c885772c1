// The quillory executable as a writer starts it: one copy per user.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include "core/frame/paths.h"
#include "support/test_support.h"

namespace quillory {
namespace {

using testing::Child;
using testing::ProcessOptions;

// True while some process holds the lock on app.lock (probing never keeps it).
bool lock_is_held() {
  // Opened without O_CREAT, so probing never makes the file: before the first copy has created
  // app.lock the answer is simply false.
  const int fd = ::open((paths::SUPPORT_DIR() / "app.lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // LOCK_NB makes flock return at once instead of waiting for the holder. If the probe does get
  // the lock, the close that follows gives it back, since no other descriptor shares this open
  // file.
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

// The offscreen platform lets the app run with no display.
ProcessOptions app_env() {
  ProcessOptions o;
  o.env["QT_QPA_PLATFORM"] = "offscreen";
  o.timeout_s = 30;
  return o;
}

TEST(Entry, SecondCopyRefusesAndTheFirstKeepsRunning) {
  Child first({QUILLORY_BIN}, app_env());
  ASSERT_TRUE(testing::wait_until(lock_is_held)) << "the first copy never took the lock";

  // Extra arguments must not get a second copy past the lock: all three command lines give the
  // same answer and exit code 0.
  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{QUILLORY_BIN}, {QUILLORY_BIN, "-c"}, {QUILLORY_BIN, "-c", "import os"}}) {
    const auto second = testing::run_process(argv, app_env());
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.out, "Quillory is already running.\n");
  }
  EXPECT_TRUE(first.running());
  const std::string log = testing::read_file(paths::LOG_PATH());
  // The line comes from the refused copies, which write to the same log as the running one.
  EXPECT_NE(log.find("] [Main] another instance holds the lock; exiting\n"), std::string::npos) << log;

  // Killed outright, the first copy's lock goes with it; the stale file blocks nothing.
  first.kill();
  // Checked once, without waiting, so first.kill() must not return before the process is gone and
  // the kernel has dropped its lock.
  EXPECT_FALSE(lock_is_held());
  Child third({QUILLORY_BIN}, app_env());
  EXPECT_TRUE(testing::wait_until(lock_is_held));
  EXPECT_TRUE(third.running());
}

// xdotool ends the name with a newline, which is why the comparisons below carry one.
std::string active_window_name() {
  return testing::run_process({"xdotool", "getactivewindow", "getwindowname"}).out;
}

// From a launcher a second start must show something: the running window comes to the front.
TEST(Entry, ASecondStartBringsTheRunningWindowToTheFront) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test harness's X display";
  ProcessOptions xcb = app_env();
  xcb.env["QT_QPA_PLATFORM"] = "xcb";
  // nullopt takes the variable out of the child's environment.
  xcb.env["WAYLAND_DISPLAY"] = std::nullopt;
  Child first({QUILLORY_BIN}, xcb);
  ASSERT_TRUE(testing::wait_until([] { return active_window_name() == "Quillory\n"; }, 20))
      << active_window_name();
  // Another window has to be active first, or the last check would pass without anything being
  // raised.
  Child other({"xterm", "-T", "Another window"});
  ASSERT_TRUE(testing::wait_until([] { return active_window_name() == "Another window\n"; }, 20))
      << active_window_name();

  const auto second = testing::run_process({QUILLORY_BIN}, xcb);
  EXPECT_EQ(second.out, "Quillory is already running.\n");
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_TRUE(testing::wait_until([] { return active_window_name() == "Quillory\n"; }, 10))
      << active_window_name();
}

TEST(Entry, HelpAndVersionAnswerWithoutAWindow) {
  ProcessOptions o = app_env();
  o.env["DISPLAY"] = std::nullopt;  // a window would fail here: none is opened
  const auto help = testing::run_process({QUILLORY_BIN, "--help"}, o);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("Usage: quillory [--help | --version]\n")) << help.out;
  const auto version = testing::run_process({QUILLORY_BIN, "--version"}, o);
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_TRUE(version.out.starts_with("quillory 0.1.0")) << version.out;
  EXPECT_FALSE(lock_is_held());
}

TEST(Entry, NoDesktopSessionIsSaidPlainly) {
  ProcessOptions o;
  // Not app_env(): its offscreen platform would let the app start without a display.
  o.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt}};
  const auto r = testing::run_process({QUILLORY_BIN}, o);
  EXPECT_EQ(r.signal, 0) << "crashed instead of explaining";
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Quillory needs a desktop session: neither DISPLAY nor WAYLAND_DISPLAY is set.\n");
}

}  // namespace
}  // namespace quillory
