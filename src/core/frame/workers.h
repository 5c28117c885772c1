#pragma once
// The background workers that loads, downloads and transcriptions run on. Each is a
// detached thread, counted, so that the process can wait for them before it exits: a worker
// still running while exit tears down ggml's backend registry or OpenSSL's locks crashes.

#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace quillory::workers {

// Runs `job` on a new detached thread. What `job` throws is dropped (a worker reports
// through its own callbacks). Any thread.
void start(std::function<void()> job);

// Hands work to the UI thread from any thread (a window's poster); dropped once its window
// is gone.
using Post = std::function<void(std::function<void()>)>;

// Slow work off the UI thread: runs `work` on a worker, then `done` with its result through
// `post` on the UI thread (not at all when the window went meanwhile).
template <class Work, class Done>
void run_then(Post post, Work work, Done done) {
  start([post = std::move(post), work = std::move(work), done = std::move(done)]() mutable {
    if constexpr (std::is_void_v<std::invoke_result_t<Work&>>) {
      work();
      post([done = std::move(done)]() mutable { done(); });
    } else {
      auto result = std::make_shared<std::invoke_result_t<Work&>>(work());
      post([done = std::move(done), result]() mutable { done(std::move(*result)); });
    }
  });
}

// The calling thread gives way to every other: it runs on CPU time nothing else wants (a
// live preview's pass, which the writer's own transcription must never wait for). The platform layer installs
// how; until then it does nothing.
void give_way();
void install_give_way(std::function<void()> lower_this_thread);

// True once `finish` was called: long work (a download, a transcription) should stop early.
bool stopping();

// Asks running workers to stop and waits up to `grace` for them to end; true when none is
// left. Call once, on the way out of main. When it returns false the caller should end the
// process without running static destructors (std::quick_exit / _exit after flushing).
bool finish(std::chrono::milliseconds grace);

// Workers running now.
int running();

}  // namespace quillory::workers
