#pragma once
// The background workers that loads, downloads and transcriptions run on. Each is a
// detached thread, counted, so that the process can wait for them before it exits: a worker
// still running while exit tears down ggml's backend registry or OpenSSL's locks crashes.

#include <chrono>
#include <functional>

namespace quillory::workers {

// Runs `job` on a new detached thread. What `job` throws is dropped (a worker reports
// through its own callbacks). Any thread.
void start(std::function<void()> job);

// True once `finish` was called: long work (a download, a transcription) should stop early.
bool stopping();

// Asks running workers to stop and waits up to `grace` for them to end; true when none is
// left. Call once, on the way out of main. When it returns false the caller should end the
// process without running static destructors (std::quick_exit / _exit after flushing).
bool finish(std::chrono::milliseconds grace);

// Workers running now.
int running();

}  // namespace quillory::workers
