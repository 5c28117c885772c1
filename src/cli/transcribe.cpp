// quillory-cli transcribe: one audio file through the speech engine, the raw transcript out.

#include "core/speech/transcribe.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/io.h"
#include "cli/subcommands.h"
#include "core/frame/files.h"
#include "core/frame/json_file.h"
#include "core/frame/paths.h"
#include "core/speech/audio_file.h"
#include "core/speech/engine.h"
#include "core/speech/model_manager.h"
#include "core/speech/speech_server.h"
#include "core/speech/voice_activity.h"

namespace quillory::cli {

namespace {

// The model size settings.json names, else the default. The file alone is read: a
// dictation tool's key store has nothing to do with transcribing.
std::string settings_model_size() {
  config::Settings chosen = config::DEFAULT_CONFIG;
  try {
    if (std::filesystem::exists(paths::SETTINGS_PATH())) {
      const config::Settings file = json_file::parse(files::read_file(paths::SETTINGS_PATH()));
      if (file.is_object() && file.contains("model_size")) chosen["model_size"] = file["model_size"];
    }
  } catch (const std::exception&) {
    // An unreadable file leaves the default, as the app does.
  }
  return config::View(chosen).model_size();
}

}  // namespace

int run_transcribe(const Args& args) {
  std::optional<std::string> file, prompt, server, model_name;
  // The settings' defaults, overridden by the options; the model is the writer's own
  // (read without the key store, which a script on a headless machine may not have).
  config::Settings settings = config::DEFAULT_CONFIG;
  std::string model = settings_model_size();
  bool listen = true;  // the app's gate and trim (and with --vad its pause dropping)
  try {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      auto value = [&]() -> const std::string& {
        if (i + 1 >= args.size()) throw std::invalid_argument(a + " needs a value");
        return args[++i];
      };
      if (a == "--model")
        model_name = value();
      else if (a == "--server")
        server = value();
      else if (a == "--language") {
        const std::string& v = value();
        if (v != "auto" && !speech::known_language(v))
          throw std::invalid_argument("unknown language code \"" + v +
                                      "\" (a code such as en, de or fr, or auto)");
        settings["language"] = v == "auto" ? "" : v;
      } else if (a == "--beam") {
        // The ranges Settings allows.
        const std::string& v = value();
        const auto beam = config::to_whole_number(v);
        if (!beam || *beam < 1 || *beam > 10)
          throw std::invalid_argument("--beam needs a whole number from 1 to 10, not \"" + v + "\"");
        settings["beam_size"] = v;
      } else if (a == "--temperature") {
        const std::string& v = value();
        const auto temperature = config::to_number(v);
        if (!temperature || !(*temperature >= 0 && *temperature <= 1))
          throw std::invalid_argument("--temperature needs a number from 0 to 1, not \"" + v + "\"");
        settings["temperature"] = v;
      } else if (a == "--vad")
        settings["vad_filter"] = true;
      else if (a == "--no-vad")
        listen = false;
      else if (a == "--full-window")
        settings["fitted_window"] = false;
      else if (a == "--prompt")
        prompt = value();
      else if (a.starts_with("--"))
        throw std::invalid_argument("unknown option " + a);
      else if (file)
        throw std::invalid_argument("only one audio file at a time");
      else
        file = a;
    }
    if (!file) throw std::invalid_argument("no audio file given");
    if (model_name && !server) model = *model_name;
    // A size we do not know (unless such a model is in the cache) or a model directory.
    const bool directory = model.find('/') != std::string::npos || model.starts_with('.');
    if (!server && !directory && !one_of(model, config::MODEL_SIZES) && !ModelManager::is_downloaded(model))
      throw std::invalid_argument("unknown model size \"" + model + "\" (" + listed(config::MODEL_SIZES) +
                                  ", or a model directory)");
    if (!listen && config::View(settings).vad_filter())
      throw std::invalid_argument("--vad and --no-vad contradict each other");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillory-cli transcribe: %s\n", e.what());
    return 2;
  }
  try {
    const auto options = transcribe::options_from(settings, prompt);
    const auto engine =
        server ? Result<std::shared_ptr<const speech::Engine>>(std::shared_ptr<const speech::Engine>{})
               : transcribe::create_engine(model);
    if (!engine) {
      std::fprintf(stderr, "quillory-cli transcribe: %s\n", engine.error().c_str());
      return 1;
    }
    auto samples = speech::read_audio_16k_mono(*file);
    if (samples.empty()) {
      std::fprintf(stderr, "quillory-cli transcribe: %s holds no audio\n", file->c_str());
      return 1;
    }
    const auto nothing_heard = [] {
      std::fprintf(stderr, "quillory-cli transcribe: no speech heard\n");
      std::printf("\n");
      return 0;
    };
    if (listen) {
      speech::Heard heard =
          speech::listen(std::move(samples), options.vad_filter, speech::voice_detector().get());
      if (!heard.speech) return nothing_heard();
      samples = std::move(heard.samples);
    }
    if (server) {
      settings["transcription_server_url"] = *server;
      if (model_name) settings["transcription_server_model"] = *model_name;
      speech_server::Request request = speech_server::request_from(settings, prompt, false);
      // The environment first: a script on a headless machine may have no key store.
      const char* key = std::getenv("QUILLORY_SERVER_KEY");
      request.key = key && *key ? key : speech_server::stored_key();
      const auto answer = speech_server::transcribe(samples, request);
      if (!answer) {
        std::fprintf(stderr, "quillory-cli transcribe: %s\n", answer.error().c_str());
        return 1;
      }
      std::printf("%s\n", answer.value().text.c_str());
      return 0;
    }
    const std::string text =
        transcribe::join_segments(engine.value()->transcribe(std::move(samples), options));
    if (text.empty()) return nothing_heard();
    std::printf("%s\n", text.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quillory-cli transcribe: %s\n", e.what());
    return 1;
  }
}

}  // namespace quillory::cli
