/*
 * Each job gets its own single-shot QTimer, held in a map by id so that cancelling or destruction
 * can delete it before it fires.
 */
#include "ui/timers.h"

#include <QTimer>

namespace quillory::ui {

int QtTimers::after(std::chrono::milliseconds delay, std::function<void()> job) {
  const int id = ++next_id_;
  auto* timer = new QTimer(context_);
  timer->setSingleShot(true);
  QObject::connect(timer, &QTimer::timeout, timer, [this, id, timer, job = std::move(job)] {
    // Erased before the job runs, so a job cancelling its own id finds nothing.
    pending_.erase(id);
    timer->deleteLater();
    job();
  });
  pending_.emplace(id, timer);
  timer->start(delay);
  return id;
}

QtTimers::~QtTimers() {
  for (auto& entry : pending_) delete entry.second.data();
}

void QtTimers::cancel(int id) {
  const auto it = pending_.find(id);
  if (it == pending_.end()) return;
  delete it->second.data();
  pending_.erase(it);
}

}  // namespace quillory::ui
