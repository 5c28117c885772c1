#pragma once
// A service slot the platform layer (or a test) fills at start-up and any thread reads: the
// credential store, the desktop services, the keyboard and microphone factories.

#include <mutex>
#include <utility>

namespace quillory {

template <class T>
class Installed {
 public:
  explicit Installed(T initial = {}) : value_(std::move(initial)) {}

  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }

  // A copy, so the caller uses it outside the lock while another thread installs anew.
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  T value_;
};

}  // namespace quillory
