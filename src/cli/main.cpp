// quillory-cli: Quillory's core from the command line, for scripts and tests.

#include "cli/subcommands.h"
#include "core/frame/app_info.h"
#include "core/frame/log.h"
#include "platform/platform.h"

#include <vector>
#include <cstdio>
#include <unistd.h>
#include <string_view>

namespace quillory::cli {
namespace {

// Filled as the core grows; kept in the order --help lists them.
const std::vector<Subcommand> SUBCOMMANDS = {
    {"commands", "[--json]", "Apply spoken formatting commands to a transcript on standard input", run_commands},
    {"pipeline", "[--mode M] [--intensity I] [--backend auto|ollama|openrouter|off] [--json]",
     "Turn a raw transcript on standard input into the final text of a dictation", run_pipeline},
    {"clean", "--basic", "Print the basic cleanup (no writing model) of standard input", run_clean},
    {"record", "SECONDS", "record the default microphone and print the WAV file's path", run_record},
    {"transcribe", "FILE [--model SIZE|DIR] [--language xx|auto] [--beam N] [--temperature T] [--vad] [--full-window] [--prompt TEXT]",
     "print the raw transcript of an audio file (WAV, FLAC, …)", run_transcribe},
    {"download", "SIZE", "download a Whisper model (tiny, base, small, medium, large) into the model cache", run_download},
    {"models", "", "list the Whisper model sizes: downloaded or not, where, size on disk", run_models},
    {"stats", "[--json]", "print the voice statistics of the spoken samples on standard input", run_stats},
    {"skill", "[--backend auto|ollama|openrouter|off]",
     "print the voice skill file for the spoken samples on standard input", run_skill},
};

void print_help(std::FILE* out) {
  std::fprintf(out,
               "Usage: quillory-cli [--help | --version] <command> [arguments]\n\n"
               "Quillory's dictation pipeline from the command line.\n");
  if (!SUBCOMMANDS.empty()) std::fprintf(out, "\nCommands:\n");
  for (const auto& c : SUBCOMMANDS) {
    std::fprintf(out, "  %s %s\n      %s\n", c.name, c.usage, c.summary);
  }
}

int run(int argc, char** argv) {
  if (argc < 2) {
    print_help(stderr);
    return 2;
  }
  const std::string_view first = argv[1];
  if (first == "--help" || first == "-h") {
    print_help(stdout);
    return 0;
  }
  if (first == "--version") {
    std::printf("quillory-cli %s\n", VERSION);
    return 0;
  }
  for (const auto& c : SUBCOMMANDS) {
    if (first == c.name) {
      // Results alone on standard output; diagnostics such as "[Config] Load failed: …" go to
      // standard error so scripts can read what they asked for.
      redirect_say(STDERR_FILENO);
      platform::install_services();
      return c.run(Args(argv + 2, argv + argc));
    }
  }
  std::fprintf(stderr, "quillory-cli: unknown command \"%s\" (see quillory-cli --help)\n", argv[1]);
  return 2;
}

}  // namespace
}  // namespace quillory::cli

int main(int argc, char** argv) { return quillory::cli::run(argc, argv); }
