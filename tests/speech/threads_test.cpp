// The transcription's thread rule: free cores from the machine's CPU counters, our own use
// left out, and one thread more than the whole free cores.

#include "core/speech/threads.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <thread>

#include "platform/cpu_times.h"

namespace quillory::speech {
namespace {

// The expected count is the whole part of the free cores plus one, held between 1 and the smaller
// of the core count and four. So 1.7 free gives 1 + 1 = 2, 0.5 gives 0 + 1 = 1, and 8.0 on eight
// cores would give 9 but stops at 4. An unknown or NaN figure counts as all cores free, and a core
// count of 0 still yields one thread.
TEST(Threads, OneMoreThanTheWholeFreeCoresUpToEveryCoreAndFour) {
  struct Case {
    const char* name;
    int cores;
    std::optional<double> free;
    int threads;
  } cases[] = {
      {"idle two cores", 2, 2.0, 2},
      {"30 % of a core busy", 2, 1.7, 2},
      {"70 % of a core busy", 2, 1.3, 2},
      {"a whole core busy: two threads still win", 2, 1.0, 2},
      {"one and a half cores busy", 2, 0.5, 1},
      {"both cores busy", 2, 0.0, 1},
      {"idle eight: whisper.cpp's four", 8, 8.0, 4},
      {"eight with six busy", 8, 2.0, 3},
      {"one core", 1, 1.0, 1},
      {"unknown core count", 0, 0.0, 1},
      {"unknown free cores: every core", 2, std::nullopt, 2},
      {"unknown free cores, eight cores", 8, std::nullopt, 4},
      {"not a number", 4, std::nan(""), 4},
  };
  for (const auto& c : cases) EXPECT_EQ(threads_for(c.cores, c.free), c.threads) << c.name;
}

// The rows work out as cores × idle time / total time, plus our own CPU seconds per second of wall
// clock. For "our own core" that is 2 × 1/2 + 1/1 = 2.0; for "both busy" it is 2 × 0/2 + 1/1 =
// 1.0. A span that is empty, runs backwards or has more idle than total time gives no figure.
TEST(Threads, FreeCoresAreTheIdleShareAndWhatWeUsedOurselves) {
  const auto reading = [](double total, double idle, double own, double at) {
    return CpuReading{{total, idle}, own, at};
  };
  // The start values are far from zero, so only differences between two readings can give the
  // expected results.
  const CpuReading start = reading(1000, 600, 5, 100);
  struct Case {
    const char* name;
    CpuReading after;
    std::optional<double> free;
  } cases[] = {
      {"idle machine", reading(1002, 602, 5, 101), 2.0},
      {"another process on one core", reading(1002, 601, 5, 101), 1.0},
      {"our own core is ours to take back", reading(1002, 601, 6, 101), 2.0},
      {"both busy, half of it ours", reading(1002, 600, 6, 101), 1.0},
      {"no time passed", reading(1000, 600, 5, 100), std::nullopt},
      {"counters went back", reading(900, 500, 5, 101), std::nullopt},
      {"more idle than time", reading(1002, 605, 5, 101), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto free = free_cores(start, c.after, 2);
    // Stops here on a mismatch, so the dereference of both optionals below is sound.
    ASSERT_EQ(free.has_value(), c.free.has_value()) << c.name;
    if (free) {
      EXPECT_NEAR(*free, *c.free, 1e-9) << c.name;
    }
  }
}

// A machine whose other work keeps `busy` of its cores running, as its counters show it.
MachineCpuReader machine_with_busy_cores(double busy) {
  return [busy]() -> std::optional<MachineCpu> {
    // Both counters grow in step with the steady clock, so any two reads show the same idle share
    // however far apart they are.
    const double t =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    // hardware_concurrency may return 0 when the count is not known.
    const double cores = std::max(1u, std::thread::hardware_concurrency());
    return MachineCpu{cores * t, std::max(0.0, cores - busy) * t};
  };
}

// What the engine asks before a pass, from the installed reader: a sample of its own when
// nothing recent was read, the span since the last reading otherwise.
TEST(Threads, TheRuleFollowsWhatTheInstalledReaderShows) {
  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
  const int every = std::min(cores, 4);
  install_machine_cpu_reader(machine_with_busy_cores(0));
  EXPECT_EQ(threads_now(), every);
  install_machine_cpu_reader(machine_with_busy_cores(cores));
  EXPECT_EQ(threads_now(), 1);
  note_cpu();
  // Sleeping uses hardly any CPU of our own, so the span since the noted reading still shows no
  // whole core to take back.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(threads_now(), 1);
  install_machine_cpu_reader([] { return std::optional<MachineCpu>(); });
  EXPECT_EQ(threads_now(), every) << "unreadable counters: every core";
  // Also takes the fake reader out again, so none stays installed after this test.
  install_machine_cpu_reader(nullptr);
  EXPECT_EQ(threads_now(), every);
}

// Idle time is the fourth field plus the fifth where there is one: in the first row (400 + 50) /
// 100 = 4.5 s. The total adds the first eight fields, 610 ticks or 6.1 s, and leaves out the 10 in
// the ninth. Four fields are enough, but the line must be the one for the whole machine, not
// "cpu0".
TEST(Threads, ProcStatIsReadAsTotalAndIdleTime) {
  struct Case {
    const char* text;
    std::optional<MachineCpu> want;
  } cases[] = {
      {"cpu  100 20 30 400 50 6 4 0 10 0\ncpu0 1 2 3 4\n", MachineCpu{6.1, 4.5}},
      {"cpu  100 20 30 400\n", MachineCpu{5.5, 4.0}},
      {"cpu0 100 20 30 400\n", std::nullopt},
      {"cpu  100 20 x 400\n", std::nullopt},
      {"cpu  100 20\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = platform::parse_proc_stat(c.text, 100);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_NEAR(got->total_s, c.want->total_s, 1e-9) << c.text;
      EXPECT_NEAR(got->idle_s, c.want->idle_s, 1e-9) << c.text;
    }
  }
  // This machine's own counters move forward.
  const auto first = platform::read_machine_cpu();
  ASSERT_TRUE(first);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto second = platform::read_machine_cpu();
  ASSERT_TRUE(second);
  // Equal values pass, because the counters advance in coarse ticks.
  EXPECT_GE(second->total_s, first->total_s);
  EXPECT_GE(second->idle_s, first->idle_s);
  EXPECT_LE(first->idle_s, first->total_s);
}

}  // namespace
}  // namespace quillory::speech
