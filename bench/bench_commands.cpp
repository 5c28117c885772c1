// Spoken formatting commands over a 10,000-word transcript with commands scattered through it,
// some spoken mid-sentence; prints the time per call of process_commands and restore_protected.
// Then the curve for many protected spans (500, 5,000, 50,000 kept sentences): the time per
// span stays flat when both stay linear.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "core/text/commands.h"

namespace {

// The text is the same on every call, since each word and command is picked by arithmetic on the
// counters. Sentences are always finished, so the count can pass the target: four sentences and a
// command add 43, and 10,000 is reached at 10,006 after 931 sentences and 232 commands.
std::string transcript(int words) {
  const std::array<const char*, 12> vocabulary{"the",   "launch", "went",  "well",   "über", "café",
                                               "draft", "ideas",  "write", "Monday", "team", "4.2"};
  const std::array<const char*, 10> commands{"New paragraph.",
                                             "Bullet list.",
                                             "End list.",
                                             "Undo that.",
                                             "Keep that as written.",
                                             "Divider.",
                                             "Heading Progress.",
                                             "Mark this as an idea.",
                                             "I need a source for this.",
                                             "Replace the last sentence with a better line."};
  std::string text;
  int count = 0, sentence = 0;
  while (count < words) {
    for (int w = 0; w < 10; ++w, ++count) {
      // Both count and w grow by one per word, so the index moves on by 8 modulo 12. The first
      // sentence starts with entries 0, 8 and 4: "the write über".
      text += vocabulary[(count * 7 + w) % vocabulary.size()];
      text += ' ';
      // Now and then a command in the middle of running speech.
      if (count % 97 == 50) text += "new paragraph ";
    }
    // Turns the trailing space into the full stop. The ten words above guarantee that the text
    // isn't empty here.
    text.back() = '.';
    text += ' ';
    if (++sentence % 4 == 0) {
      // The division gives 1 at the fourth sentence, so "Bullet list." comes first and "New
      // paragraph." waits until the fortieth.
      text += commands[(sentence / 4) % commands.size()];
      text += ' ';
      // A flat allowance per command, whatever its real length; the mid-sentence ones aren't
      // counted at all.
      count += 3;
    }
  }
  return text;
}

struct Timing {
  double wall_ms;  // median
  double cpu_ms;   // mean process CPU time, steadier on a busy machine
};

// Needs at least one run: with none, the median would index an empty vector.
template <class F>
Timing measure(int runs, F&& f) {
  std::vector<double> times;
  const std::clock_t cpu_start = std::clock();
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    f();
    times.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  // std::clock covers all threads of the process and the whole loop, so this mean includes the
  // small cost of the timing itself.
  const double cpu = 1000.0 * static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC / runs;
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], cpu};
}

}  // namespace

int main() {
  using namespace quillory::commands;
  const std::string text = transcript(10'000);
  Processed result;
  // The last run's result stays behind as the input for restore_protected below, so this
  // measurement has to come first.
  const Timing process = measure(31, [&] { result = process_commands(text); });
  std::string restored;
  const Timing restore = measure(31, [&] { restored = restore_protected(result.text, result.spans); });
  std::printf("transcript: 10000 words, %zu bytes; markdown %zu bytes, %zu protected spans\n", text.size(),
              result.text.size(), result.spans.size());
  std::printf("process_commands: %.2f ms per 10,000 words (median wall time of 31 runs; CPU %.2f ms)\n",
              process.wall_ms, process.cpu_ms);
  std::printf("restore_protected: %.2f ms (median wall time of 31 runs; CPU %.2f ms)\n", restore.wall_ms,
              restore.cpu_ms);

  for (const int spans : {500, 5'000, 50'000}) {
    std::string kept;
    for (int i = 0; i < spans; ++i)
      kept += "Sentence number " + std::to_string(i) + ". Keep that as written. ";
    // An odd number of runs gives a true middle value: the second of 3, the sixth of 11.
    const int runs = spans >= 50'000 ? 3 : 11;
    Processed many;
    const Timing p = measure(runs, [&] { many = process_commands(kept); });
    std::string back;
    const Timing r = measure(runs, [&] { back = restore_protected(many.text, many.spans); });
    // Milliseconds times 1000 over the sentence count: 50 ms for 5,000 sentences prints as 10 us
    // per span.
    std::printf(
        "%6d kept sentences (%zu bytes): process_commands %.1f ms (%.2f us per span), restore_protected %.2f "
        "ms "
        "(%.3f us per span)\n",
        spans, kept.size(), p.wall_ms, 1000.0 * p.wall_ms / spans, r.wall_ms, 1000.0 * r.wall_ms / spans);
  }
  return 0;
}
