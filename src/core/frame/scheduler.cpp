/*
 * Reads the steady clock, so changes to the wall-clock time never move the result.
 */
#include "core/frame/scheduler.h"

#include <chrono>

namespace quillory {

std::int64_t Scheduler::now_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace quillory
