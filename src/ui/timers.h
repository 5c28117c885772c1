#pragma once
// One-shot timers on the UI thread, behind an interface so that tests run them by hand.

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <map>

namespace quillory::ui {

class Timers {
 public:
  virtual ~Timers() = default;
  // Runs `job` once, `delay` from now, on the UI thread unless cancelled; returns its id (> 0).
  virtual int after(std::chrono::milliseconds delay, std::function<void()> job) = 0;
  // Forgets a pending job; unknown or finished ids are ignored.
  virtual void cancel(int id) = 0;
};

// Qt's timers, living as children of `context`: none fires once it or this object is gone.
class QtTimers final : public Timers {
 public:
  explicit QtTimers(QObject* context) : context_(context) {}
  ~QtTimers() override;
  QtTimers(const QtTimers&) = delete;
  QtTimers& operator=(const QtTimers&) = delete;
  int after(std::chrono::milliseconds delay, std::function<void()> job) override;
  void cancel(int id) override;

 private:
  QObject* context_;
  int next_id_ = 0;
  std::map<int, QPointer<QObject>> pending_;
};

}  // namespace quillory::ui
