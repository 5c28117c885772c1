// bench_audio: the time of AudioRecorder::stop for a 60 s take (normalise, convert, write),
// which runs on the UI thread at the end of every dictation. Goal: well under 20 ms.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include "core/capture/audio.h"

namespace {

using namespace quillory::audio;
using Clock = std::chrono::steady_clock;

// Delivers nothing by itself: the benchmark feeds the blocks.
class FedStream final : public InputStream {
 public:
  explicit FedStream(BlockCallback* out) : out_(out) {}
  void open(int, BlockCallback on_block) override { *out_ = std::move(on_block); }
  void start() override {}
  void stop() override {}
  void close() override {}

 private:
  BlockCallback* out_;
};

// CPU time of this thread: on a busy machine the wall time also counts waiting for a core.
double cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  constexpr int seconds = 60, block = 512, runs = 15;
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0.0f, 0.02f);
  std::vector<float> take(std::size_t(SAMPLE_RATE) * seconds);
  for (std::size_t i = 0; i < take.size(); ++i) {
    take[i] = 0.3f * std::sin(float(i) * 0.07f) * std::sin(float(i) * 0.0003f) + noise(random);
  }

  InputStream::BlockCallback deliver;
  AudioRecorder recorder(SAMPLE_RATE, [&] { return std::make_unique<FedStream>(&deliver); });
  std::vector<double> stops, cpu, feeds;
  std::filesystem::path written;
  for (int run = 0; run < runs; ++run) {
    if (!recorder.start()) return 1;
    const auto fed = Clock::now();
    for (std::size_t at = 0; at < take.size(); at += block) {
      deliver(take.data() + at, std::min<std::size_t>(block, take.size() - at));
    }
    feeds.push_back(ms_since(fed) / double(take.size() / block) * 1000.0);
    const auto stopped = Clock::now();
    const double cpu_before = cpu_ms();
    const auto path = recorder.stop();
    cpu.push_back(cpu_ms() - cpu_before);
    stops.push_back(ms_since(stopped));
    if (!path || !*path) return 1;
    written = **path;
  }
  std::sort(stops.begin(), stops.end());
  std::sort(feeds.begin(), feeds.end());
  std::sort(cpu.begin(), cpu.end());
  std::printf(
      "stop of a %d s take (%zu samples, %.1f MB WAV): median %.2f ms, min %.2f ms, max %.2f ms over %d "
      "runs\n",
      seconds, take.size(), double(std::filesystem::file_size(written)) / 1e6, stops[stops.size() / 2],
      stops.front(), stops.back(), runs);
  std::printf("  of which CPU time of the calling thread: median %.2f ms\n", cpu[cpu.size() / 2]);
  std::printf("block callback (%d frames, copy + append + RMS): median %.2f us per block\n", block,
              feeds[feeds.size() / 2]);
  return 0;
}
