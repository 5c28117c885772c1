#pragma once
// The UI thread's services that the models in core use: a scheduler (posts and timers), the
// colour token a status text is written in, and one way back to an object on the UI thread
// that other threads may hold instead of `this`.

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace quillory {

// The theme's colour token a status text is written in.
enum class Tone { Muted, Record, Success, Warn, Error };

// Runs work on the UI thread; lives and dies there (its timers belong to the UI thread).
class Scheduler {
 public:
  using Job = int;
  // Posting from any thread without keeping the scheduler: what workers and listener
  // threads hold. Work posted once the scheduler's owner is gone is dropped.
  using Post = std::function<void(std::function<void()>)>;
  virtual ~Scheduler() = default;
  virtual void post(std::function<void()> work) = 0;  // any thread
  virtual Post poster() = 0;
  virtual Job after(int ms, std::function<void()> work) = 0;
  virtual void cancel(Job job) = 0;
  // The clock the timers run on, in milliseconds from any fixed start.
  virtual std::int64_t now_ms() const;
};

// A way back to `owner` on the UI thread from any thread: a step handed to `to_owner()` runs
// through the poster on the UI thread, and only while the PostBack (a member of the owner)
// lives. What workers and listener callbacks hold instead of `this`.
template <class T>
class PostBack {
 public:
  using Step = std::function<void(T&)>;
  using ToOwner = std::function<void(Step)>;

  PostBack(T* owner, Scheduler::Post post) : self_(std::make_shared<T*>(owner)), post_(std::move(post)) {}
  PostBack(const PostBack&) = delete;
  PostBack& operator=(const PostBack&) = delete;

  // Copyable; any thread.
  ToOwner to_owner() const {
    return [post = post_, self = weak()](Step step) {
      post([self, step = std::move(step)] {
        if (const auto alive = self.lock()) step(**alive);
      });
    };
  }
  // For a step the UI thread itself keeps (a fade's end): check it before use.
  std::weak_ptr<T*> weak() const { return self_; }
  const Scheduler::Post& post() const { return post_; }

 private:
  std::shared_ptr<T*> self_;
  Scheduler::Post post_;
};

}  // namespace quillory
