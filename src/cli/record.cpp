// quillory-cli record SECONDS: one take from the default microphone, as the app records it.

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "cli/subcommands.h"
#include "core/capture/audio.h"

namespace quillory::cli {

int run_record(const Args& args) {
  double seconds = 0;
  try {
    if (args.size() != 1) throw std::invalid_argument("one argument");
    std::size_t used = 0;
    seconds = std::stod(args[0], &used);
    if (used != args[0].size() || !(seconds > 0 && seconds <= 3600)) throw std::out_of_range("");
  } catch (const std::logic_error&) {
    std::fprintf(
        stderr,
        "quillory-cli: record takes a number of seconds above 0 and at most 3600, e.g. \"record 5\"\n");
    return 2;
  }
  audio::AudioRecorder recorder;
  if (!recorder.start()) return 1;  // the recorder has said why
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto stopped = recorder.stop();
  if (!stopped) return 1;  // said too
  if (!*stopped) {
    std::fprintf(stderr, "quillory-cli: the microphone delivered no sound in %g s\n", seconds);
    return 1;
  }
  std::printf("%s\n", (*stopped)->c_str());
  return 0;
}

}  // namespace quillory::cli
