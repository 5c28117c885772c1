// The Linux desktop services with the real tools on the test harness's X display:
// xclip, xdotool (into a real Qt window and real terminals), notify-send without a
// notification daemon.

#include <gmock/gmock.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>
#include <atomic>
#include <thread>

#include "core/desktop/child_process.h"
#include "core/desktop/desktop.h"
#include "core/desktop/insert.h"
#include "core/desktop/notify.h"
#include "core/frame/paths.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace quillory::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string DICTATED = "Café ⟦KEEP1⟧ — 😀";

std::string x_clipboard() {
  ProcessOptions options;
  options.timeout_s = 5;
  return run_process({"xclip", "-selection", "clipboard", "-out"}, options).out;
}

std::string debug_log() {
  return std::filesystem::exists(paths::LOG_PATH()) ? read_file(paths::LOG_PATH()) : "";
}

// A program running beside the test on its display, ended with the test.
class Spawned {
 public:
  explicit Spawned(std::vector<std::string> argv) {
    // Terminals decode pasted bytes by the locale, as in any writer's session. Everything is
    // prepared before the fork: the child of a threaded process may only exec.
    argv.insert(argv.begin(), {"env", "LANG=C.UTF-8", "LC_ALL=C.UTF-8"});
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Spawned() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

 private:
  pid_t pid_ = -1;
};

class RealDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test harness's X display";
    unsetenv("WAYLAND_DISPLAY");
    desktop::install_desktop_services(platform::make_desktop_services(Platform::Linux));
  }
  void TearDown() override { desktop::install_desktop_services(nullptr); }
};

TEST_F(RealDesktop, ClipboardRoundTripsThroughXclip) {
  ASSERT_TRUE(insert::set_clipboard(DICTATED)) << debug_log();
  EXPECT_EQ(x_clipboard(), DICTATED);
  EXPECT_EQ(insert::detail::pbpaste(), DICTATED);
  ASSERT_TRUE(insert::set_clipboard("line one\nline two\n"));
  EXPECT_EQ(insert::detail::pbpaste(), "line one\nline two\n");
}

// Runs Qt's event loop until `condition` holds or `timeout` passes.
bool pump_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

TEST_F(RealDesktop, PastesIntoTheFocusedWindowAndTheEarlierTextReturns) {
  // A real window on the harness's display: the keystroke travels through the X server.
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  int argc = 1;
  char name[] = "linux_desktop_tests";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  QWidget window;
  window.setWindowTitle("Notes — Quillory paste target 😀");
  auto* edit = new QLineEdit(&window);
  (new QVBoxLayout(&window))->addWidget(edit);
  window.resize(400, 80);
  window.show();
  window.activateWindow();
  edit->setFocus();
  ASSERT_TRUE(pump_until([&] { return window.isActiveWindow() && edit->hasFocus(); }, 10s));
  // The window manager has made it active: frontmost_app must see it too.
  ASSERT_TRUE(pump_until([] { return insert::frontmost_app() == "Notes — Quillory paste target 😀"; }, 5s))
      << debug_log();

  ASSERT_TRUE(insert::set_clipboard("earlier clipboard text"));
  std::atomic<bool> done = false;
  std::optional<std::string> front;
  std::string outcome;
  // Off the UI thread, as in a dictation: the line edit needs the event loop to paste.
  std::thread worker([&] {
    front = insert::frontmost_app();
    outcome = insert::insert_at_cursor(DICTATED).outcome;
    done = true;
  });
  const bool pasted = pump_until([&] { return done && edit->text().toStdString() == DICTATED; }, 15s);
  worker.join();
  EXPECT_TRUE(pasted) << "line edit holds \"" << edit->text().toStdString() << "\"\n" << debug_log();
  EXPECT_EQ(front, "Notes — Quillory paste target 😀");
  EXPECT_EQ(outcome, insert::INSERTED);
  EXPECT_TRUE(pump_until([] { return x_clipboard() == "earlier clipboard text"; }, 5s)) << debug_log();
  EXPECT_EQ(edit->text().toStdString(), DICTATED) << "pasted once";
}

TEST_F(RealDesktop, DictationArrivesInRealTerminals) {
  // Each terminal runs `cat > file`: what it received from the paste is read back from there.
  struct Case {
    const char* name;
    std::vector<std::string> argv;  // the title and the command follow
  } cases[] = {
      {"xterm", {"xterm", "-T"}},
      {"rxvt-unicode", {"urxvt", "-title"}},
      {"sakura (VTE)", {"sakura", "-t"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!child_process::find_executable(c.argv[0])) {
      ADD_FAILURE() << c.argv[0] << " is missing: run scripts/bootstrap";
      continue;
    }
    const std::string title = std::string("Notes — ") + c.name + " 😀";
    const auto received = test_dir() / (c.argv[0] + ".txt");
    const std::string cat = "cat > '" + received.string() + "'";
    std::vector<std::string> argv = c.argv;
    argv.push_back(title);
    if (c.argv[0] == "sakura") {
      argv.insert(argv.end(), {"-x", "sh -c \"" + cat + "\""});
    } else {
      argv.insert(argv.end(), {"-e", "sh", "-c", cat});
    }
    Spawned terminal(argv);
    // The title, em dash and emoji included, names the terminal once it is active.
    ASSERT_TRUE(
        wait_until([&] { return std::filesystem::exists(received) && insert::frontmost_app() == title; }, 20))
        << "frontmost: " << insert::frontmost_app().value_or("(none)") << "\n"
        << debug_log();
    std::this_thread::sleep_for(300ms);  // the shell has started cat; let the window settle too

    ASSERT_TRUE(insert::set_clipboard("earlier clipboard text"));
    // xclip stays behind as PRIMARY's owner, as a selection in another window would.
    ASSERT_TRUE(
        child_process::run({"xclip", "-selection", "primary", "-in"}, 5s, "earlier selection").succeeded());
    EXPECT_EQ(insert::insert_at_cursor(DICTATED).outcome, insert::INSERTED) << debug_log();
    std::this_thread::sleep_for(300ms);
    ProcessOptions options;
    options.timeout_s = 5;
    run_process({"xdotool", "key", "--clearmodifiers", "Return"}, options);
    EXPECT_TRUE(wait_until([&] { return read_file(received) == DICTATED + "\n"; }, 10))
        << "the terminal received \"" << read_file(received) << "\"";
    EXPECT_TRUE(wait_until([] { return x_clipboard() == "earlier clipboard text"; }, 5));
    EXPECT_TRUE(wait_until(
        [] {
          return run_process({"xclip", "-selection", "primary", "-out"}).out == "earlier selection";
        },
        5))
        << "PRIMARY holds \"" << run_process({"xclip", "-selection", "primary", "-out"}).out << "\"";
  }
}

TEST_F(RealDesktop, NotifySendWithoutADaemonFailsFastWithTheLogLine) {
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs the harness's D-Bus session";
  notify::notify("Quillory", "12 words captured in 46 seconds.");
  ASSERT_TRUE(wait_until([] { return debug_log().find("[Notify] failed: ") != std::string::npos; }, 10));
  const std::string log = debug_log();
  EXPECT_THAT(log, HasSubstr("] [Notify] failed: notify-send exited with status 1: "));
  EXPECT_THAT(log, HasSubstr("org.freedesktop.Notifications"));
  EXPECT_THAT(log, Not(HasSubstr("timed out")));
}

}  // namespace
}  // namespace quillory::testing
