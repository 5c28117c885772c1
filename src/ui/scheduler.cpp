/*
 * Keeps one-shot timers by job number until they fire or are cancelled.
 */
#include "ui/scheduler.h"

#include <QTimer>

namespace quillory::ui {

QtScheduler::~QtScheduler() {
  // The QPointer is null when the context has already deleted the timer.
  for (auto& entry : pending_) delete entry.second.data();
}

dictation::Scheduler::Job QtScheduler::after(int ms, std::function<void()> work) {
  const Job job = ++next_job_;
  auto* timer = new QTimer(context_);
  timer->setSingleShot(true);
  // The entry goes before `work` runs, so `work` may cancel its own job harmlessly; deleteLater
  // because the timer is still emitting.
  QObject::connect(timer, &QTimer::timeout, timer, [this, job, timer, work = std::move(work)] {
    pending_.erase(job);
    timer->deleteLater();
    work();
  });
  pending_.emplace(job, timer);
  timer->start(ms);
  return job;
}

void QtScheduler::cancel(Job job) {
  const auto it = pending_.find(job);
  if (it == pending_.end()) return;
  delete it->second.data();
  pending_.erase(it);
}

}  // namespace quillory::ui
