#include "core/speech/engine.h"

#include "core/frame/log.h"
#include "core/frame/workers.h"
#include "core/speech/audio_file.h"
#include "core/speech/ggml_cache.h"

#include <whisper.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

namespace quillory::speech {

namespace {

// The last error whisper.cpp reported on this thread, to explain a failed call.
thread_local std::string last_error;

void on_whisper_log(ggml_log_level level, const char* text, void*) {
  if (level != GGML_LOG_LEVEL_WARN && level != GGML_LOG_LEVEL_ERROR) return;
  std::string line = text ? text : "";
  while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  if (line.empty()) return;
  if (level == GGML_LOG_LEVEL_ERROR) last_error = line;
  log(tagged("Whisper", line));
}

// whisper.cpp needs at least 100 ms and misreads very short buffers: pad with silence.
constexpr std::size_t MIN_SAMPLES = SAMPLE_RATE;

// Holds a whisper state for one transcription.
struct State {
  whisper_state* s;
  explicit State(whisper_state* state) : s(state) {
    if (!s) throw std::runtime_error("out of memory for a transcription");
  }
  ~State() {
    if (s) whisper_free_state(s);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
};

whisper_context_params context_params(const EngineOptions& options) {
  whisper_context_params p = whisper_context_default_params();
  p.flash_attn = options.flash_attn;
  return p;
}

whisper_state* new_state(whisper_context* ctx) {
  const std::lock_guard lock(detail::whisper_init_mutex());
  return whisper_init_state(ctx);
}

// Logged once per cache path and process: a models folder that cannot hold the converted
// file costs a conversion at every start, and saying so at every load would only repeat it.
void say_uncached_once(const std::filesystem::path& file, const std::string& why) {
  static std::mutex mutex;
  static std::set<std::filesystem::path> said;
  const std::lock_guard lock(mutex);
  if (!said.insert(file).second) return;
  log(tagged("Whisper", "cannot keep the converted model in " + file.parent_path().string() + " (" + why +
                            "); converting it in memory at each start instead"));
}

}  // namespace

// whisper.cpp's context and state creation set ggml's global logging and backends:
// one at a time.
std::mutex& detail::whisper_init_mutex() {
  static std::mutex mutex;
  return mutex;
}

void route_whisper_log() {
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(on_whisper_log, nullptr); });
}

std::shared_ptr<Engine> Engine::load(const std::filesystem::path& model_dir, EngineOptions options) {
  namespace fs = std::filesystem;
  route_whisper_log();
  if (!fs::is_directory(model_dir)) throw ModelError("model directory " + model_dir.string() + " does not exist");
  WhisperAdapter adapter(model_dir, options.weights);  // checks model.bin and the vocabulary
  if (options.ggml_cache) {
    // The cache is a shortcut only: any trouble with it falls back to converting in memory.
    const fs::path file = *options.ggml_cache;
    if (ggml_cache::discard_after_crash(file))
      log(tagged("Whisper", "the last load of " + file.string() + " never finished; converting the model again"));
    if (ggml_cache::matches(file, model_dir, adapter)) {
      try {
        return load_ggml(file, options);
      } catch (const std::exception& e) {
        log(tagged("Whisper", std::string("cached model unusable, converting again: ") + e.what()));
      }
    }
    bool written = false;
    try {
      ggml_cache::write(file, model_dir, adapter);
      written = true;
    } catch (const std::exception& e) {
      say_uncached_once(file, e.what());
    }
    if (written) return load_ggml(file, options);
  }
  whisper_model_loader loader = adapter.loader();
  last_error.clear();
  whisper_context* ctx = nullptr;
  {
    const std::lock_guard lock(detail::whisper_init_mutex());
    ctx = whisper_init_with_params_no_state(&loader, context_params(options));
  }
  if (!ctx)
    throw std::runtime_error("whisper.cpp could not load the model in " + model_dir.string() +
                             (last_error.empty() ? "" : ": " + last_error));
  std::shared_ptr<Engine> engine(new Engine(ctx));
  engine->prepare_state();
  return engine;
}

std::shared_ptr<Engine> Engine::load_ggml(const std::filesystem::path& ggml_file, EngineOptions options) {
  route_whisper_log();
  // Until the model and a first state exist, a crash inside whisper.cpp leaves this mark
  // for the next start to find.
  const ggml_cache::LoadMark mark(ggml_file);
  last_error.clear();
  whisper_context* ctx = nullptr;
  {
    const std::lock_guard lock(detail::whisper_init_mutex());
    ctx = whisper_init_from_file_with_params_no_state(ggml_file.c_str(), context_params(options));
  }
  if (!ctx)
    throw std::runtime_error("whisper.cpp could not load " + ggml_file.string() +
                             (last_error.empty() ? "" : ": " + last_error));
  std::shared_ptr<Engine> engine(new Engine(ctx));
  engine->prepare_state();
  return engine;
}

Engine::~Engine() {
  if (spare_) whisper_free_state(spare_);
  whisper_free(ctx_);
}

void Engine::prepare_state() const {
  {
    std::lock_guard lock(spare_mutex_);
    if (spare_) return;
  }
  whisper_state* fresh = new_state(ctx_);
  std::lock_guard lock(spare_mutex_);
  if (spare_) whisper_free_state(fresh);
  else spare_ = fresh;
}

whisper_state* Engine::take_state() const {
  {
    std::lock_guard lock(spare_mutex_);
    if (spare_) return std::exchange(spare_, nullptr);
  }
  return new_state(ctx_);
}

std::vector<Segment> Engine::transcribe(const std::filesystem::path& audio, const TranscribeOptions& options) const {
  return transcribe(read_audio_16k_mono(audio), options);
}

std::vector<Segment> Engine::transcribe(std::vector<float> samples, const TranscribeOptions& options) const {
  if (options.beam_size < 1) throw std::runtime_error("beam size must be at least 1");
  if (!std::isfinite(options.temperature) || options.temperature < 0)
    throw std::runtime_error("temperature must be a number of 0 or more");
  if (options.language && whisper_lang_id(options.language->c_str()) < 0)
    throw std::runtime_error("unknown language code \"" + *options.language + "\"");

  if (samples.empty()) return {};
  if (samples.size() < MIN_SAMPLES) samples.resize(MIN_SAMPLES, 0.0f);

  const bool beam = options.beam_size > 1;
  whisper_full_params p = whisper_full_default_params(beam ? WHISPER_SAMPLING_BEAM_SEARCH : WHISPER_SAMPLING_GREEDY);
  p.n_threads = options.threads > 0 ? options.threads
                                    : int(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  p.beam_search.beam_size = std::min(options.beam_size, 8);
  p.temperature = options.temperature;
  p.temperature_inc = 0.0f;  // a single temperature, no fallback
  // English-only models know one language, as in faster-whisper: no detection for them.
  p.language = !whisper_is_multilingual(ctx_) ? "en" : options.language ? options.language->c_str() : "auto";
  p.detect_language = false;
  p.initial_prompt = options.initial_prompt ? options.initial_prompt->c_str() : nullptr;
  p.no_context = true;  // nothing carries over between calls (the state is fresh anyway)
  if (!options.condition_on_previous_text && !options.initial_prompt) p.n_max_text_ctx = 0;
  p.suppress_blank = true;
  p.print_progress = p.print_realtime = p.print_timestamps = p.print_special = false;
  // A quitting process does not wait for the rest of a transcription.
  p.abort_callback = [](void*) { return workers::stopping(); };

  State state(take_state());
  last_error.clear();
  const int rc = whisper_full_with_state(ctx_, state.s, p, samples.data(), int(samples.size()));
  if (rc == -7) state.s = nullptr;  // whisper.cpp already freed the state
  if (rc != 0 && workers::stopping()) throw std::runtime_error("transcription stopped: the program is quitting");
  if (rc != 0)
    throw std::runtime_error("transcription failed (whisper.cpp error " + std::to_string(rc) + ")" +
                             (last_error.empty() ? "" : ": " + last_error));
  std::vector<Segment> segments;
  const int n = whisper_full_n_segments_from_state(state.s);
  for (int i = 0; i < n; ++i) {
    const char* text = whisper_full_get_segment_text_from_state(state.s, i);
    segments.push_back({text ? text : "", whisper_full_get_segment_t0_from_state(state.s, i) / 100.0,
                        whisper_full_get_segment_t1_from_state(state.s, i) / 100.0});
  }
  return segments;
}

}  // namespace quillory::speech
