#pragma once
// Work from any thread onto the UI thread: each job is queued on a target object and runs
// on its thread; jobs posted once the target's Poster is gone are dropped, and jobs still
// queued when the target dies die with it.

#include <QObject>
#include <functional>
#include <memory>
#include <mutex>

namespace quillory::ui {

class Poster {
 public:
  using Job = std::function<void()>;

  // A copyable way to post, for other threads.
  class Handle {
   public:
    // Any thread. Never runs `job` here, even on the UI thread.
    void operator()(Job job) const;

   private:
    friend class Poster;
    struct Shared {
      std::mutex lock;
      QObject* target = nullptr;
    };
    std::shared_ptr<Shared> shared_;
  };

  // `target` must outlive this Poster (make the Poster a member of the target).
  explicit Poster(QObject* target);
  ~Poster();
  Poster(const Poster&) = delete;
  Poster& operator=(const Poster&) = delete;

  Handle handle() const { return handle_; }
  void operator()(Job job) const { handle_(std::move(job)); }

 private:
  Handle handle_;
};

}  // namespace quillory::ui
