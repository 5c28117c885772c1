#pragma once
// The benchmarks' UI thread: a dictation::Scheduler whose posts and timers run on the
// thread that calls `run_until`, on the steady clock.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "core/dictation/dictation.h"

namespace bench {

using quillory::dictation::Scheduler;

// The controller's scheduler: posts and timers run on the thread that calls `run_until`.
class LoopScheduler final : public Scheduler {
  using Clock = std::chrono::steady_clock;

 public:
  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(work));
    cv_.notify_all();
  }
  // The bench's scheduler outlives every thread that posts.
  Post poster() override {
    return [this](std::function<void()> work) { post(std::move(work)); };
  }
  Job after(int ms, std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    timers_[++next_] = {Clock::now() + std::chrono::milliseconds(ms), std::move(work)};
    return next_;
  }
  void cancel(Job job) override {
    std::lock_guard lock(mutex_);
    timers_.erase(job);
  }
  // Runs work until `done` holds or `seconds` pass; false on the time-out.
  bool run_until(const std::function<bool()>& done, double seconds) {
    const auto deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (!done()) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        auto due = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it)
          if (due == timers_.end() || it->second.first < due->second.first) due = it;
        if (!posted_.empty()) {
          work = std::move(posted_.front());
          posted_.pop_front();
        } else if (due != timers_.end() && due->second.first <= Clock::now()) {
          work = std::move(due->second.second);
          timers_.erase(due);
        } else {
          if (Clock::now() >= deadline) return false;
          auto wake = deadline;
          if (due != timers_.end()) wake = std::min(wake, due->second.first);
          cv_.wait_until(lock, std::min(wake, Clock::now() + std::chrono::milliseconds(5)));
          continue;
        }
      }
      work();
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> posted_;
  std::map<Job, std::pair<Clock::time_point, std::function<void()>>> timers_;
  Job next_ = 0;
};

}  // namespace bench
