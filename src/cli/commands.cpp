// quillory-cli commands [--json]: a transcript on standard input, its markdown on standard output.

#include "core/text/commands.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "cli/io.h"
#include "cli/subcommands.h"

namespace quillory::cli {

int run_commands(const Args& args) {
  bool json = false;
  for (const auto& a : args) {
    if (a == "--json") {
      json = true;
    } else {
      std::fprintf(stderr,
                   "quillory-cli commands: unknown argument \"%s\" (usage: quillory-cli commands [--json])\n",
                   a.c_str());
      return 2;
    }
  }

  std::string input;
  if (!read_stdin(input, "commands")) return 1;

  const auto result = commands::process_commands(input);
  std::string out;
  if (json) {
    nlohmann::ordered_json doc{{"text", result.text}, {"protected", nlohmann::ordered_json::object()}};
    for (const auto& span : result.spans) doc["protected"][span.token] = span.text;
    try {
      out = doc.dump();
    } catch (const nlohmann::json::type_error&) {
      // The text itself is passed through byte for byte; only JSON cannot carry it.
      std::fprintf(stderr,
                   "quillory-cli commands: the input is not valid UTF-8, which JSON cannot hold — "
                   "run without --json to get the text unchanged\n");
      return 1;
    }
  } else {
    out = result.text;
  }
  return write_line(std::move(out));
}

}  // namespace quillory::cli
