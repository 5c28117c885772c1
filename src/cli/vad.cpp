// quillory-cli vad FILE: where the speech is in an audio file, as the app's voice-activity
// check finds it (Silero VAD, 400 ms of padding, pauses of 2 s or more split spans).

#include <cstdio>
#include <exception>

#include "cli/subcommands.h"
#include "core/speech/audio_file.h"
#include "core/speech/voice_activity.h"

namespace quillory::cli {

int run_vad(const Args& args) {
  if (args.size() != 1 || args[0].starts_with("--")) {
    std::fprintf(stderr, "quillory-cli vad: give one audio file, e.g. \"vad take.wav\"\n");
    return 2;
  }
  try {
    const auto samples = speech::read_audio_16k_mono(args[0]);
    const auto detector = speech::find_detector(speech::vad_model_dirs());
    if (!detector) {
      std::fprintf(
          stderr,
          "quillory-cli vad: no usable %s in any of its folders (see debug.log) — reinstall Quillory, "
          "whose package holds it\n",
          speech::VAD_MODEL_FILE);
      return 1;
    }
    for (const auto& span : detector->speech(samples)) std::printf("%.2f–%.2f\n", span.start_s, span.end_s);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillory-cli vad: %s\n", e.what());
    return 1;
  }
}

}  // namespace quillory::cli
