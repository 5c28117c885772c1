// UI-thread cost of storing a dictation: `save_recording` of a 60 s 16 kHz mono 16-bit WAV
// (copy with flush, insert, commit), under each journal mode. Each run is one whole
// dictation cycle, so the log files are in the state a real dictation finds them; only
// `save_recording` is timed. The database lives in a temporary directory beside this
// program, in the build tree (a real disk: a RAM-backed /tmp would hide every flush).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "core/capture/audio.h"
#include "core/frame/paths.h"
#include "core/history/history.h"

namespace fs = std::filesystem;
using namespace quillory;

namespace {

void write_wav(const fs::path& path, double seconds) {
  constexpr int rate = 16000;
  std::vector<std::int16_t> samples(static_cast<std::uint32_t>(seconds * rate));
  for (std::uint32_t i = 0; i < samples.size(); ++i)
    samples[i] = static_cast<std::int16_t>(9000 * std::sin(i * 0.05) + (i * 7919 % 2000));
  audio::detail::write_wav(path, samples, rate);
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

struct Samples {
  std::vector<double> ui, worker;
};

// One block of dictation cycles on a fresh history; the first few warm the caches and files.
void measure(const fs::path& wav, history::detail::Journal journal, int runs, Samples& samples) {
  std::error_code ignored;
  fs::remove_all(paths::HISTORY_DIR(), ignored);
  history::detail::set_journal(journal);
  using clock = std::chrono::steady_clock;
  for (int i = 0; i < runs + 3; ++i) {
    const auto t0 = clock::now();
    const auto id = history::save_recording(wav, std::string("TextEdit"), 60.0);
    const auto t1 = clock::now();
    history::save_raw(id, "one two three four five six seven eight nine ten");
    history::save_cleaned(id, "One two three, four five six. Seven eight nine ten.", "Note", "Polish",
                          "inserted");
    history::prune(25);
    const auto t2 = clock::now();
    if (i < 3) continue;
    samples.ui.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    samples.worker.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
}

}  // namespace

int main(int, char** argv) {
  std::string pattern = (fs::absolute(argv[0]).parent_path() / ".bench-history.XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = pattern;
  setenv("HOME", (dir / "home").c_str(), 1);
  const fs::path wav = dir / "quillory_recording.wav";
  write_wav(wav, 60.0);

  using history::detail::Journal;
  const struct {
    const char* name;
    Journal journal;
  } modes[] = {
      {"rollback journal, DELETE", Journal::Delete},
      {"rollback journal, TRUNCATE", Journal::Truncate},
      {"rollback journal, PERSIST", Journal::Persist},
      {"WAL, checkpoint on close", Journal::Wal},
      {"WAL kept, checkpointed by the worker (used)", Journal::WalKept},
  };
  constexpr int rounds = 4, runs = 10;
  std::printf(
      "save_recording of a 60 s 16 kHz mono 16-bit WAV (%ju bytes), synchronous=FULL,\n"
      "%d runs per mode in %d interleaved rounds, in %s\n",
      static_cast<std::uintmax_t>(fs::file_size(wav)), rounds * runs, rounds, dir.c_str());
  std::vector<Samples> samples(std::size(modes));
  for (int round = 0; round < rounds; ++round)
    for (size_t m = 0; m < std::size(modes); ++m) measure(wav, modes[m].journal, runs, samples[m]);
  // The database's share: the same insert and commit when the WAV is missing, so nothing is copied.
  Samples insert_only;
  for (int round = 0; round < rounds; ++round)
    measure(dir / "missing.wav", Journal::WalKept, runs, insert_only);
  for (size_t m = 0; m < std::size(modes); ++m) {
    std::printf(
        "  %-44s UI thread median %6.2f ms  p90 %6.2f ms   (worker: updates + prune median %6.2f ms)\n",
        modes[m].name, percentile(samples[m].ui, 0.5), percentile(samples[m].ui, 0.9),
        percentile(samples[m].worker, 0.5));
  }
  std::printf("  %-44s UI thread median %6.2f ms  p90 %6.2f ms\n", "WAL kept, insert alone (no WAV to copy)",
              percentile(insert_only.ui, 0.5), percentile(insert_only.ui, 0.9));
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
