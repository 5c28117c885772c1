// quillory-cli stats [--json]: the voice statistics of the samples on standard input.

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/io.h"
#include "cli/subcommands.h"
#include "core/voice/voice_skill.h"

namespace quillory::cli {

int run_stats(const Args& args) {
  bool json = false;
  for (const auto& a : args) {
    if (a != "--json") {
      std::fprintf(stderr,
                   "quillory-cli stats: unknown argument \"%s\" (usage: quillory-cli stats [--json])\n",
                   a.c_str());
      return 2;
    }
    json = true;
  }
  std::string input;
  if (!read_stdin(input, "stats")) return 1;
  const auto stats = voice_skill::analyze_stats(input);
  // Statistics of no words would be made-up shares.
  if (stats.word_count == 0) {
    std::fprintf(stderr, "quillory-cli stats: no words on standard input\n");
    return 1;
  }
  // Words are ASCII, so the record always fits in JSON.
  return write_line(json ? nlohmann::ordered_json(stats).dump() : voice_skill::detail::stats_block(stats));
}

}  // namespace quillory::cli
