// Latency from a synthetic key event (XTest) to the hotkey's activation callback, through the
// real XInput2 listener, and the listener's CPU use while no key moves.
//
// Needs an X display: `make bench` runs it inside scripts/test-harness.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "core/capture/hotkey.h"
#include "platform/platform.h"

// Last: Xlib's macros (None, Status, Bool, …) must not reach the headers above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

namespace {

using Clock = std::chrono::steady_clock;

// RUSAGE_SELF sums user and system time over every thread of the process, so the listener's share
// is counted wherever it runs. Seconds are scaled up and microseconds down to get milliseconds.
double cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Sorts its own copy and takes the nearest rank: with 500 samples, p = 0.95 gives 474.05 + 0.5,
// cut to index 474, and p = 1.0 gives index 499, the maximum. The vector must not be empty, as
// size() - 1 would wrap around.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

}  // namespace

int main() {
  Display* display = XOpenDisplay(nullptr);
  // Exits with 0, so a machine without a display does not count as a failed run.
  if (!display) {
    std::puts("bench_hotkey: no X display — run it with `make bench` (inside scripts/test-harness)");
    return 0;
  }
  int event_base, error_base, major, minor;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    std::puts("bench_hotkey: the X server has no XTest extension");
    return 1;
  }
  // The activations go to the debug log: keep them out of the writer's own.
  char home[] = "/tmp/bench-hotkey.XXXXXX";
  if (!mkdtemp(home)) return 1;
  setenv("HOME", home, 1);

  quillory::platform::install_services();
  quillory::HotkeyListener hotkey;
  std::mutex mutex;
  std::condition_variable cv;
  // Both counters and fired_at are shared with the callbacks and are touched only with the mutex
  // held.
  int activations = 0, deactivations = 0;
  Clock::time_point fired_at;
  const bool listening = hotkey.start(
      "<ctrl>+<alt>+d", "hold",
      [&] {
        // The time is taken before the lock, so waiting for the mutex does not add to the latency.
        const auto now = Clock::now();
        std::lock_guard lock(mutex);
        fired_at = now;
        ++activations;
        cv.notify_all();
      },
      [&] {
        std::lock_guard lock(mutex);
        ++deactivations;
        cv.notify_all();
      });
  if (!listening) {
    std::puts("bench_hotkey: the hotkey did not start (see debug.log)");
    return 1;
  }

  const KeyCode ctrl = XKeysymToKeycode(display, XK_Control_L);
  const KeyCode alt = XKeysymToKeycode(display, XK_Alt_L);
  const KeyCode d = XKeysymToKeycode(display, XK_d);
  constexpr int warmup = 20, rounds = 500;
  std::vector<double> latencies_us;
  int lost = 0;
  for (int i = 0; i < warmup + rounds; ++i) {
    XTestFakeKeyEvent(display, ctrl, True, CurrentTime);
    XTestFakeKeyEvent(display, alt, True, CurrentTime);
    // Waits until the server has processed both modifiers, so the clock covers the press of d
    // alone.
    XSync(display, False);
    const auto sent = Clock::now();
    XTestFakeKeyEvent(display, d, True, CurrentTime);
    // Without the flush the press could sit in Xlib's output buffer while this thread waits.
    XFlush(display);
    {
      std::unique_lock lock(mutex);
      // The expected count leaves out lost presses. If the press at i = 5 times out with 5
      // activations, lost becomes 1, and i = 6 again waits for 6 + 1 - 1 = 6.
      if (!cv.wait_for(lock, std::chrono::seconds(2), [&] { return activations == i + 1 - lost; })) {
        ++lost;
      } else if (i >= warmup) {
        latencies_us.push_back(std::chrono::duration<double, std::micro>(fired_at - sent).count());
      }
    }
    XTestFakeKeyEvent(display, d, False, CurrentTime);
    XTestFakeKeyEvent(display, alt, False, CurrentTime);
    XTestFakeKeyEvent(display, ctrl, False, CurrentTime);
    XFlush(display);
    std::unique_lock lock(mutex);
    // The next chord must not start before this one has ended. After a lost press the counts can
    // already be equal, and the wait then returns at once.
    cv.wait_for(lock, std::chrono::seconds(2), [&] { return deactivations == activations; });
  }

  // No key moves for a second: a listener blocked on its connection uses no CPU.
  const double cpu_before = cpu_ms();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double idle_cpu = cpu_ms() - cpu_before;

  const auto stop_begin = Clock::now();
  hotkey.stop();
  const double stop_ms = std::chrono::duration<double, std::milli>(Clock::now() - stop_begin).count();

  // Also keeps an empty vector away from percentile().
  if (latencies_us.empty()) {
    std::puts("bench_hotkey: no activation arrived");
    return 1;
  }
  std::printf("XTest key event → activation callback (%zu presses, hold mode, <ctrl>+<alt>+d):\n",
              latencies_us.size());
  std::printf("  median %.0f µs · p95 %.0f µs · max %.0f µs · lost %d\n", percentile(latencies_us, 0.5),
              percentile(latencies_us, 0.95), percentile(latencies_us, 1.0), lost);
  std::printf("listener idle for 1 s: %.2f ms CPU for the whole process\n", idle_cpu);
  std::printf("stop (wake-up and join): %.2f ms\n", stop_ms);

  XCloseDisplay(display);
  std::error_code ignored;
  std::filesystem::remove_all(home, ignored);
  // A single lost press, warm-up included, makes the run fail.
  return lost == 0 ? 0 : 1;
}
