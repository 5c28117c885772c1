#pragma once
// How many threads a transcription gets: as many as there are cores free now, read from the
// machine's CPU time counters (the platform layer reads them), this process's own use left out.

#include <functional>
#include <optional>

namespace quillory::speech {

// The machine's CPU time counters, summed over its CPUs, since boot: all time, and the time
// no task wanted (idle and waiting for I/O).
struct MachineCpu {
  double total_s = 0;
  double idle_s = 0;
};

// One reading: the machine's counters, this process's CPU time and when.
struct CpuReading {
  MachineCpu machine;
  double own_s = 0;
  double at_s = 0;  // steady clock
};

// Cores' worth of CPU free for us between two readings: the idle share of every core, plus
// what this process used itself (the preview's passes and an earlier transcription are ours
// to take back). Nullopt when the readings cannot tell (no time between them, counters reset).
std::optional<double> free_cores(const CpuReading& before, const CpuReading& after, int cores);

// Measured on two cores (small-shaped model, 5 s take, beam 5, another process burning a core
// at a duty cycle): two threads took 0.59–0.71 of one thread's time with 0–70 % of a core
// busy, 0.91 with a whole core busy, and 1.16 only with both cores busy. ggml's threads spin
// while they wait, so threads are worth it until the other work saturates the machine: one
// more than the whole free cores, never below one, at most every core and at most 4
// (whisper.cpp's own default). Unknown free cores: every core.
int threads_for(int cores, std::optional<double> free);

// Reads the machine's counters (platform layer: /proc/stat on Linux, the host's CPU load info
// on macOS); nullopt when it cannot. Installed once at start; without it the rule uses every core.
using MachineCpuReader = std::function<std::optional<MachineCpu>()>;
void install_machine_cpu_reader(MachineCpuReader reader);

// The free cores now: over the time since the last reading when that is 0.2 to 5 s old (each
// pass leaves one, so a take with a live preview always has a recent one), otherwise over a
// 100 ms sample taken here. Any thread.
std::optional<double> free_cores_now();
// Leaves a reading for the next free_cores_now() (cheap; any thread).
void note_cpu();

// The thread count for a transcription now: threads_for(cores, free_cores_now()).
int threads_now();

}  // namespace quillory::speech
