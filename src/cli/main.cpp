// quillory-cli: Quillory's core from the command line, for scripts and tests.

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <vector>

#include "cli/subcommands.h"
#include "core/frame/app_info.h"
#include "core/frame/log.h"
#include "platform/platform.h"

namespace quillory::cli {
namespace {

// Filled as the core grows; kept in the order --help lists them. `quillory-cli SUB --help`
// prints one entry; data/quillory-cli.1 explains the same options.
const std::vector<Subcommand> SUBCOMMANDS = {
    {"commands",
     "[--json]",
     "Apply spoken formatting commands to a transcript on standard input",
     run_commands,
     {{"--json",
       "print {\"text\": …, \"protected\": {…}}: the markdown and the spans Clean Draft must keep"}}},
    {"pipeline",
     "[--mode M] [--intensity I] [--backend auto|ollama|openrouter|off] [--json]",
     "Turn a raw transcript on standard input into the final text of a dictation",
     run_pipeline,
     {{"--mode M", "writing mode: Article, Note, Reply or Raw Capture (default: the settings')"},
      {"--intensity I", "Preserve, Polish or Shape (default: the settings')"},
      {"--backend auto|ollama|openrouter|off", "writing model for Clean Draft (default: the settings')"},
      {"--json", "print {\"text\": …, \"backend\": …}"}}},
    {"clean",
     "--basic",
     "Print the basic cleanup (no writing model) of standard input",
     run_clean,
     {{"--basic", "fillers, spacing, punctuation and capitals, without a writing model (required)"}}},
    {"record",
     "SECONDS",
     "Record the default microphone and print the WAV file's path",
     run_record,
     {{"SECONDS", "length of the take, more than 0 and at most 3600"}}},
    {"transcribe",
     "FILE [--model SIZE|DIR] [--language xx|auto] [--beam N] [--temperature T] [--vad | --no-vad] "
     "[--full-window] [--prompt TEXT] [--server URL]",
     "Print the raw transcript of an audio file (WAV, FLAC, …)",
     run_transcribe,
     {{"FILE", "any WAV or FLAC file; converted to 16 kHz mono"},
      {"--model SIZE|DIR",
       "a size from the model cache (tiny, base, small, medium, large) or a model directory "
       "(default: the settings' model size)"},
      {"--language xx|auto", "language code, or auto to detect it (default: en)"},
      {"--beam N", "beam size from 1 to 10; 1 decodes greedily (default: 5)"},
      {"--temperature T", "sampling temperature from 0 to 1 (default: 0)"},
      {"--vad", "also drop pauses of 2 s or more inside the speech (the vad_filter setting)"},
      {"--no-vad", "no voice-activity gate or trim: the whole file goes to the engine"},
      {"--full-window",
       "always encode the full 30 s window (turns the fitted window of fast short dictations off)"},
      {"--prompt TEXT", "text the recogniser is primed with (names, spellings)"},
      {"--server URL",
       "send the audio to an OpenAI-compatible speech server instead (whisper.cpp's server, "
       "speaches, …); --model then names the server's model (default: whisper-1); the key comes "
       "from QUILLORY_SERVER_KEY or the key store"}}},
    {"vad",
     "FILE",
     "Print the speech segments of an audio file (start–end in seconds)",
     run_vad,
     {{"FILE", "any WAV or FLAC file; converted to 16 kHz mono"}}},
    {"download",
     "SIZE",
     "Download a Whisper model into the model cache",
     run_download,
     {{"SIZE", "tiny, base, small, medium or large (large-v3)"}}},
    {"models", "", "List the Whisper model sizes: downloaded or not, where, size on disk", run_models},
    {"stats",
     "[--json]",
     "Print the voice statistics of the spoken samples on standard input",
     run_stats,
     {{"--json", "print the whole record of figures as JSON"}}},
    {"skill",
     "[--backend auto|ollama|openrouter|off]",
     "Print the voice skill file for the spoken samples on standard input",
     run_skill,
     {{"--backend auto|ollama|openrouter|off",
       "writing model that writes the skill (default: the settings'); "
       "off uses the built-in template"}}},
    {"dictate",
     "start|stop|toggle|cancel|language next|LANG",
     "Drive the running Quillory: start and stop as holding the hotkey, toggle as tapping it, cancel drops "
     "the take",
     run_dictate,
     {{"start|stop", "as pressing and releasing the hotkey in hold mode"},
      {"toggle", "as one tap of the hotkey in toggle mode"},
      {"cancel", "drop the take being recorded without storing it"},
      {"language next|LANG",
       "switch to the next of the languages setting's list, or to LANG (a code such as de, or auto)"}}},
    {"paste-last",
     "",
     "Insert the running Quillory's newest finished dictation at the cursor again",
     run_paste_last,
     {}},
};

// The caller picks the stream: standard output when help was asked for, standard error when the
// command line was empty, so that a script capturing the output never takes the help for a result.
void print_help(std::FILE* out) {
  std::fprintf(out,
               "Usage: quillory-cli [--help | --version] <command> [arguments]\n\n"
               "Quillory's dictation pipeline from the command line.\n");
  if (!SUBCOMMANDS.empty()) std::fprintf(out, "\nCommands:\n");
  for (const auto& c : SUBCOMMANDS) {
    std::fprintf(out, "  %s %s\n      %s\n", c.name, c.usage, c.summary);
  }
  std::fprintf(out, "\n\"quillory-cli <command> --help\" explains a command's options.\n");
}

// One table entry, and on standard output in each case, since it is reached only when the user
// asked for it.
void print_help(const Subcommand& c) {
  // The usage is an empty string for commands without arguments, such as models, so the space
  // before it is printed only when its first character is not the terminator. The full stop comes
  // from here, which is why the summaries in the table carry none.
  std::printf("Usage: quillory-cli %s%s%s\n\n%s.\n\nOptions:\n", c.name, *c.usage ? " " : "", c.usage,
              c.summary);
  // An entry that leaves its options out has an empty list and skips this loop; the heading above
  // still has the --help line below to introduce.
  for (const auto& o : c.options) std::printf("  %s\n      %s\n", o.name, o.text);
  std::printf("  -h, --help\n      show this help and exit\n");
}

// Looks through all the arguments, so "transcribe talk.wav --help" explains the command just as
// "transcribe --help" does.
bool asks_for_help(const Args& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const std::string& a) { return a == "--help" || a == "-h"; });
}

// Gives the process's exit status: 0 for help and version, 2 for a missing or unknown command,
// otherwise whatever the subcommand returns. The options handled here count only as the first
// argument.
int run(int argc, char** argv) {
  // The first entry of argv is the program's name, so fewer than two means no command was given.
  // This has to come before argv[1] is read below.
  if (argc < 2) {
    print_help(stderr);
    return 2;
  }
  // A view compares by content, where two char pointers would compare by address; this matters for
  // the literals here and for the table's names further down.
  const std::string_view first = argv[1];
  if (first == "--help" || first == "-h") {
    print_help(stdout);
    return 0;
  }
  if (first == "--version") {
    // The project's version; a build from a git checkout adds which commit it was.
    if (*GIT_DESCRIPTION)
      std::printf("quillory-cli %s (%s)\n", VERSION, GIT_DESCRIPTION);
    else
      std::printf("quillory-cli %s\n", VERSION);
    return 0;
  }
  // Names must match exactly, with no abbreviations, and the first match returns, so a second
  // entry of the same name would never run.
  for (const auto& c : SUBCOMMANDS) {
    if (first == c.name) {
      // Drops the program's and the command's names: "quillory-cli stats --json" leaves just
      // "--json". With "quillory-cli models" argc is 2, both ends of the range are equal and the
      // list is empty.
      const Args args(argv + 2, argv + argc);
      // Help is answered before the services are installed and before the subcommand checks its
      // arguments, so it works even where a required argument is missing.
      if (asks_for_help(args)) {
        print_help(c);
        return 0;
      }
      // Results alone on standard output; diagnostics such as "[Config] Load failed: …" go to
      // standard error so scripts can read what they asked for.
      redirect_say(STDERR_FILENO);
      // Comes after the redirection, so that messages redirected by it cannot land among the
      // results while the services are being set up, and before the subcommand, which may rely on
      // them.
      platform::install_services();
      return c.run(args);
    }
  }
  // Also reached by an unknown name followed by --help, because a command's help is looked for
  // only once its name has matched.
  std::fprintf(stderr, "quillory-cli: unknown command \"%s\" (see quillory-cli --help)\n", argv[1]);
  return 2;
}

}  // namespace
}  // namespace quillory::cli

int main(int argc, char** argv) { return quillory::cli::run(argc, argv); }
