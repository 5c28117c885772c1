// The desktop portal's clients against a mock portal (mock_portal.py, python3-dbus) on a
// private session bus: the GlobalShortcuts hotkey in hold and toggle mode, the desktop's
// answers to BindShortcuts, a closed session made again, and a paste through RemoteDesktop.

#include "platform/linux/portal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/capture/hotkey.h"
#include "core/desktop/desktop.h"
#include "core/frame/app_info.h"
#include "platform/linux/desktop_services.h"
#include "platform/linux/portal_keyboard.h"
#include "platform/linux/portal_keys.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace quillory::linux_desktop {
namespace {

using testing::Child;
using testing::run_process;
using testing::test_dir;
using testing::wait_until;

// Runs the portal clients against a scripted desktop and checks both what they ask of it and what
// they make of its answers. A test steers the mock through short command runs: Set changes its
// answers, Fire sends a signal, and State returns the calls it has logged. A signal travels over
// the private bus to the listener, through the hold or toggle logic, and ends as "on" or "off" in
// the fixture's log. Answers must be set before the client makes its request, and a signal is
// fired only once the shortcut is bound. The last tests check the shortcut and keystroke texts
// without a bus.
const std::string MOCK = std::string(QUILLORY_SOURCE_DIR) + "/tests/wayland/mock_portal.py";
constexpr const char* PYTHON = "/usr/bin/python3";

// The listener under test, counting the key events it hands on, so a test can wait for
// each signal to have arrived before the next.
class Counting final : public KeyboardListener {
 public:
  Counting(std::atomic<int>& events) : events_(events) {}
  void start(Handler on_press, Handler on_release) override {
    // The count goes up after the handler has returned, so a test that sees it move knows the
    // event has been handed on in full.
    inner_.start([this, on_press](const Key& k) { on_press(k), ++events_; },
                 [this, on_release](const Key& k) { on_release(k), ++events_; });
  }
  void stop() override { inner_.stop(); }
  std::function<Key(const Key&)> canonical() const override { return inner_.canonical(); }
  void set_combination(const std::string& hotkey) override { inner_.set_combination(hotkey); }
  void set_notice(Notice notice) override { inner_.set_notice(std::move(notice)); }

 private:
  PortalKeyboardListener inner_;
  // Belongs to the fixture and must outlive the listener. As a reference it keeps counting when
  // the factory makes another listener.
  std::atomic<int>& events_;
};

class Portal : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine without the Python modules skips the test instead of failing it. TearDown still
    // runs then, with nothing to reset.
    if (run_process({PYTHON, "-c", "import dbus, gi"}).exit_code != 0)
      GTEST_SKIP() << "needs python3-dbus and python3-gi";
    const fs::path socket = test_dir() / "bus";
    const std::string address = "unix:path=" + socket.string();
    // Without a fork the daemon is the child process itself, so resetting bus_ ends it.
    bus_.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                          "--address=" + address});
    ASSERT_TRUE(wait_until([&] { return fs::exists(socket); }, 10)) << "no private bus";
    // Set before the mock starts, because child processes inherit the variable, and so do the
    // later command runs that must reach the same bus.
    setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    portal_.emplace(std::vector<std::string>{PYTHON, MOCK, "serve"});
    // A started process is not yet a service on the bus, so State is tried until the mock answers.
    ASSERT_TRUE(wait_until([&] { return mock("State").exit_code == 0; }, 15))
        << "the mock portal did not start";
  }
  void TearDown() override {
    // Reverse order of creation: the listener goes while the portal and the bus are still there to
    // talk to.
    hotkey_.reset();
    portal_.reset();
    bus_.reset();
  }

  testing::ProcessResult mock(const std::string& method, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {PYTHON, MOCK, "call", method};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
  }
  nlohmann::json state() {
    const auto out = mock("State");
    // Parsed twice because the command prints a JSON string whose content is itself a JSON
    // document.
    return nlohmann::json::parse(nlohmann::json::parse(out.out).get<std::string>());
  }
  int count(const std::string& call) {
    int n = 0;
    // Held in a named variable because the loop runs over a reference into it, and a temporary
    // would be gone before the first step.
    const nlohmann::json s = state();
    // Matches the entire log entry, arguments included, as in "SelectDevices 1".
    for (const auto& c : s["calls"]) n += c == call;
    return n;
  }
  // Waits until the desktop answered `binds` BindShortcuts and the answer reached the listener.
  bool bound(int binds = 1) {
    // The total is counted from the start of the test, so after a first bind bound(2) waits for
    // one more, not two. The log shows only that the request arrived at the mock, hence the pause
    // for the answer.
    if (!wait_until([&] { return count("BindShortcuts") >= binds; }, 15)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the Response is on its way
    return true;
  }
  // One signal from the desktop, waited for until the listener handed it on.
  void fire(const char* signal) {
    // Read before the signal goes out. Read afterwards, it could already include the event, and
    // the wait would run into its time limit.
    const int before = events_;
    ASSERT_EQ(mock("Fire", {signal}).out, "true\n");
    ASSERT_TRUE(wait_until([&] { return events_ > before; }, 5)) << signal << " never arrived";
  }

  // A failed ASSERT in a helper returns only from the helper, so callers wrap this and fire in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void listen(const std::string& mode) {
    // The clock is the fixture's now_, which stands still until a test moves it, so debounce
    // results don't depend on how long the mock takes.
    hotkey_.emplace([this] { return std::make_unique<Counting>(events_); }, [this] { return now_.load(); });
    // Registered before start, so that a notice about the first bind finds its handler.
    hotkey_->on_notice([this](const std::string& text) {
      std::lock_guard lock(mutex_);
      notices_.push_back(text);
    });
    ASSERT_TRUE(hotkey_->start(
        "<ctrl>+<alt>+d", mode, [this] { record("on"); }, [this] { record("off"); }));
  }
  void record(const char* what) {
    std::lock_guard lock(mutex_);
    if (!fired_.empty()) fired_ += ' ';
    fired_ += what;
  }
  std::string fired() {
    std::lock_guard lock(mutex_);
    return fired_;
  }
  std::vector<std::string> notices() {
    std::lock_guard lock(mutex_);
    return notices_;
  }

  std::optional<Child> bus_, portal_;
  // Its callbacks use members declared further down, which are destroyed before it. TearDown
  // therefore resets it while they still exist.
  std::optional<HotkeyListener> hotkey_;
  std::atomic<int> events_{0};
  std::atomic<double> now_{100.0};
  std::mutex mutex_;
  std::string fired_;
  std::vector<std::string> notices_;
};

TEST_F(Portal, RegistersTheApplicationThenBindsDictateWithTheCombination) {
  ASSERT_NO_FATAL_FAILURE(listen("hold"));
  ASSERT_TRUE(bound());
  const auto s = state();
  // Registration has to be the very first call, ahead of the session and the bind.
  EXPECT_EQ(s["calls"][0], "Register");
  EXPECT_EQ(s["app_ids"], nlohmann::json::array({APP_ID}));
  EXPECT_EQ(s["bound"],
            nlohmann::json::parse(
                R"([["dictate", {"description": "Dictate", "preferred_trigger": "CTRL+ALT+d"}]])"));
  EXPECT_TRUE(notices().empty());  // the desktop took the combination as it was
  hotkey_->stop();
  // Stopping the hotkey must also close the session on the desktop's side. The call arrives over
  // the bus, so it is waited for.
  EXPECT_TRUE(wait_until([&] { return count("Session.Close") == 1; }, 5));
}

// Activated and Deactivated through the unchanged hold/toggle state machine. "+0.2" moves
// the clock on; toggle taps closer than 0.3 s are one.
struct SignalRow {
  const char* name;
  const char* mode;
  // "A" is Activated, "D" is Deactivated, and an entry with a plus sign advances the clock by that
  // many seconds.
  std::vector<std::string> events;
  const char* fired;
};

class PortalSignals : public Portal, public ::testing::WithParamInterface<SignalRow> {};

TEST_P(PortalSignals, DriveTheHotkey) {
  const SignalRow& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(listen(row.mode));
  ASSERT_TRUE(bound());
  for (const std::string& e : row.events) {
    if (e.front() == '+') {
      now_ = now_ + std::stod(e.substr(1));
    } else {
      // The wait works even for events the hotkey logic ignores, such as a repeated "A", because
      // Counting sits below that logic.
      ASSERT_NO_FATAL_FAILURE(fire(e == "A" ? "Activated" : "Deactivated"));
    }
  }
  EXPECT_EQ(fired(), row.fired);
}

INSTANTIATE_TEST_SUITE_P(
    Wayland, PortalSignals,
    ::testing::Values(SignalRow{"hold press and release", "hold", {"A", "D"}, "on off"},
                      SignalRow{"hold repeat fires once", "hold", {"A", "A", "D"}, "on off"},
                      SignalRow{
                          "hold has no debounce", "hold", {"A", "D", "+0.1", "A", "D"}, "on off on off"},
                      SignalRow{"toggle taps", "toggle", {"A", "D", "+0.4", "A", "D"}, "on on"},
                      SignalRow{"toggle debounce", "toggle", {"A", "D", "+0.2", "A", "D"}, "on"},
                      SignalRow{"release without press", "hold", {"D", "A"}, "on"}),
    testing::RowName());

struct AnswerRow {
  const char* name;
  // Passed with the value to the mock's Set, which decides how it will answer.
  const char* key;
  const char* value;
  const char* notice;
};

class PortalAnswers : public Portal, public ::testing::WithParamInterface<AnswerRow> {};

TEST_P(PortalAnswers, AreSaidOnTheStatusLine) {
  const AnswerRow& row = GetParam();
  // Must come before listen, since starting the hotkey already sends the request this answer is
  // for.
  ASSERT_EQ(mock("Set", {row.key, row.value}).exit_code, 0);
  ASSERT_NO_FATAL_FAILURE(listen("hold"));
  ASSERT_TRUE(wait_until([&] { return !notices().empty(); }, 15)) << "no notice";
  // Compares the full list, so a second notice would fail the test too.
  EXPECT_EQ(notices(), std::vector<std::string>{row.notice});
}

INSTANTIATE_TEST_SUITE_P(
    Wayland, PortalAnswers,
    ::testing::Values(
        AnswerRow{"refused", "bind", "refuse",
                  "Hotkey: the desktop refused the shortcut — bind a key to the command \"quillory-cli "
                  "dictate toggle\" instead"},
        AnswerRow{"another key", "bind", "other-key", "Hotkey: the desktop bound Dictate to Ctrl+Alt+X"},
        AnswerRow{"no key", "bind", "no-key",
                  "Hotkey: the desktop gave Dictate no key — choose one in its shortcut settings"},
        AnswerRow{
            "no shortcut service", "missing", "org.freedesktop.portal.GlobalShortcuts",
            "Hotkey: bind a key to the command \"quillory-cli dictate toggle\" in your desktop's settings"}),
    testing::RowName());

TEST_F(Portal, ClosedSessionIsMadeAgain) {
  ASSERT_NO_FATAL_FAILURE(listen("hold"));
  ASSERT_TRUE(bound());
  ASSERT_EQ(mock("CloseSession").out, "true\n");
  // The second bind arrives without another start, so the listener itself has made the new
  // session.
  ASSERT_TRUE(bound(2));
  EXPECT_EQ(count("GlobalShortcuts.CreateSession"), 2);
  // Signals of the new session must still reach the hotkey that was started on the old one.
  ASSERT_NO_FATAL_FAILURE(fire("Activated"));
  ASSERT_NO_FATAL_FAILURE(fire("Deactivated"));
  EXPECT_EQ(fired(), "on off");
}

TEST_F(Portal, PasteSendsCtrlVThroughOneRemoteDesktopSession) {
  setenv("WAYLAND_DISPLAY", "wayland-test", 1);  // a Wayland session as far as the paste goes
  const auto services = platform::make_desktop_services(Platform::Linux);
  for (int paste = 0; paste < 2; ++paste) {
    // The checks in this loop are EXPECT, so a failed paste still reaches the unsetenv below and
    // the variable doesn't leak into later tests.
    const desktop::Paste sent = services->send_paste("pasted text");
    EXPECT_EQ(sent.outcome, desktop::Paste::Outcome::Sent) << sent.reason;
  }
  unsetenv("WAYLAND_DISPLAY");
  const auto s = state();
  // Pairs of keysym and state, 1 for down and 0 for up. 65507 is 0xffe3, the left Control key, and
  // 118 is "v". Control goes down first and comes up last.
  const auto ctrl_v = nlohmann::json::parse("[[65507, 1], [118, 1], [118, 0], [65507, 0]]");
  auto twice = ctrl_v;
  // Loops over ctrl_v and not over twice, which grows meanwhile and would invalidate its own
  // iterators.
  for (const auto& k : ctrl_v) twice.push_back(k);
  EXPECT_EQ(s["keysyms"], twice);
  EXPECT_EQ(count("RemoteDesktop.CreateSession"), 1);  // one consent for both pastes
  EXPECT_EQ(count("SelectDevices 1"), 1);              // the keyboard only
  EXPECT_EQ(count("Start"), 1);
}

TEST_F(Portal, RefusedRemoteDesktopSendsNothing) {
  // Makes the mock turn down the Start request, as a user declining the consent dialog would.
  ASSERT_EQ(mock("Set", {"start", "1"}).exit_code, 0);
  PortalKeys keys;
  const desktop::Paste refused = keys.press({0xffe3, 0x76}, std::chrono::seconds(5));
  EXPECT_EQ(refused.outcome, desktop::Paste::Outcome::Refused);
  EXPECT_EQ(refused.reason, "the desktop refused remote keyboard access");
  // A refusal must leave no key half pressed, so not even the first Control may have been sent.
  EXPECT_TRUE(state()["keysyms"].empty());

  ASSERT_EQ(mock("Set", {"missing", "org.freedesktop.portal.RemoteDesktop"}).exit_code, 0);
  // A separate object, so the refusal above has no part in this result. A missing service is
  // reported as NotRun, not as Refused.
  PortalKeys without;
  EXPECT_EQ(without.press({0x76}, std::chrono::seconds(5)).outcome, desktop::Paste::Outcome::NotRun);
}

// ---- The shortcut texts ------------------------------------------------------------------

TEST(PortalTrigger, FromTheHotkeyText) {
  // Modifiers come out in a fixed order, not as written: "<cmd>+<shift>+<space>" becomes
  // "SHIFT+LOGO+space". The result is empty when there is no plain key, when there are two, or
  // when a modifier is unknown, as in "<ctr>+d".
  struct Row {
    const char* hotkey;
    const char* trigger;
  };
  for (const Row& row :
       {Row{"<ctrl>+<alt>+d", "CTRL+ALT+d"}, Row{"<cmd>+<shift>+<space>", "SHIFT+LOGO+space"},
        Row{"<Control>+<Option>+<F5>", "CTRL+ALT+F5"}, Row{"<alt>+<enter>", "ALT+Return"},
        Row{"<ctrl>+é", "CTRL+eacute"}, Row{"<ctrl>+1", "CTRL+1"}, Row{"<ctrl>+<alt>", ""}, Row{"a+b", ""},
        Row{"<ctr>+d", ""}})
    EXPECT_EQ(portal::shortcut_trigger(row.hotkey), row.trigger) << row.hotkey;

  // Desktops word a shortcut in their own way, so case, spaces and names such as "Control" must
  // not matter. A missing modifier, another key or an empty description does.
  struct Same {
    const char* description;
    bool same;
  };
  for (const Same& row : {Same{"Ctrl+Alt+D", true}, Same{"CTRL+ALT+d", true}, Same{"Alt + Control + d", true},
                          Same{"Ctrl+Alt+X", false}, Same{"Ctrl+D", false}, Same{"", false}})
    EXPECT_EQ(portal::same_trigger(row.description, "<ctrl>+<alt>+d"), row.same) << row.description;
  EXPECT_TRUE(portal::same_trigger("Super+Space", "<cmd>+<space>"));
}

TEST(WaylandPaste, KeystrokesForWtypeAndThePortal) {
  // wtype waits 100 ms, then presses with -M, types with -k and releases with -m. Shift, pressed
  // last, is released first.
  EXPECT_EQ(detail::wtype_paste(false),
            (std::vector<std::string>{"wtype", "-s", "100", "-M", "ctrl", "-k", "v", "-m", "ctrl"}));
  EXPECT_EQ(detail::wtype_paste(true),
            (std::vector<std::string>{"wtype", "-s", "100", "-M", "ctrl", "-M", "shift", "-k", "v", "-m",
                                      "shift", "-m", "ctrl"}));
  // Lists presses only, in order. The releases follow when the keys are sent, as the paste test
  // above shows.
  EXPECT_EQ(detail::paste_keysyms(false), (std::vector<std::uint32_t>{0xffe3, 0x76}));
  EXPECT_EQ(detail::paste_keysyms(true), (std::vector<std::uint32_t>{0xffe3, 0xffe1, 0x76}));
}

}  // namespace
}  // namespace quillory::linux_desktop
