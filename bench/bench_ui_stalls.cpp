// The UI thread's longest stall during what the writer does most: a picker click, an Apply
// in Settings (with a new OpenRouter key), opening History on 10,000 records, a copy and the
// first record press, with a key store and desktop tools that answer only after 2 s. A 1 ms
// timer ticks on the UI thread; the longest gap between its ticks is the stall, printed with
// the UI thread's own CPU time within it (on a busy machine a gap can be another process's).
// Goal: none over 20 ms. The main window's and Settings' whole builds and the end of a take
// (the stop and the store-first save belong on the UI thread) are printed for reference.
// Offscreen; the microphone is the installed one (run it under scripts/test-harness for a
// sound server). STALL_DEBUG=1 also prints each event that held the UI thread 8 ms or more.

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "core/desktop/desktop.h"
#include "core/desktop/insert.h"
#include "core/frame/credentials.h"
#include "core/frame/paths.h"
#include "core/frame/workers.h"
#include "core/history/history.h"
#include "history_fill.h"
#include "platform/platform.h"
#include "ui/history_window.h"
#include "ui/main_window.h"
#include "ui/settings_window.h"

namespace fs = std::filesystem;
using namespace quillory;

namespace {

constexpr int RECORDS = 10'000;
constexpr auto SLOW = std::chrono::seconds(2);
constexpr double GOAL_MS = 20;

struct SlowKeyStore final : CredentialStore {
  std::string read() override {
    std::this_thread::sleep_for(SLOW);
    return "sk-or-old";
  }
  void write(const std::string&) override { std::this_thread::sleep_for(SLOW); }
};

// Every tool takes 2 s; the accessibility check is a library call and answers at once.
struct SlowDesktop final : desktop::DesktopServices {
  desktop::ToolText frontmost_app() override { return slow(Failure{"slow"}); }
  desktop::ToolText read_clipboard() override { return slow(std::string()); }
  Status write_clipboard(const std::string&) override { return slow(Status{}); }
  desktop::Paste send_paste(const std::string&) override { return slow(desktop::Paste{}); }
  void notify(const std::string&, const std::string&, std::function<void(const std::string&)>) override {}
  Result<bool> accessibility_trusted() override { return true; }
  Status open_accessibility_settings() override { return slow(Status{}); }
  Status edit_file(const fs::path&) override { return slow(Status{}); }
  Status play_audio(const fs::path&) override { return slow(Status{}); }
  bool can_play_audio() override { return false; }

  template <class T>
  static T slow(T answer) {
    std::this_thread::sleep_for(SLOW);
    return answer;
  }
};

// The longest gap between ticks of a 1 ms timer while `action` runs and until `done` (or
// `timeout_ms`).
// The UI thread's CPU time: a gap with little of it was the machine's (another process ran),
// not ours.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Stall {
  double wall_ms = 0;
  double cpu_ms = 0;  // the UI thread's own time within it
};

class StallMeter {
 public:
  StallMeter() {
    QObject::connect(&ticker_, &QTimer::timeout, [this] { tick(); });
    ticker_.start(1);
    since_.start();
    cpu_at_ = thread_cpu_ms();
  }
  Stall measure(const std::function<void()>& action, const std::function<bool()>& done, int timeout_ms) {
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, [&] {
      if (done()) loop.quit();
    });
    QTimer::singleShot(timeout_ms, &loop, &QEventLoop::quit);
    QTimer::singleShot(0, [&] {
      tick();
      longest_ = {};
      QElapsedTimer t;
      t.start();
      action();
      if (std::getenv("STALL_DEBUG"))
        std::printf("    action itself %.1f ms\n", static_cast<double>(t.nsecsElapsed()) / 1e6);
    });
    check.start(5);
    loop.exec();
    tick();
    return longest_;
  }

 private:
  void tick() {
    const Stall gap{static_cast<double>(since_.nsecsElapsed()) / 1e6, thread_cpu_ms() - cpu_at_};
    if (gap.wall_ms > 10 && std::getenv("STALL_DEBUG"))
      std::printf("    gap %.1f ms (CPU %.1f ms)\n", gap.wall_ms, gap.cpu_ms);
    if (gap.wall_ms > longest_.wall_ms) longest_ = gap;
    since_.restart();
    cpu_at_ = thread_cpu_ms();
  }
  QTimer ticker_;
  QElapsedTimer since_;
  double cpu_at_ = 0;
  Stall longest_;
};

// With STALL_DEBUG set: every event the UI thread took 8 ms or more over, outermost only.
class TimedApplication final : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    if (depth_++ > 0 || !std::getenv("STALL_DEBUG")) {
      const bool r = QApplication::notify(receiver, event);
      --depth_;
      return r;
    }
    QElapsedTimer t;
    t.start();
    const int type = event->type();
    const bool r = QApplication::notify(receiver, event);
    --depth_;
    const double ms = static_cast<double>(t.nsecsElapsed()) / 1e6;
    if (ms >= 8)
      std::printf("    event %d to %s (%s): %.1f ms\n", type, receiver->metaObject()->className(),
                  receiver->objectName().toStdString().c_str(), ms);
    return r;
  }

 private:
  int depth_ = 0;
};

// A stall against the goal; with `note`, a figure printed for reference only.
bool report(const char* what, Stall stall, const char* note = nullptr) {
  const bool ok = note || stall.wall_ms < GOAL_MS;
  std::printf("  %-40s %7.1f ms (CPU %5.1f)%s%s\n", what, stall.wall_ms, stall.cpu_ms,
              note ? "  " : (ok ? "" : "  over the goal"), note ? note : "");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = fs::absolute(argv[0]).parent_path() / "bench-ui-stalls";
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  setenv("HOME", (dir / "home").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);  // no model download: the load fails at once
  paths::ensure_dirs();
  // The key only in the store, as after the first save: start-up must not wait for it.
  {
    std::FILE* f = std::fopen(paths::SETTINGS_PATH().c_str(), "w");
    std::fputs(R"({"hotkey_enabled": false})", f);
    std::fclose(f);
  }
  bench::fill_history(RECORDS);

  TimedApplication app(argc, argv);
  platform::install_services();
  install_credential_store(std::make_shared<SlowKeyStore>());
  desktop::install_desktop_services(std::make_shared<SlowDesktop>());
  workers::start([] { platform::prepare_services(); });  // as the program does at start-up

  ui::QuilloryApp::Options options;
  options.windows.settings = [](QWidget* parent, const config::Settings& settings,
                                ui::WindowFactory::ApplySettings on_apply) -> QWidget* {
    return new ui::SettingsWindow(parent, settings, std::move(on_apply));
  };
  options.windows.history = [](QWidget* parent, int limit, ui::RetryPort retry) -> QWidget* {
    ui::HistoryPorts ports;
    // The window runs the clipboard write on a worker.
    ports.set_clipboard = [](const std::string& text) -> std::optional<std::string> {
      const Status copied = insert::set_clipboard(text);
      return copied ? std::nullopt : std::optional<std::string>(copied.error());
    };
    ports.retry = std::move(retry);
    return new ui::HistoryWindow(parent, limit, std::move(ports));
  };
  QElapsedTimer built;
  built.start();
  const double cpu_before = thread_cpu_ms();
  auto window = std::make_unique<ui::QuilloryApp>(std::move(options));
  window->show();
  const double built_ms = static_cast<double>(built.nsecsElapsed()) / 1e6;
  const double built_cpu_ms = thread_cpu_ms() - cpu_before;
  StallMeter meter;
  const auto idle = [] { return workers::running() == 0; };
  // Start-up's own workers (the model load, PortAudio's start) end first.
  (void)meter.measure([] {}, idle, 10000);

  std::printf("UI-thread stalls, key store and desktop tools answering after 2 s (goal < %.0f ms):\n",
              GOAL_MS);
  bool ok = true;
  report("start-up: the main window built", Stall{built_ms, built_cpu_ms},
         "(its whole build; the key store read on a worker)");
  ok &= report("picker click (settings saved)",
               meter.measure([&] { window->controls().mode_seg->segment(1)->click(); }, idle, 6000));

  report("Settings open", meter.measure([&] { window->open_settings(); }, [] { return true; }, 100),
         "(its whole build and first paint)");
  QPointer<QWidget> settings = window->controls().settings_win;
  ok &= report("Apply with a new key",
               meter.measure(
                   [&] {
                     auto* key = static_cast<ui::SettingsWindow*>(settings.data())->controls().openrouter_key;
                     key->setText("sk-or-new");
                     static_cast<ui::SettingsWindow*>(settings.data())->controls().apply_btn->click();
                   },
                   [&] { return !settings || !settings->isVisible(); }, 8000));

  ok &= report("History open, 10,000 records", meter.measure([&] { window->open_history(); },
                                                             [&] {
                                                               auto* h = static_cast<ui::HistoryWindow*>(
                                                                   window->controls().history_win.data());
                                                               return h && !h->loading() && idle();
                                                             },
                                                             10000));
  delete window->controls().history_win.data();

  window->controls().text_box->setPlainText("Words to copy.");
  ok &= report("copy", meter.measure([&] { window->controls().copy_btn->click(); }, idle, 6000));

  ok &= report("first record press",
               meter.measure([&] { window->controller().toggle_record(); }, [&] { return true; }, 300));
  const bool recording = window->controller().recording();
  report("take's end: stop and store-first",
         meter.measure([&] { window->controller().toggle_record(); },
                       [&] { return !window->controller().busy(); }, 5000),
         "(belongs on the UI thread)");
  std::printf("  (the press %s)\n", recording ? "started a take" : "found no microphone");

  window->close();
  workers::finish(std::chrono::seconds(10));
  window.reset();
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
