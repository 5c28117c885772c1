// The XInput2 keyboard listener and the hotkey on it, with real key events from xdotool on
// the harness's Xvfb.

#include "platform/linux/x11_keyboard.h"

#include <X11/keysym.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/capture/hotkey.h"
#include "core/frame/paths.h"
#include "support/test_support.h"
#include "xtest_keys.h"

namespace quillory::linux_desktop {
namespace {

using namespace std::chrono_literals;
using testing::run_process;
using testing::wait_until;

// The listener threads now running: a sanitizer's or a library's own threads do not count.
int thread_count() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    // A thread may end between the listing and this open. The name then stays empty and is not
    // counted.
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    // The comparison adds 1 or 0. Linux keeps only 15 bytes of a thread's name, so THREAD_NAME
    // must fit in that to match.
    n += name == X11KeyboardListener::THREAD_NAME;
  }
  return n;
}

// Runs xdotool to its end, so its events have been sent when this returns, though the listener may
// not have seen them yet. That is why the tests wait for a count afterwards. A failed ASSERT here
// leaves only this helper.
void xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::ProcessOptions options;
  options.timeout_s = 10;
  const auto result = run_process(argv, options);
  ASSERT_EQ(result.exit_code, 0) << result.err;
}

// Long enough for any stray event still on its way to arrive; the counts are then final.
void settle() { std::this_thread::sleep_for(200ms); }

// Counts callbacks. They run on the listener's thread while the test reads the numbers, hence the
// atomics. Both callbacks point back to this object, so it must not be moved or destroyed while a
// listener can still call them.
struct Counter {
  std::atomic<int> on{0}, off{0};
  HotkeyListener::Callback activate() {
    return [this] { ++on; };
  }
  HotkeyListener::Callback deactivate() {
    return [this] { ++off; };
  }
};

class X11Keys : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "needs the test harness's X display";
    // Taken before a test starts a listener, so later counts are compared with this and not with
    // zero.
    baseline_ = thread_count();
  }
  void TearDown() override {
    // Leave no key down for the next test.
    if (std::getenv("DISPLAY")) {
      // Names each key that the hotkey tests press, so a test that stops between keydown and keyup
      // does not leave one held. The result is ignored, since this is only tidying up.
      run_process({"xdotool", "keyup", "ctrl+alt+shift+super+d+k+space"});
    }
  }
  // Gets a way to make a listener and not a finished one, because a start after a stop needs a new
  // one.
  HotkeyListener hotkey_{[] { return std::make_unique<X11KeyboardListener>(); },
                         quillory::detail::monotonic_seconds};
  int baseline_ = 0;
};

TEST_F(X11Keys, HoldFiresOnceOnPressAndOnceOnRelease) {
  Counter c;
  ASSERT_TRUE(hotkey_.start("<ctrl>+<alt>+d", "hold", c.activate(), c.deactivate()));
  xdotool({"keydown", "ctrl+alt+d"});
  ASSERT_TRUE(wait_until([&] { return c.on == 1; }, 5));
  EXPECT_EQ(c.off, 0);
  // xdotool releases the modifiers twice and not in reverse order.
  xdotool({"keyup", "ctrl+alt+d"});
  ASSERT_TRUE(wait_until([&] { return c.off == 1; }, 5));
  // Leaves time for a second deactivation from the doubled modifier releases to show up before the
  // final counts.
  settle();
  EXPECT_EQ(c.on, 1);
  EXPECT_EQ(c.off, 1);
}

TEST_F(X11Keys, KeysStillArriveWhileAnotherClientGrabsTheKeyboard) {
  // An open menu or a full-screen game grabs the keyboard; a release missed then would leave
  // a hold-mode recording running.
  Counter c;
  ASSERT_TRUE(hotkey_.start("<ctrl>+<alt>+d", "hold", c.activate(), c.deactivate()));
  testing::KeyboardGrab grab;
  // Without the grab the rest would pass as in the plain hold test and prove nothing.
  ASSERT_TRUE(grab.held());
  xdotool({"keydown", "ctrl+alt+d"});
  ASSERT_TRUE(wait_until([&] { return c.on == 1; }, 5));
  xdotool({"keyup", "ctrl+alt+d"});
  ASSERT_TRUE(wait_until([&] { return c.off == 1; }, 5));
}

TEST_F(X11Keys, RestartWithAnotherCombinationStopsTheOld) {
  Counter old_combo, new_combo;
  ASSERT_TRUE(hotkey_.start("<ctrl>+<alt>+d", "hold", old_combo.activate(), old_combo.deactivate()));
  ASSERT_TRUE(hotkey_.start("<cmd>+<shift>+<space>", "toggle", new_combo.activate()));
  // Checked at once and without waiting: the old listener's thread must be gone by the time the
  // second start returns.
  EXPECT_EQ(thread_count(), baseline_ + 1);
  // The old combination goes first. Once the new one has been counted, the old one has had its
  // chance to fire.
  xdotool({"key", "ctrl+alt+d"});
  xdotool({"key", "super+shift+space"});
  ASSERT_TRUE(wait_until([&] { return new_combo.on == 1; }, 5));
  settle();
  EXPECT_EQ(old_combo.on, 0);
  EXPECT_EQ(new_combo.on, 1);
  hotkey_.stop();
  EXPECT_TRUE(wait_until([&] { return thread_count() == baseline_; }, 2));
}

TEST_F(X11Keys, UnparsableTextLeavesNoListenerRunning) {
  Counter c;
  ASSERT_TRUE(hotkey_.start("<ctrl>+<alt>+d", "hold", c.activate(), c.deactivate()));
  // "<ctr>" is not a known key name. The refused start still ends the listener that was running,
  // so the earlier combination does not stay active, as the key press below confirms.
  EXPECT_FALSE(hotkey_.start("<ctr>+d", "hold", c.activate(), c.deactivate()));
  EXPECT_FALSE(hotkey_.listening());
  EXPECT_TRUE(wait_until([&] { return thread_count() == baseline_; }, 2));
  xdotool({"key", "ctrl+alt+d"});
  settle();
  EXPECT_EQ(c.on, 0);
}

TEST_F(X11Keys, ReportsCanonicalKeysWithTheirSides) {
  // The callbacks append on the listener's thread while the test looks at the sizes, so both sides
  // take this lock.
  std::mutex m;
  std::vector<std::string> pressed, released;
  X11KeyboardListener listener;
  listener.start(
      [&](const Key& k) {
        std::lock_guard lock(m);
        pressed.push_back(k);
      },
      [&](const Key& k) {
        std::lock_guard lock(m);
        released.push_back(k);
      });
  ASSERT_TRUE(
      testing::tap_keysyms({XK_Control_R, XK_Super_L, XK_Shift_R, XK_Return, XK_F7, XK_Up, XK_space, XK_D}));
  const std::vector<std::string> expected = {"<ctrl_r>", "<cmd_l>", "<shift_r>", "<enter>",
                                             "<f7>",     "<up>",    "<space>",   "d"};
  EXPECT_TRUE(wait_until(
      [&] {
        std::lock_guard lock(m);
        // Each key's release follows its press, so once all releases are in, the presses are
        // complete as well.
        return released.size() >= expected.size();
      },
      5));
  // No callback can run after this, so the lists are read below without the lock.
  listener.stop();
  EXPECT_EQ(pressed, expected);
  EXPECT_EQ(released, expected);
  // Drops the side from a modifier, so that a combination written as "<ctrl>" matches either
  // control key.
  const auto canonical = listener.canonical();
  EXPECT_EQ(canonical("<ctrl_r>"), "<ctrl>");
  EXPECT_EQ(canonical("<cmd_l>"), "<cmd>");
}

TEST_F(X11Keys, StopWaitsForTheCallbackInFlight) {
  // The activation callback may wait seconds for the frontmost application's name; closing
  // the window meanwhile destroys what it calls, so stop returns only once it has returned.
  std::atomic<bool> entered{false}, left{false};
  ASSERT_TRUE(hotkey_.start("<ctrl>+<alt>+d", "hold", [&] {
    entered = true;
    std::this_thread::sleep_for(1500ms);
    left = true;
  }));
  // Presses and releases at once, so the release is already on its way while the callback sleeps.
  xdotool({"key", "ctrl+alt+d"});
  ASSERT_TRUE(wait_until([&] { return entered.load(); }, 5));
  hotkey_.stop();
  EXPECT_FALSE(hotkey_.listening());
  // Must already be true here: a stop that returned early would find the callback still inside its
  // 1500ms sleep.
  EXPECT_TRUE(left) << "stop returned while the callback still ran";
  EXPECT_TRUE(wait_until([&] { return thread_count() == baseline_; }, 5));
}

TEST_F(X11Keys, WaylandWithoutX11FailsWithAClearReason) {
  const std::string display = std::getenv("DISPLAY");
  unsetenv("DISPLAY");
  setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  Counter c;
  const bool started = hotkey_.start("<ctrl>+<alt>+d", "hold", c.activate(), c.deactivate());
  // Put back before the checks, so that a failing one cannot leave the changed environment behind.
  // TearDown needs DISPLAY as well.
  setenv("DISPLAY", display.c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");
  EXPECT_FALSE(started);
  EXPECT_EQ(thread_count(), baseline_);
  const std::string log = testing::read_file(paths::LOG_PATH());
  EXPECT_NE(log.find("[Hotkey] Failed to start: this is a Wayland session without X11 (DISPLAY is not "
                     "set), where global keys cannot be seen — log in to an X11 session or enable XWayland"),
            std::string::npos)
      << log;
}

// Covers the less obvious rules: Meta counts as Alt, keypad keys give the same result as the main
// ones, upper and lower case share one key, and a keysym without a short name keeps its X name in
// brackets, as in "<dead_acute>". Keysym 0 gives an empty string. A keysym of 0x1000000 plus a
// code point stands for that character, so 0x10020ac is U+20AC, "€".
TEST(X11KeyNames, KeysymsToKeys) {
  struct Row {
    unsigned long keysym;
    const char* key;
  } rows[] = {
      {XK_Control_L, "<ctrl_l>"},
      {XK_Alt_R, "<alt_r>"},
      {XK_Meta_L, "<alt_l>"},
      {XK_Super_R, "<cmd_r>"},
      {XK_Shift_L, "<shift_l>"},
      {XK_ISO_Level3_Shift, "<alt_gr>"},
      {XK_KP_Enter, "<enter>"},
      {XK_ISO_Left_Tab, "<tab>"},
      {XK_Escape, "<esc>"},
      {XK_F12, "<f12>"},
      {XK_Prior, "<page_up>"},
      {XK_Left, "<left>"},
      {XK_D, "d"},
      {XK_eacute, "é"},
      {XK_Eacute, "é"},
      {XK_scaron, "š"},
      {XK_Cyrillic_YA, "я"},
      {0x10020ac, "€"},
      {XK_KP_1, "1"},
      {XK_dead_acute, "<dead_acute>"},
      {0, ""},
  };
  for (const Row& row : rows) EXPECT_EQ(detail::key_for_keysym(row.keysym), row.key) << row.key;
}

}  // namespace
}  // namespace quillory::linux_desktop
