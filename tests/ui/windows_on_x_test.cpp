// The main window and its secondary windows as the harness's X server and window manager
// see them: which windows X keeps above which, and what the screen shows of the button row.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <atomic>
#include <future>
#include <optional>

#include "core/capture/audio.h"
#include "core/capture/hotkey.h"
#include "core/dictation/parts.h"
#include "core/frame/paths.h"
#include "core/speech/transcribe.h"
#include "platform/platform.h"
#include "support/dictation_fakes.h"
#include "support/test_support.h"
#include "ui/app_windows.h"
#include "ui/appearance.h"
#include "ui/main_window.h"
#include "ui/theme.h"
#include "ui/ui_support.h"

namespace quillory::testing {
namespace {

// The window X keeps `window` above (WM_TRANSIENT_FOR); 0 when none.
unsigned long transient_for(WId window) {
  const std::string out = run_process({"xprop", "-id", std::to_string(window), "WM_TRANSIENT_FOR"}).out;
  const auto hash = out.find("# ");
  return hash == std::string::npos ? 0 : std::stoul(out.substr(hash + 2), nullptr, 16);
}

// How many X windows `window` has as children.
int x_children(WId window) {
  const std::string out = run_process({"xwininfo", "-children", "-id", std::to_string(window)}).out;
  const auto at = out.find(" child");
  if (at == std::string::npos) return -1;
  const auto begin = out.rfind('\n', at) + 1;
  const std::string count = out.substr(begin, at - begin);
  return count.find("no") != std::string::npos ? 0 : std::stoi(count);
}

// What the X server shows of `widget` now (not a render of it: a window that stopped
// repainting shows its stale pixels here).
QImage on_screen(QWidget* widget) {
  QWidget* window = widget->window();
  const QPoint at = widget->mapTo(window, QPoint(0, 0));
  return window->screen()
      ->grabWindow(window->winId(), at.x(), at.y(), widget->width(), widget->height())
      .toImage()
      .convertToFormat(QImage::Format_RGB32);
}

class WindowsOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test harness's X display";
    unsetenv("WAYLAND_DISPLAY");
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    platform::install_services();
    install_credential_store(keys_);
    paths::ensure_dirs();
    application_.emplace(argc_, argv_);
  }
  void TearDown() override { install_credential_store(nullptr); }

  std::shared_ptr<MemoryKeyStore> keys_ = std::make_shared<MemoryKeyStore>();
  int argc_ = 1;
  char name_[20] = "windows_on_x_tests";
  char* argv_[2] = {name_, nullptr};
  std::optional<QApplication> application_;
};

TEST_F(WindowsOnX, SecondaryWindowsStayAboveTheMainWindowAndItKeepsRepainting) {
  using namespace fakes;
  auto recorder = std::make_shared<FakeRecorder>();
  ui::QuilloryApp::Options options;
  options.windows = ui::app_windows();
  options.parts =
      parts_of(recorder, std::make_shared<FakeStore>(), std::make_shared<FakeSpeech>(),
               std::make_shared<FakeText>(), std::make_shared<FakeDesktop>(), std::make_shared<FakeHotkey>());
  ui::QuilloryApp window(std::move(options));
  window.show();
  ASSERT_TRUE(pump_until([&] { return window.isVisible() && x_children(window.winId()) >= 0; }, 10));
  window.on_model_loaded(true, std::nullopt);
  const int children = x_children(window.winId());
  const auto& controls = window.controls();

  const std::vector<std::pair<QPushButton*, const QPointer<QWidget>*>> opened = {
      {controls.history_btn, &controls.history_win},
      {controls.create_voice_btn, &controls.create_voice_win},
      {controls.settings_btn, &controls.settings_win},
  };
  for (const auto& [button, secondary] : opened) {
    button->click();
    ASSERT_TRUE(pump_until([&] { return *secondary && (*secondary)->isVisible(); }, 10));
    QWidget* shown = secondary->data();
    EXPECT_TRUE(pump_until([&] { return transient_for(shown->winId()) == window.winId(); }, 5))
        << shown->windowTitle().toStdString() << " is not kept above the main window";
    EXPECT_EQ(x_children(window.winId()), children) << "the main window's children turned native";
    shown->close();
    ASSERT_TRUE(pump_until([&] { return !*secondary; }, 5));
  }

  // The record button as the screen shows it, in both appearances, once a take starts.
  QWidget* row = controls.record_btn->parentWidget();
  for (const char* mode : {"light", "dark"}) {
    ui::Appearance::instance().set_mode(mode);
    const std::string red = ui::theme::RECORD.resolve(std::string(mode) == "dark");
    const std::string bg = ui::theme::BG.resolve(std::string(mode) == "dark");
    ASSERT_TRUE(pump_until([&] { return count_pixels(on_screen(row), bg) > 1000; }, 5))
        << mode << ": the button row is not drawn on the window's background";
    const int idle_red = count_pixels(on_screen(row), red);
    controls.record_btn->click();
    ASSERT_TRUE(recorder->on);
    EXPECT_TRUE(pump_until([&] { return count_pixels(on_screen(row), red) > idle_red + 1500; }, 5))
        << mode << ": red pixels " << idle_red << " → " << count_pixels(on_screen(row), red);
    controls.record_btn->click();
    ASSERT_FALSE(recorder->on);
    ASSERT_TRUE(pump_until([&] { return !window.controller().busy(); }, 10));
  }
}

void xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  ASSERT_EQ(run_process(argv).exit_code, 0);
}

// Ctrl and Alt let go first, D half a second later: the take ends at the first release,
// while D's grab is still held. The paste waits for D, so it lands in the writer's field.
TEST_F(WindowsOnX, APasteWaitsUntilTheHotkeysLastKeyIsReleased) {
  PasteTarget target;
  ASSERT_TRUE(target.focused());
  HotkeyListener listener;
  std::atomic<int> activated{0}, deactivated{0};
  ASSERT_TRUE(listener.start(
      "<ctrl>+<alt>+d", "hold", [&] { ++activated; }, [&] { ++deactivated; }));
  audio::AudioRecorder recorder;
  transcribe::Transcriber transcriber;
  const dictation::Parts parts = dictation::real_parts(recorder, transcriber, listener);

  xdotool({"keydown", "ctrl+alt+d"});
  ASSERT_TRUE(pump_until([&] { return activated == 1; }, 10));
  xdotool({"keyup", "ctrl+alt"});
  ASSERT_TRUE(pump_until([&] { return deactivated == 1; }, 10));
  auto outcome =
      std::async(std::launch::async, [&] { return parts.desktop->insert_at_cursor("late release"); });
  (void)pump_until([] { return false; }, 0.5);
  EXPECT_EQ(outcome.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "pasted into the grab";
  xdotool({"keyup", "d"});
  ASSERT_TRUE(
      pump_until([&] { return outcome.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 15));
  EXPECT_EQ(outcome.get(), "inserted");
  EXPECT_TRUE(pump_until([&] { return target.edit->text() == "late release"; }, 10))
      << "the field holds \"" << target.edit->text().toStdString() << "\"";

  // A key still held when the wait runs out: no keystroke into the grab, the text stays on
  // the clipboard and nobody is told it was inserted.
  target.edit->clear();
  xdotool({"keydown", "ctrl+alt+d"});
  ASSERT_TRUE(pump_until([&] { return activated == 2; }, 10));
  xdotool({"keyup", "ctrl"});
  EXPECT_EQ(parts.desktop->insert_at_cursor("held too long"), "clipboard");
  xdotool({"keyup", "alt+d"});
  EXPECT_EQ(run_process({"xclip", "-selection", "clipboard", "-out"}).out, "held too long");
  (void)pump_until([] { return false; }, 0.3);
  EXPECT_EQ(target.edit->text(), "");
  listener.stop();
}

}  // namespace
}  // namespace quillory::testing
