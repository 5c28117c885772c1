// The hotkey's key-state machine, driven key by key with a fake clock, plus the texts it
// reads and shows. The keyboard listener here is a stand-in that reports nothing by itself;
// the real XInput2 listener is tested under Xvfb in tests/platform.

#include "core/capture/hotkey.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

#include "core/frame/paths.h"
#include "support/test_support.h"

namespace quillory {
namespace {

using namespace std::chrono_literals;

// What the stand-in listeners were asked to do, shared by every listener a factory made.
struct FakeKeyboard {
  // Listeners started and not yet stopped. A restart that forgot to stop the old listener would
  // leave 2 here.
  int running = 0;
  // Successful starts so far. Stopping does not lower it, so it tells a replaced listener from one
  // that was kept.
  int started = 0;
  std::string start_error;  // when set, start throws it
  // Handlers from the latest successful start. The next start overwrites them and stop leaves them
  // in place, so a test that wants to play a late event of an older listener must copy them first.
  KeyboardListener::Handler press, release;
};

class FakeListener final : public KeyboardListener {
 public:
  explicit FakeListener(std::shared_ptr<FakeKeyboard> keyboard) : keyboard_(std::move(keyboard)) {}
  // Dropping a listener without calling stop still lowers the shared running count.
  ~FakeListener() override { stop(); }
  void start(Handler on_press, Handler on_release) override {
    // The throw comes before any shared state changes, so a refused start leaves the counts and
    // the previously stored handlers as they were.
    if (!keyboard_->start_error.empty()) throw std::runtime_error(keyboard_->start_error);
    keyboard_->press = std::move(on_press);
    keyboard_->release = std::move(on_release);
    ++keyboard_->started;
    ++keyboard_->running;
    running_ = true;
  }
  void stop() override {
    // The flag belongs to this one listener, so an explicit stop followed by the destructor lowers
    // the shared count once, and a listener that never started does not lower it at all.
    if (running_) --keyboard_->running;
    running_ = false;
  }

 private:
  std::shared_ptr<FakeKeyboard> keyboard_;
  bool running_ = false;
};

// A HotkeyListener on the stand-in keyboard and a clock the test moves by hand.
struct Rig {
  // Shared with each listener the factory makes, so the test can still read the counts after a
  // listener is gone. It must be declared before hotkey, whose initializer copies this pointer.
  std::shared_ptr<FakeKeyboard> keyboard = std::make_shared<FakeKeyboard>();
  double now = 1000.0;
  std::string fired;  // "on" and "off", space-separated, in call order
  // The clock lambda holds this Rig's address, so a Rig has to stay where it was built. As the
  // last member, hotkey is destroyed first, while the clock value and the fired text still exist.
  HotkeyListener hotkey{[k = keyboard] { return std::make_unique<FakeListener>(k); }, [this] { return now; }};

  HotkeyListener::Callback on() {
    return [this] { fired += fired.empty() ? "on" : " on"; };
  }
  HotkeyListener::Callback off() {
    return [this] { fired += fired.empty() ? "off" : " off"; };
  }
};

// Debug-log lines without their time stamps.
std::vector<std::string> log_lines() {
  std::vector<std::string> lines;
  // SetUp deletes the log, so a test that has logged nothing finds no file and gets an empty list.
  if (!std::filesystem::exists(paths::LOG_PATH())) return lines;
  std::istringstream in(testing::read_file(paths::LOG_PATH()));
  // Each line is cut after its first "] ", which closes the time stamp. The tag's own bracket
  // comes later in the line and survives, so what remains starts with "[Hotkey]".
  std::string line;
  while (std::getline(in, line)) lines.push_back(line.substr(line.find("] ") + 2));
  return lines;
}

// Each test reads the debug log from its own start.
class Hotkey : public ::testing::Test {
 protected:
  // Removing a file that does not exist is no error, so this also works before anything has been
  // logged.
  void SetUp() override { std::filesystem::remove(paths::LOG_PATH()); }
};

TEST_F(Hotkey, StateMachine) {
  // Script: "+key" press, "-key" release (keys as a listener reports them, sides included),
  // "@s" sets the clock to s seconds after the start. The combination is <ctrl>+<alt>+d.
  struct Row {
    const char* name;
    bool hold;
    const char* script;
    const char* fired;
  } rows[] = {
      {"hold: press and release", true, "+<ctrl_l> +<alt_l> +d -d -<alt_l> -<ctrl_l>", "on off"},
      {"hold: any order, either side", true, "+d +<alt_r> +<ctrl_r> -<ctrl_r>", "on off"},
      {"hold: re-press within 0.1 s fires again", true, "+<ctrl_l> +<alt_l> +d @0.05 -d @0.1 +d",
       "on off on"},
      {"hold: extra Shift held still activates", true, "+<shift_l> +<ctrl_l> +<alt_l> +d -<shift_l> -d",
       "on off"},
      {"hold: key repeat fires nothing more", true, "+<ctrl_l> +<alt_l> +d +d +d +<alt_l> -d", "on off"},
      {"hold: duplicate releases are harmless", true,
       "+<ctrl_l> +<alt_l> +d -d -<ctrl_l> -<alt_l> -<ctrl_l> -<alt_l> -d @1 +<alt_l> +<ctrl_l> +d",
       "on off on"},
      {"hold: releases out of order deactivate once", true, "+<ctrl_l> +<alt_l> +d -<ctrl_l> -d -<alt_l>",
       "on off"},
      {"hold: a partial combination never fires", true, "+<ctrl_l> +d -<ctrl_l> +<alt_l> -d +<ctrl_r>", ""},
      {"hold: releases while idle are forgotten", true, "-d -<ctrl_l> +<ctrl_l> +<alt_l> +d", "on"},
      {"toggle: full presses 0.2 s apart fire once", false, "+<ctrl_l> +<alt_l> +d -d @0.2 +d -d", "on"},
      {"toggle: full presses 0.4 s apart fire twice", false, "+<ctrl_l> +<alt_l> +d -d @0.4 +d -d", "on on"},
      {"toggle: a debounced press keeps the last fire time", false,
       "+<ctrl_l> +<alt_l> +d -d @0.2 +d -d @0.35 +d", "on on"},
      {"toggle: never deactivates", false, "+<ctrl_l> +<alt_l> +d -d -<alt_l> -<ctrl_l>", "on"},
      {"toggle: key repeat fires once", false, "+<ctrl_l> +<alt_l> +d +d @0.5 +d +d", "on"},
      {"toggle: duplicate releases are harmless", false,
       "+<ctrl_l> +<alt_l> +d -d -d -<ctrl_l> -<ctrl_l> @0.5 +<ctrl_r> +d", "on on"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh Rig for each row, so held keys, the last fire time and the fired text do not carry
    // over.
    Rig rig;
    const double start = rig.now;
    ASSERT_TRUE(rig.hotkey.start("<ctrl>+<alt>+d", row.hold ? "hold" : "toggle", rig.on(), rig.off()));
    const auto on = rig.on();
    const auto off = rig.off();  // given in toggle rows too: it must never be called there
    std::istringstream script(row.script);
    std::string step;
    while (script >> step) {
      const std::string key = step.substr(1);
      // Clock steps count from the start and do not add up: "@0.2" then "@0.35" leaves the clock
      // at 1000.35. In the debounce row the press at 0.2 is swallowed and the one at 0.35 fires,
      // because the gap is measured from the fire at 0. Had the swallowed press reset it, only
      // 0.15 s would have passed.
      if (step[0] == '@') rig.now = start + std::stod(key);
      // The handlers are called directly with the mode as a flag, bypassing the ones that start
      // stored in the fake keyboard. ModeDecidesThroughTheListenersHandlers covers those.
      if (step[0] == '+') rig.hotkey._on_press(key, row.hold, on);
      if (step[0] == '-') rig.hotkey._on_release(key, row.hold, off);
    }
    // Comparing the whole string checks the number of calls and their order together. In the
    // partial-combination row the held keys go ctrl+d, d, d+alt, alt, alt+ctrl, so the three are
    // never down at once and the text stays empty.
    EXPECT_EQ(rig.fired, row.fired);
  }
}

TEST_F(Hotkey, ModeDecidesThroughTheListenersHandlers) {
  // The handlers `start` gives the listener carry the mode: only "hold" deactivates.
  struct Row {
    const char* mode;
    const char* fired;
  } rows[] = {{"hold", "on off"}, {"toggle", "on"}, {"sometimes", "on"}, {"", "on"}, {"Hold", "on"}};
  // The mode is matched exactly: "Hold", an empty text and an unknown word all start successfully
  // and then behave like "toggle", with no deactivation on release.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mode);
    Rig rig;
    ASSERT_TRUE(rig.hotkey.start("<ctrl>+<alt>+d", row.mode, rig.on(), rig.off()));
    for (const char* key : {"<ctrl_l>", "<alt_l>", "d"}) rig.keyboard->press(key);
    rig.keyboard->release("d");
    EXPECT_EQ(rig.fired, row.fired);
  }
}

TEST_F(Hotkey, LogsListeningActivationAndRelease) {
  Rig rig;
  ASSERT_TRUE(rig.hotkey.start(" <Ctrl> + <ALT>+D", "hold", rig.on(), rig.off()));
  for (const char* key : {"<ctrl_r>", "<alt_l>", "d"}) rig.keyboard->press(key);
  // Releasing any one key of the combination ends the hold, here a modifier while d is still down.
  rig.keyboard->release("<alt_l>");
  EXPECT_EQ(rig.fired, "on off");
  // The listening line repeats the hotkey as it was written, spaces and capitals included, hence
  // the two spaces after "for". Comparing the full list also catches extra lines.
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "[Hotkey] Listening for  <Ctrl> + <ALT>+D (mode=hold)",
                             "[Hotkey] activated",
                             "[Hotkey] deactivated (released)",
                         }));
}

TEST_F(Hotkey, CallbacksMayCallBackIn) {
  // The activation callback re-enters the key handlers; with the lock still held this would
  // deadlock, so the whole exchange runs on a thread the test can give up on.
  Rig rig;
  ASSERT_TRUE(rig.hotkey.start("<ctrl>+<alt>+d", "hold", rig.on(), rig.off()));
  const auto off = rig.off();
  const auto on = [&] {
    rig.fired += "on";
    // Releases d from inside the activation callback, so the deactivation runs nested in it and
    // appends " off" before the press handler has returned.
    rig.hotkey._on_release("d", true, off);
  };
  std::promise<void> done;
  // Detached because a deadlocked thread could never be joined, and destroying a joinable
  // std::thread ends the process. The promise reports completion instead.
  std::thread([&] {
    for (const char* key : {"<ctrl_l>", "<alt_l>", "d"}) rig.hotkey._on_press(key, true, on);
    done.set_value();
  }).detach();
  // The assertion leaves the test on a timeout, so the fired text is read only once the promise is
  // set, which also makes the thread's writes to it visible here.
  ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready) << "callback deadlocked";
  EXPECT_EQ(rig.fired, "on off");
}

TEST_F(Hotkey, HandlerFailuresAreLoggedAndListeningGoesOn) {
  Rig rig;
  bool first = true;
  const auto on = [&] {
    rig.fired += rig.fired.empty() ? "on" : " on";
    // exchange returns true on the first call and false afterwards, so the first activation throws
    // and the second one completes.
    if (std::exchange(first, false)) throw std::runtime_error("microphone busy");
  };
  const auto off = [&] {
    rig.fired += " off";
    // An int is not a std::exception and has no message to log, which is why the expected line
    // says "unknown error".
    throw 42;
  };
  ASSERT_TRUE(rig.hotkey.start("<cmd>+<space>", "hold", on, off));
  for (const char* key : {"<cmd_l>", "<space>"}) rig.keyboard->press(key);
  rig.keyboard->release("<space>");
  rig.keyboard->press("<space>");
  // <cmd_l> stays held throughout, so pressing <space> again completes the combination. The "off"
  // shows that an activation whose callback threw still counts as active, and the last "on" that
  // neither failure stopped the listening.
  EXPECT_EQ(rig.fired, "on off on");
  const auto lines = log_lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[Hotkey] press handler error: microphone busy"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[Hotkey] release handler error: unknown error"),
            lines.end());
}

TEST_F(Hotkey, StartFailuresLeaveNothingListening) {
  struct Row {
    const char* name;
    const char* hotkey;
    const char* listener_error;
    const char* logged;
  } rows[] = {
      {"misspelt name", "<ctr>+d", "", "[Hotkey] Failed to start: unknown key <ctr> in \"<ctr>+d\""},
      {"empty text", "", "", "[Hotkey] Failed to start: the hotkey is empty"},
      {"lone plus", "+", "",
       "[Hotkey] Failed to start: a key is missing in \"+\" (keys are joined by \"+\")"},
      {"trailing plus", "<cmd>+", "",
       "[Hotkey] Failed to start: a key is missing in \"<cmd>+\" (keys are joined by \"+\")"},
      {"word for a key", "<ctrl>+dd", "",
       "[Hotkey] Failed to start: \"dd\" in \"<ctrl>+dd\" is not one key (special keys go in angle "
       "brackets, like <space>)"},
      {"listener refuses", "<ctrl>+<alt>+d", "no X display (DISPLAY is not set)",
       "[Hotkey] Failed to start: no X display (DISPLAY is not set)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // SetUp runs once per test, not per row, so the log has to be cleared here as well.
    std::filesystem::remove(paths::LOG_PATH());
    Rig rig;
    // Starts a working hotkey first, so that the failing start below has a listener it must take
    // down.
    ASSERT_TRUE(rig.hotkey.start("<ctrl>+<alt>+d", "hold", rig.on(), rig.off()));
    // Set after the first start, which has to succeed. In the rows with a bad text it is empty and
    // the fake would accept the start, so the failure there comes from the text itself.
    rig.keyboard->start_error = row.listener_error;
    EXPECT_FALSE(rig.hotkey.start(row.hotkey, "hold", rig.on(), rig.off()));
    EXPECT_FALSE(rig.hotkey.listening());
    EXPECT_EQ(rig.keyboard->running, 0);
    // Only the last line is compared, because the successful first start has logged its own
    // listening line before it.
    EXPECT_EQ(log_lines().back(), row.logged);
  }
}

TEST_F(Hotkey, RestartReplacesTheListenerAndItsState) {
  Rig rig;
  ASSERT_TRUE(rig.hotkey.start("<ctrl>+<alt>+d", "hold", rig.on(), rig.off()));
  // A copy, since the second start replaces the stored handler.
  const auto old_press = rig.keyboard->press;
  old_press("<ctrl_l>");
  ASSERT_TRUE(rig.hotkey.start("<ctrl>+k", "hold", rig.on(), rig.off()));
  EXPECT_EQ(rig.keyboard->started, 2);
  EXPECT_EQ(rig.keyboard->running, 1);
  // Neither a key held before the restart nor a late event of the old listener counts.
  old_press("<ctrl_l>");
  // With k down, a <ctrl> remembered from either old_press call would complete the new combination
  // and fire. The empty text shows that both were dropped.
  rig.keyboard->press("k");
  EXPECT_EQ(rig.fired, "");
  // k is still held from before, so this single press completes <ctrl>+k.
  rig.keyboard->press("<ctrl_r>");
  EXPECT_EQ(rig.fired, "on");
  rig.hotkey.stop();
  EXPECT_EQ(rig.keyboard->running, 0);
  EXPECT_FALSE(rig.hotkey.listening());
}

TEST_F(Hotkey, NormalizeTable) {
  struct Row {
    const char* written;
    const char* normalized;
  } rows[] = {
      {"<cmd>+<option>+d", "<cmd>+<alt>+d"},
      {"<Option>+<COMMAND>+K", "<alt>+<cmd>+k"},
      {" <ctrl> + <alt> + d ", "<ctrl>+<alt>+d"},
      {"<opt>+<control>+<return>", "<alt>+<ctrl>+<enter>"},
      {"<ctrl>+<alt>+<space>", "<ctrl>+<alt>+<space>"},
      {"<ALT>+É", "<alt>+é"},
      {"<optionx>+d", "<optionx>+d"},
      {"", ""},
      {"+", "+"},
      {"<cmd>+", "<cmd>+"},
  };
  // Normalizing folds case, drops spaces around keys and maps aliases such as <opt> to <alt>, but
  // keeps the written order. It does not validate: unknown names like <optionx> and incomplete
  // texts like "<cmd>+" come back unchanged, and rejecting them is left to the parser.
  for (const Row& row : rows) EXPECT_EQ(normalize_hotkey(row.written), row.normalized) << row.written;
}

TEST_F(Hotkey, FormatTable) {
  struct Row {
    const char* written;
    const char* shown;
  } rows[] = {
      {"<cmd>+<option>+d", "Cmd+Option+D"},
      {"<ctrl>+<alt>+d", "Ctrl+Alt+D"},
      {"<Command>+<OPTION>+k", "Command+Option+K"},
      {"<ctrl> + <shift> + <space>", "Ctrl+Shift+Space"},
      {"<f5>+<page_up>", "F5+Page_up"},
      {"<ctrl>+é", "Ctrl+É"},
      {"", ""},
      {"<>+<", "+<"},
  };
  // Formatting keeps the name the user wrote, so <option> shows as Option and not Alt. Only the
  // first letter of a key is raised, as in Page_up. In "<>+<" the empty brackets become nothing
  // while the lone "<" stays a character, giving "+<".
  for (const Row& row : rows) EXPECT_EQ(format_hotkey(row.written), row.shown) << row.written;
}

}  // namespace
}  // namespace quillory
