// The Linux desktop services with the real tools on the test harness's X display:
// xclip, xdotool (into a real Qt window), notify-send without a notification daemon.

#include <gmock/gmock.h>

#include <QApplication>
#include <QLineEdit>
#include <QVBoxLayout>
#include <QWidget>
#include <atomic>
#include <thread>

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
  window.setWindowTitle("Quillory paste target");
  auto* edit = new QLineEdit(&window);
  (new QVBoxLayout(&window))->addWidget(edit);
  window.resize(400, 80);
  window.show();
  window.activateWindow();
  edit->setFocus();
  ASSERT_TRUE(pump_until([&] { return window.isActiveWindow() && edit->hasFocus(); }, 10s));
  // The window manager has made it active: frontmost_app must see it too.
  ASSERT_TRUE(pump_until([] { return insert::frontmost_app() == "Quillory paste target"; }, 5s))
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
  EXPECT_EQ(front, "Quillory paste target");
  EXPECT_EQ(outcome, insert::INSERTED);
  EXPECT_TRUE(pump_until([] { return x_clipboard() == "earlier clipboard text"; }, 5s)) << debug_log();
  EXPECT_EQ(edit->text().toStdString(), DICTATED) << "pasted once";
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
