#pragma once
// One running Quillory per user: an advisory lock on "app.lock" in the support directory,
// held until the process ends (the OS drops it however the process ends).

#include <string>

namespace quillory::single_instance {

struct Acquired {
  // Held: this process now holds the lock (or failed for a reason that is not an OS error,
  // and starts unlocked). Running: another process holds it. Failed: the OS refused to make
  // or lock the file (a read-only or full disk, a file where the directory should be).
  enum class Kind { Held, Running, Failed };
  Kind kind = Kind::Held;
  std::string error;  // Failed: why
};

Acquired acquire();

namespace detail {
// The open lock file, never closed. -1 until acquire succeeds.
extern int lock_handle;
}  // namespace detail

}  // namespace quillory::single_instance
