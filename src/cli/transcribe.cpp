// quillory-cli transcribe: one audio file through the speech engine, the raw transcript out.

#include "cli/subcommands.h"
#include "core/speech/transcribe.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <string>

namespace quillory::cli {

int run_transcribe(const Args& args) {
  std::optional<std::string> file, prompt;
  // The settings' defaults (not the writer's file: reading it also asks the key store,
  // which a script on a headless machine may not have), overridden by the options.
  config::Settings settings = config::DEFAULT_CONFIG;
  std::string model = config::View(settings).model_size();
  try {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      auto value = [&]() -> const std::string& {
        if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
        return args[++i];
      };
      if (a == "--model") model = value();
      else if (a == "--language") {
        const std::string& v = value();
        settings["language"] = v == "auto" ? "" : v;
      } else if (a == "--beam") {
        const std::string& v = value();
        if (!config::to_whole_number(v)) {
          throw std::invalid_argument("--beam needs a whole number, not \"" + v + "\"");
        }
        settings["beam_size"] = v;
      } else if (a == "--temperature") {
        const std::string& v = value();
        if (!config::to_number(v)) {
          throw std::invalid_argument("--temperature needs a number, not \"" + v + "\"");
        }
        settings["temperature"] = v;
      }
      else if (a == "--vad") settings["vad_filter"] = true;
      else if (a == "--full-window") settings["fitted_window"] = false;
      else if (a == "--prompt") prompt = value();
      else if (a.starts_with("--")) throw std::invalid_argument("unknown option " + a);
      else if (file) throw std::invalid_argument("only one audio file at a time");
      else file = a;
    }
    if (!file) throw std::invalid_argument("no audio file given");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillory-cli transcribe: %s\n", e.what());
    return 2;
  }
  try {
    const auto options = transcribe::options_from(settings, prompt);
    const auto engine = transcribe::create_engine(model);
    if (!engine) {
      std::fprintf(stderr, "quillory-cli transcribe: %s\n", engine.error().c_str());
      return 1;
    }
    const std::string text = transcribe::join_segments(engine.value()->transcribe(*file, options));
    std::printf("%s\n", text.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillory-cli transcribe: %s\n", e.what());
    return 1;
  }
}

}  // namespace quillory::cli
