#pragma once
// The thread a listener (the keyboard's, the event tap's) serves its events on. It runs as a
// counted worker, and stopping it waits until its loop has returned, a handler in flight
// included: nothing a handler reaches can be destroyed under it.

#include <functional>
#include <memory>

namespace quillory {

class ListenerThread {
 public:
  ListenerThread() = default;
  // Waits for a loop still running; its owner should have asked it to end first.
  ~ListenerThread();
  ListenerThread(const ListenerThread&) = delete;
  ListenerThread& operator=(const ListenerThread&) = delete;

  // Runs `loop` on a new counted worker (frame/workers). Once per object.
  void start(std::function<void()> loop);
  // `wake` makes the loop return; then waits for it. Called from the loop's own thread (a
  // handler stopping its listener), it only asks: the loop ends once that handler returns.
  void stop(const std::function<void()>& wake);
  bool running() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace quillory
