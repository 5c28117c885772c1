/*
 * Runs a loop on a counted worker and lets its owner wait for the end; both hold the same shared
 * state, so neither depends on the other's lifetime.
 */
#include "core/frame/listener_thread.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/frame/workers.h"

namespace quillory {

struct ListenerThread::Shared {
  std::mutex mutex;
  std::condition_variable ended;
  bool finished = false;
  std::thread::id id;
};

ListenerThread::~ListenerThread() {
  stop([] {});
}

void ListenerThread::start(std::function<void()> loop) {
  auto shared = std::make_shared<Shared>();
  workers::start([shared, loop = std::move(loop)] {
    {
      const std::lock_guard lock(shared->mutex);
      shared->id = std::this_thread::get_id();
    }
    // An exception ends the loop like a return; finished must still be set, or stop would wait for
    // ever.
    try {
      loop();
    } catch (...) {
    }
    const std::lock_guard lock(shared->mutex);
    shared->finished = true;
    shared->ended.notify_all();
  });
  shared_ = std::move(shared);
}

void ListenerThread::stop(const std::function<void()>& wake) {
  if (!shared_) return;
  // Taken out first, so a second stop, the destructor's included, returns at once.
  const std::shared_ptr<Shared> shared = std::move(shared_);
  wake();
  std::unique_lock lock(shared->mutex);
  // Waiting here would block the very thread that has to set finished.
  if (shared->id == std::this_thread::get_id()) return;
  shared->ended.wait(lock, [&] { return shared->finished; });
}

bool ListenerThread::running() const {
  if (!shared_) return false;
  const std::lock_guard lock(shared_->mutex);
  return !shared_->finished;
}

}  // namespace quillory
