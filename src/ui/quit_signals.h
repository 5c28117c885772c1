#pragma once
// The session's end quits the app the way closing its window does: SIGTERM (logout, a
// service manager), SIGHUP (the terminal went) and SIGINT (Ctrl+C). The handler only writes
// the signal's number to a pipe; the UI thread reads it and runs `quit`, so the take in
// progress and the takes held in memory go the one orderly way out.

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace quillory::ui {

class QuitSignals : public QObject {
 public:
  // One per process, made on the UI thread. `quit` runs there, once per signal.
  explicit QuitSignals(std::function<void(int signal)> quit, QObject* parent = nullptr);
  // Puts the default handlers back.
  ~QuitSignals() override;
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  static constexpr int SIGNALS[] = {1 /* SIGHUP */, 2 /* SIGINT */, 15 /* SIGTERM */};

 private:
  std::function<void(int)> quit_;
  QSocketNotifier* notifier_ = nullptr;
};

}  // namespace quillory::ui
