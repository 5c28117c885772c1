#include "core/speech/transcribe.h"
#include "core/frame/strings.h"

#include "core/speech/model_manager.h"
#include "core/frame/paths.h"
#include "core/frame/workers.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace quillory::transcribe {

namespace {

using Json = config::Settings;

bool truth(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<long long>() != 0;
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  return !v.empty();
}

[[noreturn]] void bad(const std::string& key, const char* expected, const Json& v) {
  throw std::invalid_argument("setting " + key + " must be " + expected + ", not " + v.dump());
}

int whole_number(const std::string& key, const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return int(std::clamp<long long>(v.get<long long>(), -1000000, 1000000));
  if (v.is_number_float()) return int(std::clamp(v.get<double>(), -1e6, 1e6));
  if (v.is_string()) {
    const std::string s(strings::strip(v.get_ref<const std::string&>()));
    std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    if (i < s.size() && s.size() - i <= 7 &&
        std::all_of(s.begin() + long(i), s.end(), [](unsigned char c) { return std::isdigit(c); }))
      return std::stoi(s);
  }
  bad(key, "a whole number", v);
}

double number(const std::string& key, const Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    const std::string s(strings::strip(v.get_ref<const std::string&>()));
    char* end = nullptr;
    errno = 0;
    const double d = s.empty() ? 0 : std::strtod(s.c_str(), &end);
    if (!s.empty() && end == s.c_str() + s.size() && errno == 0) return d;
  }
  bad(key, "a number", v);
}

const Json& value_or(const Json& config, const char* key, const Json& fallback) {
  if (config.is_object()) {
    if (auto it = config.find(key); it != config.end()) return *it;
  }
  return fallback;
}

}  // namespace

Result<std::shared_ptr<const speech::Engine>> create_engine(const std::string& size_or_dir) {
  const bool is_path = size_or_dir.find('/') != std::string::npos || size_or_dir.starts_with('.');
  try {
    if (is_path) return std::shared_ptr<const speech::Engine>(speech::Engine::load(size_or_dir));
    fs::create_directories(paths::MODELS_DIR());
    const auto dir = ModelManager::find_model_dir(size_or_dir, paths::MODELS_DIR());
    if (!dir)
      return Failure{"the " + size_or_dir + " model is not downloaded (" + ModelManager::repository(size_or_dir) +
                     " is not in " + paths::MODELS_DIR().string() + ")"};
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

speech::TranscribeOptions options_from(const config::Settings& config, const std::optional<std::string>& prompt) {
  static const Json default_beam = 5, default_language = "en", no = false, zero = 0.0;
  speech::TranscribeOptions o;
  o.beam_size = whole_number("beam_size", value_or(config, "beam_size", default_beam));
  const Json& language = value_or(config, "language", default_language);
  if (!truth(language)) o.language = std::nullopt;
  else if (language.is_string()) o.language = language.get<std::string>();
  else bad("language", "a language code", language);
  o.vad_filter = truth(value_or(config, "vad_filter", no));
  o.temperature = float(number("temperature", value_or(config, "temperature", zero)));
  o.condition_on_previous_text = truth(value_or(config, "condition_on_previous_text", no));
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
  if (shared_->loading.load()) return;
  const auto size = shared_->loaded_size.load();
  if (shared_->model.load() && size && *size == model_size) {
    if (on_done) on_done(true, std::nullopt);
    return;
  }
  shared_->model.store(nullptr);
  shared_->loaded_size.store(nullptr);
  shared_->loading.store(true);
  workers::start([shared = shared_, model_size, on_done = std::move(on_done), on_download = std::move(on_download)] {
    // A size not in the cache, or a snapshot lacking files, is fetched first; the state
    // stays Loading meanwhile.
    const bool is_size = model_size.find('/') == std::string::npos && !model_size.starts_with('.');
    Status fetched = is_size ? ModelManager::fetch_missing(model_size, on_download) : Status{};
    auto engine = fetched ? create_engine(model_size) : Result<std::shared_ptr<const speech::Engine>>(Failure{fetched.error()});
    if (engine) {
      shared->model.store(std::move(engine).value());
      shared->loaded_size.store(std::make_shared<const std::string>(model_size));
    }
    try {
      if (on_done) on_done(engine.ok(), engine.ok() ? std::nullopt : std::optional<std::string>(engine.error()));
    } catch (...) {
    }
    shared->loading.store(false);
  });
}

void Transcriber::transcribe_async(const fs::path& audio_path, const config::Settings& config, TextDone on_done,
                                   ErrorFn on_error, std::optional<std::string> initial_prompt) {
  // The engine is taken now: a reload started after this call cannot take it away.
  workers::start([engine = shared_->model.load(), audio_path, config, on_done = std::move(on_done),
                  on_error = std::move(on_error), initial_prompt = std::move(initial_prompt)] {
    try {
      if (!engine) throw std::runtime_error("Model not loaded yet");
      const auto options = options_from(config, initial_prompt);
      const std::string text = join_segments(engine->transcribe(audio_path, options));
      if (on_done) on_done(text);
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
