#include "core/speech/transcribe.h"

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "core/frame/log.h"
#include "core/frame/paths.h"
#include "core/frame/strings.h"
#include "core/frame/workers.h"
#include "core/speech/audio_file.h"
#include "core/speech/languages.h"
#include "core/speech/model_manager.h"
#include "core/speech/speech_server.h"
#include "core/speech/voice_activity.h"

namespace fs = std::filesystem;

namespace quillory::transcribe {

Result<std::shared_ptr<const speech::Engine>> create_engine(const std::string& size_or_dir) {
  const bool is_path = size_or_dir.find('/') != std::string::npos || size_or_dir.starts_with('.');
  try {
    if (is_path) return std::shared_ptr<const speech::Engine>(speech::Engine::load(size_or_dir));
    fs::create_directories(paths::MODELS_DIR());
    const auto dir = ModelManager::find_model_dir(size_or_dir, paths::MODELS_DIR());
    if (!dir)
      return Failure{"the " + size_or_dir + " model is not downloaded (" +
                     ModelManager::repository(size_or_dir) + " is not in " + paths::MODELS_DIR().string() +
                     ")"};
    // The converted file lives beside the hub's snapshots, outside them, so hub tools that
    // scan the cache never see it.
    speech::EngineOptions options;
    options.ggml_cache = ModelManager::repository_dir(size_or_dir, paths::MODELS_DIR()) / "quillory-ggml" /
                         (dir->filename().string() + ".q8_0.bin");
    return std::shared_ptr<const speech::Engine>(speech::Engine::load(*dir, options));
  } catch (const speech::ModelError& e) {
    if (is_path) return Failure{e.what()};
    return Failure{std::string(e.what()) + " — run \"quillory-cli download " + size_or_dir +
                   "\" (or Download in the settings) to repair the model"};
  } catch (const std::exception& e) {
    return Failure{e.what()};
  }
}

speech::TranscribeOptions options_from(const config::Settings& config,
                                       const std::optional<std::string>& prompt) {
  const config::View settings(config);
  speech::TranscribeOptions o;
  o.beam_size = settings.beam_size();
  languages::Choice language = languages::choice_for(config);
  o.language = std::move(language.language);
  o.language_choices = std::move(language.choices);
  o.vad_filter = settings.vad_filter();
  o.temperature = static_cast<float>(settings.temperature());
  o.condition_on_previous_text = settings.condition_on_previous_text();
  o.fitted_window = settings.fitted_window();
  o.initial_prompt = prompt;
  return o;
}

std::string join_segments(const std::vector<speech::Segment>& segments) {
  std::string joined;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i) joined += ' ';
    joined += strings::strip(segments[i].text);
  }
  return std::string(strings::strip(joined));
}

Transcriber::Transcriber() : shared_(std::make_shared<Shared>()) {}

bool Transcriber::ready() const { return shared_->model.load() != nullptr && !shared_->loading.load(); }
bool Transcriber::loading() const { return shared_->loading.load(); }
std::shared_ptr<const speech::Engine> Transcriber::model() const { return shared_->model.load(); }

void Transcriber::load(const std::string& model_size, LoadDone on_done, DownloadProgress on_download) {
  LoadRequest request{model_size, std::move(on_done), std::move(on_download)};
  {
    const std::lock_guard lock(shared_->requests);
    if (shared_->loading.load()) {
      shared_->next = std::move(request);  // runs once the load in flight ends
      return;
    }
    const auto size = shared_->loaded_size.load();
    if (!(shared_->model.load() && size && *size == model_size)) {
      shared_->loading.store(true);
      start_load(shared_, std::move(request));
      return;
    }
  }
  if (request.on_done) request.on_done(true, std::nullopt);
}

void Transcriber::start_load(const std::shared_ptr<Shared>& shared, LoadRequest request) {
  stop_warm_up(*shared);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  shared->warm_up_cancel.store(cancel);
  // The engine in use stays until the new one is ready, so dictation goes on during a
  // download, and a size that cannot load leaves it in place.
  workers::start([shared, request = std::move(request), cancel]() mutable {
    const std::string& model_size = request.size;
    // A size not in the cache, or a snapshot lacking files, is fetched first; the state
    // stays Loading meanwhile.
    const bool is_size = model_size.find('/') == std::string::npos && !model_size.starts_with('.');
    Status fetched = is_size ? ModelManager::fetch_missing(model_size, request.on_download) : Status{};
    auto engine = fetched ? create_engine(model_size)
                          : Result<std::shared_ptr<const speech::Engine>>(Failure{fetched.error()});
    std::shared_ptr<const speech::Engine> loaded;
    if (engine) {
      loaded = engine.value();
      // The old engine is freed here on the worker (a whisper context takes a while to
      // free), unless a transcription still holds it.
      shared->model.exchange(loaded).reset();
      shared->loaded_size.store(std::make_shared<const std::string>(model_size));
    }
    LoadDone on_done = std::move(request.on_done);
    {
      const std::lock_guard lock(shared->requests);
      std::optional<LoadRequest> next = std::exchange(shared->next, std::nullopt);
      // A later request for the size just loaded is answered by this load.
      if (next && loaded && next->size == model_size) {
        on_done = std::move(next->on_done);
        next.reset();
      }
      if (next && !workers::stopping()) {
        start_load(shared, std::move(*next));  // `loading` stays set
        return;
      }
      // Cleared first: whoever `on_done` tells may load again at once.
      shared->loading.store(false);
    }
    try {
      if (on_done)
        on_done(engine.ok(), engine.ok() ? std::nullopt : std::optional<std::string>(engine.error()));
    } catch (...) {
    }
    // After "Ready": the writer may already be speaking, and a transcription started
    // meanwhile (or a reload) cancels this.
    if (loaded && !cancel->load() && !workers::stopping()) {
      const auto start = std::chrono::steady_clock::now();
      if (loaded->warm_up(*cancel)) {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        log(tagged("Transcribe", "warmed up in " + std::to_string(ms.count()) + " ms"));
      } else if (cancel->load()) {
        log(tagged("Transcribe", "warm-up stopped: a transcription started first"));
      }
    }
  });
}

void Transcriber::stop_warm_up(Shared& shared) {
  if (const auto cancel = shared.warm_up_cancel.load()) cancel->store(true);
}

void Transcriber::transcribe_async(const fs::path& audio_path, const config::Settings& config,
                                   TextDone on_done, ErrorFn on_error,
                                   std::optional<std::string> initial_prompt, NoSpeechFn on_no_speech,
                                   NoteFn on_note) {
  stop_warm_up(*shared_);
  // The engine is taken now: a reload started after this call cannot take it away.
  workers::start([engine = shared_->model.load(), audio_path, config, on_done = std::move(on_done),
                  on_error = std::move(on_error), initial_prompt = std::move(initial_prompt),
                  on_no_speech = std::move(on_no_speech), on_note = std::move(on_note)] {
    try {
      const bool server = config::View(config).transcription_backend() == "server";
      if (!engine && !server) throw std::runtime_error("Model not loaded yet");
      const auto options = options_from(config, initial_prompt);
      speech::Heard heard = speech::listen(speech::read_audio_16k_mono(audio_path), options.vad_filter,
                                           speech::voice_detector().get());
      if (!heard.speech) {
        if (on_no_speech)
          on_no_speech();
        else if (on_done)
          on_done("");
      } else if (server) {
        auto answer =
            speech_server::transcribe(heard.samples, speech_server::request_from(config, initial_prompt));
        std::string text;
        if (answer) {
          text = std::move(answer.value().text);
        } else {
          log(tagged("Transcribe", "server failed: " + answer.error()));
          if (!engine || workers::stopping()) throw std::runtime_error(answer.error());
          if (on_note) on_note(speech_server::FALLBACK_TEXT);
          text = join_segments(engine->transcribe(std::move(heard.samples), options));
        }
        if (on_done) on_done(text);
      } else {
        const std::string text = join_segments(engine->transcribe(std::move(heard.samples), options));
        if (on_done) on_done(text);
      }
    } catch (const std::exception& e) {
      try {
        if (on_error) on_error(e.what());
      } catch (...) {
      }
    } catch (...) {
      try {
        if (on_error) on_error("unknown error");
      } catch (...) {
      }
    }
    // Off the writer's path: the next transcription finds its state ready.
    if (engine && !workers::stopping()) engine->prepare_state();
  });
}

}  // namespace quillory::transcribe
