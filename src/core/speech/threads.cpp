/*
 * Turns differences between CPU counter readings into a thread count. A reading joins the
 * installed reader's machine totals with this process's CPU time and a steady-clock stamp.
 * free_cores_now compares a fresh reading with a stored one, or takes a short sample when none
 * fits, and threads_for rounds the answer to whole threads.
 */
#include "core/speech/threads.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <utility>

namespace quillory::speech {

// With 4 cores, 8 s of total time, 4 s idle, 2 s of wall time and 1 s of our own use, this gives 4
// * 4 / 8 + 1 / 2 = 2.5 cores.
std::optional<double> free_cores(const CpuReading& before, const CpuReading& after, int cores) {
  cores = std::max(cores, 1);
  const double total = after.machine.total_s - before.machine.total_s;
  const double idle = after.machine.idle_s - before.machine.idle_s;
  const double wall = after.at_s - before.at_s;
  if (!(total > 0) || idle < 0 || idle > total || !(wall > 0)) return std::nullopt;
  // process_cpu_s returns 0 on failure, which can make the difference negative, so it is held at
  // zero.
  const double own = std::max(0.0, after.own_s - before.own_s) / wall;
  return std::clamp(double(cores) * idle / total + own, 0.0, double(cores));
}

int threads_for(int cores, std::optional<double> free) {
  const int most = std::clamp(cores, 1, 4);
  // Infinity and NaN must go before the conversion to int below, which is undefined for them.
  if (!free || !std::isfinite(*free)) return most;
  return std::clamp(int(std::floor(std::max(*free, 0.0))) + 1, 1, most);
}

namespace {

// Guards the three variables below. It is held during most calls of the reader, so a reader must
// not call back into these functions.
std::mutex mutex;
MachineCpuReader reader;
std::optional<CpuReading> last;   // the newest reading
std::optional<CpuReading> older;  // the one before, kept while the newest is too fresh to compare

double steady_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double process_cpu_s() {
  timespec t{};
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t) != 0) return 0;
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

std::optional<CpuReading> read_now(const MachineCpuReader& read) {
  if (!read) return std::nullopt;
  const auto machine = read();
  if (!machine) return std::nullopt;
  return CpuReading{*machine, process_cpu_s(), steady_s()};
}

constexpr double MIN_SPAN_S = 0.2;
constexpr double MAX_SPAN_S = 5.0;
constexpr auto SAMPLE = std::chrono::milliseconds(100);

// hardware_concurrency may return 0 when the count is unknown.
int cores() { return std::max(1, int(std::thread::hardware_concurrency())); }

// Keeps `now` as the newest reading, the previous one as long as it still spans enough.
void keep(const CpuReading& now) {
  if (last && now.at_s - last->at_s < MIN_SPAN_S) {
    // Only the first is held: after readings at 0, 0.1 and 0.15 s, `older` is still the one at 0,
    // so a call at 0.25 s has a base.
    if (!older) older = last;
  } else {
    older.reset();
  }
  last = now;
}

}  // namespace

void install_machine_cpu_reader(MachineCpuReader read) {
  const std::lock_guard lock(mutex);
  reader = std::move(read);
  // Counters from different readers cannot be subtracted from each other.
  last.reset();
  older.reset();
  if (const auto now = read_now(reader)) keep(*now);
}

void note_cpu() {
  const std::lock_guard lock(mutex);
  if (const auto now = read_now(reader)) keep(*now);
}

std::optional<double> free_cores_now() {
  MachineCpuReader read;
  std::optional<CpuReading> base;
  {
    const std::lock_guard lock(mutex);
    // A copy, because the sample below calls the reader after the lock is released.
    read = reader;
    const auto now = read_now(read);
    if (!now) return std::nullopt;
    for (const auto& candidate : {last, older}) {
      const double span = candidate ? now->at_s - candidate->at_s : 0;
      if (candidate && span >= MIN_SPAN_S && span <= MAX_SPAN_S) {
        base = candidate;
        break;
      }
    }
    // Comes after the choice of base, since keep replaces `last` and may clear `older`.
    keep(*now);
    if (base) return free_cores(*base, *now, cores());
    base = now;
  }
  // Nothing recent to compare with: a short sample of our own.
  std::this_thread::sleep_for(SAMPLE);
  const auto after = read_now(read);
  if (!after) return std::nullopt;
  // Takes the mutex itself, so it must run outside the locked block above.
  note_cpu();
  return free_cores(*base, *after, cores());
}

int threads_now() { return threads_for(cores(), free_cores_now()); }

}  // namespace quillory::speech
