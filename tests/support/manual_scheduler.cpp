#include "support/manual_scheduler.h"

namespace quillory::testing {

dictation::Scheduler::Job ManualScheduler::after(int ms, std::function<void()> work) {
  timers_[++next_] = {now_ + ms, std::move(work)};
  return next_;
}

void ManualScheduler::run_posted() {
  while (!posted_.empty()) {
    auto work = std::move(posted_.front());
    posted_.pop_front();
    work();
  }
}

void ManualScheduler::advance(int ms) {
  const int until = now_ + ms;
  for (;;) {
    auto due = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second.first <= until && (due == timers_.end() || it->second.first < due->second.first)) due = it;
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
