// The quillory executable as a writer starts it: one copy per user.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <utility>

#include "core/frame/paths.h"
#include "support/test_support.h"

namespace quillory {
namespace {

using testing::Child;
using testing::ProcessOptions;

// True while some process holds the lock on app.lock (probing never keeps it).
bool lock_is_held() {
  const int fd = ::open((paths::SUPPORT_DIR() / "app.lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

ProcessOptions app_env() {
  ProcessOptions o;
  o.env["QT_QPA_PLATFORM"] = "offscreen";
  o.timeout_s = 30;
  return o;
}

TEST(Entry, SecondCopyRefusesAndTheFirstKeepsRunning) {
  Child first({QUILLORY_BIN}, app_env());
  ASSERT_TRUE(testing::wait_until(lock_is_held)) << "the first copy never took the lock";

  for (const std::vector<std::string>& argv :
       {std::vector<std::string>{QUILLORY_BIN}, {QUILLORY_BIN, "-c"}, {QUILLORY_BIN, "-c", "import os"}}) {
    const auto second = testing::run_process(argv, app_env());
    EXPECT_EQ(second.exit_code, 0);
    EXPECT_EQ(second.out, "Quillory is already running.\n");
  }
  EXPECT_TRUE(first.running());
  const std::string log = testing::read_file(paths::LOG_PATH());
  EXPECT_NE(log.find("] [Main] another instance holds the lock; exiting\n"), std::string::npos) << log;

  // Killed outright, the first copy's lock goes with it; the stale file blocks nothing.
  first.kill();
  EXPECT_FALSE(lock_is_held());
  Child third({QUILLORY_BIN}, app_env());
  EXPECT_TRUE(testing::wait_until(lock_is_held));
  EXPECT_TRUE(third.running());
}

std::string active_window_name() {
  return testing::run_process({"xdotool", "getactivewindow", "getwindowname"}).out;
}

// From a launcher a second start must show something: the running window comes to the front.
TEST(Entry, ASecondStartBringsTheRunningWindowToTheFront) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test harness's X display";
  ProcessOptions xcb = app_env();
  xcb.env["QT_QPA_PLATFORM"] = "xcb";
  xcb.env["WAYLAND_DISPLAY"] = std::nullopt;
  Child first({QUILLORY_BIN}, xcb);
  ASSERT_TRUE(testing::wait_until([] { return active_window_name() == "Quillory\n"; }, 20))
      << active_window_name();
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

// Logout (SIGTERM), a closed terminal (SIGHUP) and Ctrl+C (SIGINT) end the app the way a
// window close does: status 0, the remote-control socket removed, the signal in debug.log.
TEST(Entry, SessionSignalsQuitAsTheWindowCloseDoes) {
  const std::filesystem::path runtime = testing::test_dir() / "run";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  ProcessOptions options = app_env();
  options.env["XDG_RUNTIME_DIR"] = runtime.string();
  const std::filesystem::path socket = runtime / "quillory" / "control.sock";
  for (const auto& [signal, name] :
       {std::pair{SIGTERM, "Terminated"}, {SIGHUP, "Hangup"}, {SIGINT, "Interrupt"}}) {
    Child app({QUILLORY_BIN}, options);
    ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(socket); }, 20)) << name;
    ASSERT_EQ(::kill(app.pid(), signal), 0);
    int status = -1;
    ASSERT_TRUE(testing::wait_until([&] { return ::waitpid(app.pid(), &status, WNOHANG) == app.pid(); }, 10))
        << name << ": still running";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << ": status " << status;
    EXPECT_FALSE(std::filesystem::exists(socket)) << name << ": the close path did not run";
    const std::string log = testing::read_file(paths::LOG_PATH());
    EXPECT_NE(log.find(std::string("[Main] ") + name + ": quitting as a window close does"),
              std::string::npos)
        << log;
  }
}

TEST(Entry, NoDesktopSessionIsSaidPlainly) {
  ProcessOptions o;
  o.env = {{"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt}};
  const auto r = testing::run_process({QUILLORY_BIN}, o);
  EXPECT_EQ(r.signal, 0) << "crashed instead of explaining";
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Quillory needs a desktop session: neither DISPLAY nor WAYLAND_DISPLAY is set.\n");
}

}  // namespace
}  // namespace quillory
