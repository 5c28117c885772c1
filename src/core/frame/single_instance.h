#pragma once
// One running Quillory per user: an advisory lock on "app.lock" in the support directory,
// held until the process ends (the OS drops it however the process ends).

namespace quillory::single_instance {

// True when this process now holds the lock (or failed for a reason that is not an OS
// error, and starts unlocked); false when another process holds it or the OS refused.
bool acquire();

namespace detail {
// The open lock file, never closed. -1 until acquire succeeds.
extern int lock_handle;
}  // namespace detail

}  // namespace quillory::single_instance
