/*
 * Runs each job on a detached thread and counts it in a shared registry from before the thread
 * starts until the job is destroyed. finish raises the stopping flag, which jobs must poll for
 * themselves, then waits on the condition variable for the count to reach zero.
 */
#include "core/frame/workers.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/frame/installed.h"

namespace quillory::workers {

namespace {

// Never destroyed: workers may still touch it while the process exits.
struct Registry {
  std::mutex mutex;
  std::condition_variable ended;
  int running = 0;
  std::atomic<bool> stopping{false};
};

Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

void start(std::function<void()> job) {
  Registry& r = registry();
  {
    const std::lock_guard lock(r.mutex);
    // Counted before the thread exists, so finish cannot see zero between this call and the
    // worker's first step.
    ++r.running;
  }
  try {
    std::thread([job = std::move(job), &r]() mutable {
      {
        // What the job holds (an engine, a callback's captures) goes before the count drops.
        const auto local = std::move(job);
        try {
          local();
        } catch (...) {
        }
      }
      const std::lock_guard lock(r.mutex);
      --r.running;
      r.ended.notify_all();
    }).detach();
  } catch (...) {
    // No thread was started, so its count is taken back before the caller gets the exception.
    const std::lock_guard lock(r.mutex);
    --r.running;
    throw;
  }
}

namespace {
Installed<std::function<void()>> installed_give_way;
}  // namespace

void give_way() {
  if (const auto lower = installed_give_way.get()) lower();
}

void install_give_way(std::function<void()> lower_this_thread) {
  installed_give_way.set(std::move(lower_this_thread));
}

bool stopping() { return registry().stopping.load(); }

bool finish(std::chrono::milliseconds grace) {
  Registry& r = registry();
  r.stopping = true;
  std::unique_lock lock(r.mutex);
  // With no workers left this returns true at once; after a time-out it returns whether the count
  // is zero by then.
  return r.ended.wait_for(lock, grace, [&] { return r.running == 0; });
}

int running() {
  Registry& r = registry();
  const std::lock_guard lock(r.mutex);
  return r.running;
}

}  // namespace quillory::workers
