#pragma once
// A UI thread driven by hand for dictation::Scheduler users: posts queue up until
// `run_posted`, timers fire in the order they fall due as `advance` moves the clock.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "core/dictation/dictation.h"

namespace quillory::testing {

class ManualScheduler final : public dictation::Scheduler {
 public:
  // Any thread.
  void post(std::function<void()> work) override;
  // Holds the queue weakly: posts after the scheduler is gone are dropped.
  Post poster() override;
  Job after(int ms, std::function<void()> work) override;
  void cancel(Job job) override { timers_.erase(job); }
  std::int64_t now_ms() const override { return now_; }

  void run_posted();
  void advance(int ms);
  // Timers not yet fired or cancelled.
  size_t pending() const { return timers_.size(); }

 private:
  struct Queue {
    std::mutex mutex;
    std::deque<std::function<void()>> posted;
  };
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::map<Job, std::pair<int, std::function<void()>>> timers_;
  int now_ = 0;
  Job next_ = 0;
};

}  // namespace quillory::testing
