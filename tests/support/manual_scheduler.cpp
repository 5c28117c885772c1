/*
 * Keeps posts behind a mutex and timers without one, so timers belong to the thread that drives
 * the clock. Advancing the clock leaves posts queued: a timer that posts needs `run_posted`
 * afterwards.
 */
#include "support/manual_scheduler.h"

namespace quillory::testing {

dictation::Scheduler::Job ManualScheduler::after(int ms, std::function<void()> work) {
  timers_[++next_] = {now_ + ms, std::move(work)};
  return next_;
}

void ManualScheduler::post(std::function<void()> work) {
  const std::lock_guard lock(queue_->mutex);
  queue_->posted.push_back(std::move(work));
}

dictation::Scheduler::Post ManualScheduler::poster() {
  return [queue = std::weak_ptr<Queue>(queue_)](std::function<void()> work) {
    if (const auto q = queue.lock()) {
      const std::lock_guard lock(q->mutex);
      q->posted.push_back(std::move(work));
    }
  };
}

void ManualScheduler::run_posted() {
  for (;;) {
    std::function<void()> work;
    {
      const std::lock_guard lock(queue_->mutex);
      if (queue_->posted.empty()) return;
      work = std::move(queue_->posted.front());
      queue_->posted.pop_front();
    }
    // Runs unlocked, so work may post again without deadlock; this same loop then runs that too.
    work();
  }
}

void ManualScheduler::advance(int ms) {
  const int until = now_ + ms;
  for (;;) {
    auto due = timers_.end();
    // Scanned afresh each round: in advance(100) from 0, a timer at 40 that calls after(30) also
    // fires, at 70. Ties go to the lower job.
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.first <= until && (due == timers_.end() || it->second.first < due->second.first))
        due = it;
    }
    if (due == timers_.end()) break;
    now_ = due->second.first;
    auto work = std::move(due->second.second);
    timers_.erase(due);
    work();
  }
  now_ = until;
}

}  // namespace quillory::testing
