// quillory-cli pipeline / clean --basic: a raw transcript on standard input, the final text
// of a dictation (or the basic cleanup alone) on standard output.

#include "core/text/pipeline.h"

#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/io.h"
#include "cli/subcommands.h"
#include "core/frame/config.h"
#include "core/text/cleaner.h"

namespace quillory::cli {

namespace {

// Appended to the errors for an unknown argument and for a missing value; a value outside its
// choices gets the list of those choices instead.
constexpr const char* PIPELINE_USAGE =
    "quillory-cli pipeline [--mode M] [--intensity I] [--backend auto|ollama|openrouter|off] [--json]";

}  // namespace

// The arguments are checked in full before any input is read, so a mistyped option ends with
// status 2 at once. Failures after that give 1.
int run_pipeline(const Args& args) {
  // Holds only the options actually given, under their settings keys, so that those left out keep
  // the loaded values.
  config::Settings overrides = config::Settings::object();
  bool json = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--json") {
      json = true;
      continue;
    }
    // A null key marks an argument that is none of the three; --json was dealt with above.
    const char* key = a == "--mode"        ? "mode"
                      : a == "--intensity" ? "intensity"
                      : a == "--backend"   ? "cleaner_backend"
                                           : nullptr;
    if (!key) {
      std::fprintf(stderr, "quillory-cli pipeline: unknown argument \"%s\" (usage: %s)\n", a.c_str(),
                   PIPELINE_USAGE);
      return 2;
    }
    // Checked before the index moves: with "--mode" as the sole argument, i + 1 equals the size,
    // 1, and there is no value to read.
    if (i + 1 == args.size()) {
      std::fprintf(stderr, "quillory-cli pipeline: %s needs a value (usage: %s)\n", a.c_str(),
                   PIPELINE_USAGE);
      return 2;
    }
    const std::string& value = args[++i];
    // Only three options get this far, so the last branch is --backend.
    const bool known = a == "--mode"        ? one_of(value, config::MODES)
                       : a == "--intensity" ? one_of(value, config::INTENSITIES)
                                            : one_of(value, BACKENDS);
    if (!known) {
      const std::string choices = a == "--mode"        ? listed(config::MODES)
                                  : a == "--intensity" ? listed(config::INTENSITIES)
                                                       : listed(BACKENDS);
      // The + 2 skips the dashes, giving "unknown mode".
      std::fprintf(stderr, "quillory-cli pipeline: unknown %s \"%s\" (one of: %s)\n", a.c_str() + 2,
                   value.c_str(), choices.c_str());
      return 2;
    }
    // An option given twice keeps its last value.
    overrides[key] = value;
  }

  std::string input;
  if (!read_stdin(input, "pipeline")) return 1;

  config::Settings settings = config::load_config();
  // Applied after loading, so the command line wins over the settings, for this run only.
  for (const auto& [key, value] : overrides.items()) settings[key] = value;

  std::pair<std::string, std::string> result;
  try {
    result = pipeline::process_transcript(input, settings);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillory-cli pipeline: %s\n", e.what());
    return 1;
  }
  if (!json) return write_line(result.first);
  // dump() throws on invalid UTF-8 before write_line is entered, so a failure leaves standard
  // output empty.
  try {
    return write_line(nlohmann::ordered_json{{"text", result.first}, {"backend", result.second}}.dump());
  } catch (const nlohmann::json::type_error&) {
    std::fprintf(stderr,
                 "quillory-cli pipeline: the text is not valid UTF-8, which JSON cannot hold — "
                 "run without --json to get it unchanged\n");
    return 1;
  }
}

int run_clean(const Args& args) {
  // The option is required although it is the only one; leaving it out is a usage error.
  if (args.size() != 1 || args[0] != "--basic") {
    std::fprintf(stderr, "quillory-cli clean: usage: quillory-cli clean --basic\n");
    return 2;
  }
  std::string input;
  if (!read_stdin(input, "clean")) return 1;
  return write_line(cleaner::basic_cleanup(input));
}

}  // namespace quillory::cli
