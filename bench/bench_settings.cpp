// bench_settings: the writer's JSON files at 1×, 10× and 100× a large size — a personal
// dictionary of 1,000 / 10,000 / 100,000 entries (saved, loaded, applied to a 200-word
// transcript, made into the glossary) and a hand-edited settings.json holding as many
// unknown keys (loaded, saved). Goal: linear growth, so each 10× step costs about 10×
// (a quadratic step would cost 100×), and 100,000 entries load in well under a second.
// Past 10,000 entries the data outgrows the CPU caches, so that step costs somewhat more than
// 10× per element; from 100,000 to 400,000 the time doubles with each doubling.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/frame/config.h"
#include "core/frame/credentials.h"
#include "core/frame/paths.h"
#include "core/text/dictionary.h"

namespace {

using namespace quillory;

// The key store without the OS: the bench measures the file, not D-Bus.
class MemoryStore final : public CredentialStore {
 public:
  std::string read() override { return key; }
  void write(const std::string& k) override { key = k; }
  std::string key;
};

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// This thread's CPU time, the best of three runs: on a busy machine the wall clock mostly
// measures the wait for a core.
double ms(const std::function<void()>& run) {
  double best = 1e300;
  for (int i = 0; i < 3; ++i) {
    const double start = thread_cpu_ms();
    run();
    best = std::min(best, thread_cpu_ms() - start);
  }
  return best;
}

void write(const std::filesystem::path& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::exit(1);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace

int main() {
  // A throwaway support directory: the writer's own files are never touched.
  char dir[] = "/tmp/quillory-bench.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  setenv("HOME", dir, 1);
  install_credential_store(std::make_shared<MemoryStore>());
  paths::ensure_dirs();

  std::string transcript;
  for (int i = 0; i < 50; ++i) transcript += "we spoke about term " + std::to_string(i * 37) + " today ";

  constexpr int SIZES[] = {1'000, 10'000, 100'000};
  struct Row {
    const char* name;
    double first = 0;
  } rows[] = {{"dictionary save"}, {"dictionary load"}, {"apply (200 words)"},
              {"glossary"},        {"settings load"},   {"settings save"}};
  std::printf("%-20s %12s %12s %12s   (CPU ms; × of the 1× time)\n", "", "1,000", "10,000", "100,000");
  std::string lines[6];
  for (const int n : SIZES) {
    dictionary::Dictionary entries;
    for (int i = 0; i < n; ++i) entries.emplace_back("term " + std::to_string(i), "Term" + std::to_string(i));
    dictionary::Dictionary loaded;
    std::string settings_file = "{";
    for (int i = 0; i < n; ++i)
      settings_file += "\"extra_" + std::to_string(i) + "\": [" + std::to_string(i) + "], ";
    settings_file += "\"mode\": \"Reply\"}";
    write(paths::SETTINGS_PATH(), settings_file);
    config::Settings settings;

    const double times[] = {
        ms([&] {
          if (!dictionary::save_dictionary(entries)) std::exit(1);
        }),
        ms([&] { loaded = dictionary::load_dictionary(); }),
        ms([&] { (void)dictionary::apply_dictionary(transcript, loaded); }),
        ms([&] { (void)dictionary::initial_prompt_terms(loaded); }),
        ms([&] { settings = config::load_config(); }),
        ms([&] {
          if (!config::save_config(settings)) std::exit(1);
        }),
    };
    if (loaded.size() != entries.size() || settings["mode"] != "Reply") return 1;
    for (int r = 0; r < 6; ++r) {
      if (n == SIZES[0]) rows[r].first = times[r];
      char cell[48];
      std::snprintf(cell, sizeof cell, " %8.2f %4.0f×", times[r], times[r] / std::max(rows[r].first, 1e-3));
      lines[r] += cell;
    }
  }
  for (int r = 0; r < 6; ++r) std::printf("%-20s%s\n", rows[r].name, lines[r].c_str());
  std::filesystem::remove_all(dir);
  return 0;
}
