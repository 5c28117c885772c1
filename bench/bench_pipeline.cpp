// bench_pipeline: one dictation's text stages without a writing model (backend "off") on a
// 10,000-word transcript, with a 20-entry personal dictionary read from disk on every call.
// Goal: under 20 ms per call.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/frame/config.h"
#include "core/text/cleaner.h"
#include "core/text/commands.h"
#include "core/text/dictionary.h"
#include "core/text/pipeline.h"

namespace {

using namespace quillory;

// Repeats the pieces in order, joined by single spaces, until at least the given number of words
// is reached. It stops only between pieces, so it can overshoot by up to four words, the longest
// piece having five. One cycle is 58 words, so 10,000 is met exactly: 172 cycles make 9,976, and
// the next one adds 24 up to "you know".
std::string make_transcript(size_t words) {
  // Phrases such as "bee high", "k eights" and "gee pee tee" are keys of the dictionary built in
  // main, so every cycle gives the dictionary stage real replacements. "café" brings in a
  // character outside ASCII.
  const std::vector<std::string> pieces = {"um so",
                                           "I think",
                                           "we should",
                                           "ship the",
                                           "bee high",
                                           "newsletter",
                                           "like,",
                                           "on monday.",
                                           "the",
                                           "k eights",
                                           "cluster",
                                           "uh needs",
                                           "more",
                                           "memory",
                                           "you know",
                                           "and",
                                           "open ai",
                                           "costs",
                                           "money.",
                                           "new paragraph",
                                           "café",
                                           "owners",
                                           "said",
                                           "yes.",
                                           "bullet list",
                                           "eggs.",
                                           "milk.",
                                           "end list",
                                           "our churn fell 4.2 percent.",
                                           "keep that as written.",
                                           "gee pee tee",
                                           "helps",
                                           "sort of",
                                           "a lot."};
  std::string out;
  size_t count = 0;
  for (size_t i = 0; count < words; ++i) {
    const std::string& p = pieces[i % pieces.size()];
    if (!out.empty()) out += ' ';
    out += p;
    // A piece has one word more than it has spaces: "gee pee tee" has two spaces and counts as
    // three.
    count += static_cast<size_t>(std::count(p.begin(), p.end(), ' ')) + 1;
  }
  return out;
}

// Counts the calling thread only; work that a stage handed to another thread would not show here.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

struct Figures {
  double median_ms, best_ms, cpu_median_ms;
};

// Wall time and this thread's CPU time: on a busy machine the CPU figure shows the cost
// that the wall clock hides behind waiting for a core.
Figures measure(const std::function<void()>& run, int repeats) {
  // The two lists are sorted separately, so the medians may come from different runs. With 30
  // repeats the median is index 15, the upper of the two middle values. At least one repeat is
  // needed, since front() and the index read an element.
  std::vector<double> wall, cpu;
  for (int i = 0; i < repeats; ++i) {
    const double cpu_start = thread_cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    run();
    wall.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    cpu.push_back(thread_cpu_ms() - cpu_start);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], wall.front(), cpu[cpu.size() / 2]};
}

}  // namespace

int main() {
  // A throwaway support directory: the writer's own dictionary is never touched.
  char dir[] = "/tmp/quillory-bench.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  setenv("HOME", dir, 1);

  // Some entries overlap on purpose of the data: "ai" is also the end of "open ai", and "GPT", the
  // replacement for "gee pee tee", matches the key "gpt" apart from case.
  dictionary::Dictionary entries{
      {"bee high", "Beehiiv"}, {"k eights", "K8s"}, {"open ai", "OpenAI"}, {"ai", "AI"},
      {"gee pee tee", "GPT"},  {"gpt", "ChatGPT"},  {"café", "Café"}};
  // The loop ends on the size of the list, not on i: the 7 entries above are joined by "term 0" to
  // "term 12". None of these occur in the transcript, so they only add to the searching.
  for (int i = 0; entries.size() < 20; ++i)
    entries.emplace_back("term " + std::to_string(i), "Term" + std::to_string(i));
  // Must come after HOME is set and before the first measurement, as the timed code reads the
  // dictionary back from disk.
  if (!dictionary::save_dictionary(entries)) return 1;

  config::Settings settings = config::DEFAULT_CONFIG;
  settings["cleaner_backend"] = "off";
  const std::string transcript = make_transcript(10000);

  std::string final_text;
  // Keeps the text outside the lambda, so that its size can be printed at the end.
  const auto whole = [&] { final_text = pipeline::process_transcript(transcript, settings).first; };
  std::string corrected, draft;
  const auto stage_dictionary = [&] {
    // The load is inside the timed stage, so reading the file is part of its figure.
    corrected = dictionary::apply_dictionary(transcript, dictionary::load_dictionary());
  };
  // Works on what stage_dictionary left in corrected, just as stage_cleanup works on draft. Run
  // out of order, a stage would measure an empty string.
  const auto stage_commands = [&] { draft = commands::process_commands(corrected).text; };
  const auto stage_cleanup = [&] { (void)cleaner::basic_cleanup(draft); };

  std::printf("transcript: 10000 words, %zu bytes; dictionary: %zu entries; backend off\n", transcript.size(),
              entries.size());
  const Figures f = measure(whole, 30);
  // The verdict uses the median wall time and is only printed; a run over the goal still exits
  // with 0.
  std::printf("process_transcript: median %.2f ms, best %.2f ms, CPU median %.2f ms (goal < 20 ms) %s\n",
              f.median_ms, f.best_ms, f.cpu_median_ms, f.median_ms < 20 ? "OK" : "OVER");
  const struct {
    const char* name;
    std::function<void()> run;
  } stages[] = {{"  load + apply_dictionary", stage_dictionary},
                {"  process_commands", stage_commands},
                {"  basic_cleanup", stage_cleanup}};
  // The order of the array matters: all 30 runs of one stage end before the next begins, so each
  // stage finds its input ready and unchanging.
  for (const auto& s : stages) {
    const Figures m = measure(s.run, 30);
    std::printf("%s: median %.2f ms, best %.2f ms, CPU median %.2f ms\n", s.name, m.median_ms, m.best_ms,
                m.cpu_median_ms);
  }
  std::printf("final text: %zu bytes\n", final_text.size());
  std::filesystem::remove_all(dir);
  return 0;
}
