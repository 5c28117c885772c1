// quillory-cli skill [--backend auto|ollama|openrouter|off]: the skill file for the samples
// on standard input, written by the writing model of the settings or by the template.

#include <cstdio>
#include <exception>
#include <string>

#include "cli/io.h"
#include "cli/subcommands.h"
#include "core/frame/config.h"
#include "core/voice/voice_skill.h"

namespace quillory::cli {

int run_skill(const Args& args) {
  constexpr const char* USAGE = "quillory-cli skill [--backend auto|ollama|openrouter|off]";
  std::string backend;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--backend") {
      std::fprintf(stderr, "quillory-cli skill: unknown argument \"%s\" (usage: %s)\n", args[i].c_str(),
                   USAGE);
      return 2;
    }
    if (i + 1 == args.size()) {
      std::fprintf(stderr, "quillory-cli skill: --backend needs a value (usage: %s)\n", USAGE);
      return 2;
    }
    backend = args[++i];
    if (!one_of(backend, BACKENDS)) {
      std::fprintf(stderr, "quillory-cli skill: unknown backend \"%s\" (one of: %s)\n", backend.c_str(),
                   listed(BACKENDS).c_str());
      return 2;
    }
  }

  std::string samples;
  if (!read_stdin(samples, "skill")) return 1;
  config::Settings settings = config::load_config();
  if (!backend.empty()) settings["cleaner_backend"] = backend;

  std::pair<std::string, std::string> skill;
  try {
    skill = voice_skill::build_skill(samples, settings);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillory-cli skill: %s\n", e.what());
    return 1;
  }
  // The file on standard output (a model's answer gets the final line feed the template
  // has), who wrote it on standard error.
  std::fprintf(stderr, "source: %s\n", skill.second.c_str());
  std::string& text = skill.first;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return write_line(std::move(text));
}

}  // namespace quillory::cli
