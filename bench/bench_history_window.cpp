// Opening the History window on a history of 100,000 records: the UI thread's time to build
// the window, the time until the first cards show (the records are read on a worker), the
// longest the UI thread was busy at a stretch meanwhile, and the process's peak memory.
// Offscreen; the database lives in a temporary directory beside this program.

#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/frame/paths.h"
#include "core/frame/workers.h"
#include "core/history/history.h"
#include "history_fill.h"
#include "ui/history_window.h"

namespace fs = std::filesystem;
using namespace quillory;

namespace {

constexpr int RECORDS = 100'000;

double peak_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path dir = fs::absolute(argv[0]).parent_path() / "bench-history-window";
  fs::remove_all(dir);
  fs::create_directories(dir / "home");
  setenv("HOME", (dir / "home").c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  bench::fill_history(RECORDS);
  const double before_mb = peak_mb();

  QApplication app(argc, argv);
  QWidget parent;
  parent.show();
  // The longest gap between ticks of a 5 ms timer: how long the UI thread was held at once.
  QElapsedTimer since_tick;
  double longest_ms = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&] {
    longest_ms = std::max(longest_ms, static_cast<double>(since_tick.nsecsElapsed()) / 1e6);
    since_tick.restart();
  });

  QElapsedTimer clock;
  clock.start();
  auto* window = new ui::HistoryWindow(&parent, RECORDS, {});
  window->show();
  const double built_ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
  since_tick.start();
  ticker.start(5);
  while (window->rows().empty() && window->loading())
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  const double shown_ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
  const std::size_t first_cards = window->rows().size();
  while (window->loading()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  const double read_ms = static_cast<double>(clock.nsecsElapsed()) / 1e6;
  ticker.stop();

  std::printf("History window, %d records (offscreen):\n", RECORDS);
  std::printf("  window built on the UI thread        %8.1f ms\n", built_ms);
  std::printf("  first cards shown (read on a worker) %8.1f ms  (%zu cards)\n", shown_ms, first_cards);
  std::printf("  every record read                    %8.1f ms  (%zu records, %zu cards)\n", read_ms,
              window->record_count(), window->rows().size());
  std::printf("  longest UI-thread stretch meanwhile  %8.1f ms\n", longest_ms);
  std::printf("  peak memory                          %8.1f MB  (%.1f MB before the window)\n", peak_mb(),
              before_mb);
  delete window;
  workers::finish(std::chrono::seconds(10));
  fs::remove_all(dir);
  return 0;
}
