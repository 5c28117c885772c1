#pragma once
// The subcommands of quillory-cli. Each takes its own arguments (after the subcommand's
// name) and returns the process's exit status; errors are one line on standard error.

#include <string>
#include <vector>

namespace quillory::cli {

using Args = std::vector<std::string>;

// One argument or option of a subcommand as its --help (and the man page) explains it.
struct Option {
  const char* name;  // "--model SIZE|DIR", "SECONDS"
  const char* text;
};

struct Subcommand {
  const char* name;
  const char* usage;    // arguments, shown after the name in --help
  const char* summary;  // one line
  int (*run)(const Args& args);
  std::vector<Option> options = {};
};

int run_transcribe(const Args& args);
int run_commands(const Args& args);
int run_pipeline(const Args& args);
int run_clean(const Args& args);
int run_record(const Args& args);
int run_download(const Args& args);
int run_models(const Args& args);
int run_stats(const Args& args);
int run_skill(const Args& args);
int run_dictate(const Args& args);
int run_paste_last(const Args& args);
int run_vad(const Args& args);

}  // namespace quillory::cli
