#include "core/speech/engine.h"

#include <whisper.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include "core/frame/log.h"
#include "core/frame/workers.h"
#include "core/speech/audio_file.h"
#include "core/speech/ggml_cache.h"
#include "core/speech/languages.h"
#include "core/speech/threads.h"

namespace quillory::speech {

namespace {

// The last error whisper.cpp reported on this thread, to explain a failed call.
thread_local std::string last_error;

// The abort flag of the pass running on this thread: a pass stopped on purpose ends in
// whisper.cpp's "failed to encode" (or decode), which is no fault worth a log line.
thread_local const std::atomic<bool>* running_abort = nullptr;

void on_whisper_log(ggml_log_level level, const char* text, void*) {
  if (level != GGML_LOG_LEVEL_WARN && level != GGML_LOG_LEVEL_ERROR) return;
  if (running_abort && running_abort->load()) return;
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
  whisper_state* release() { return std::exchange(s, nullptr); }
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
  if (!fs::is_directory(model_dir))
    throw ModelError("model directory " + model_dir.string() + " does not exist");
  WhisperAdapter adapter(model_dir, options.weights);  // checks model.bin and the vocabulary
  if (options.ggml_cache) {
    // The cache is a shortcut only: any trouble with it falls back to converting in memory.
    const fs::path file = *options.ggml_cache;
    if (ggml_cache::discard_after_crash(file))
      log(tagged("Whisper",
                 "the last load of " + file.string() + " never finished; converting the model again"));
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
  if (spare_)
    whisper_free_state(fresh);
  else
    spare_ = fresh;
}

whisper_state* Engine::take_state() const {
  {
    std::lock_guard lock(spare_mutex_);
    if (spare_) return std::exchange(spare_, nullptr);
  }
  return new_state(ctx_);
}

std::vector<Segment> Engine::transcribe(const std::filesystem::path& audio,
                                        const TranscribeOptions& options) const {
  return transcribe(read_audio_16k_mono(audio), options);
}

bool known_language(const std::string& code) {
  route_whisper_log();  // whisper.cpp reports an unknown code on its log
  return !code.empty() && whisper_lang_id(code.c_str()) >= 0;
}

namespace {

void check(const TranscribeOptions& options) {
  if (options.beam_size < 1) throw std::runtime_error("beam size must be at least 1");
  if (!std::isfinite(options.temperature) || options.temperature < 0)
    throw std::runtime_error("temperature must be a number of 0 or more");
  if (options.language && whisper_lang_id(options.language->c_str()) < 0)
    throw std::runtime_error("unknown language code \"" + *options.language + "\"");
  if (options.audio_ctx < 0 || options.audio_ctx > FULL_WINDOW_FRAMES)
    throw std::runtime_error("the encoder window must be 0 to " + std::to_string(FULL_WINDOW_FRAMES) +
                             " frames");
  if (options.max_tokens < 0) throw std::runtime_error("the token cap must be 0 or more");
}

int thread_count(const TranscribeOptions& options) {
  if (options.threads > 0) return options.threads;
  return threads_now();
}

// What a pass watches while whisper.cpp runs: the longest token sequence any decoder reached
// (the logits filter sees each one before every token), and whether to stop.
struct Watch {
  std::atomic<int> longest{0};
  const std::atomic<bool>* abort = nullptr;
};

}  // namespace

std::vector<std::pair<std::string, float>> Engine::detect_language(const std::vector<float>& samples,
                                                                   const TranscribeOptions& options) const {
  State state(new_state(ctx_));  // the spare state stays for the transcription that follows
  return run_pass(state.s, samples, options, fitted_window(samples.size()), true).language_probs;
}

std::vector<Segment> Engine::transcribe(std::vector<float> samples, const TranscribeOptions& given) const {
  check(given);
  if (samples.empty()) return {};
  if (samples.size() < MIN_SAMPLES) samples.resize(MIN_SAMPLES, 0.0f);
  TranscribeOptions options = given;
  // "auto" among the writer's languages: one detection, then the most probable listed one.
  if (!options.language && !options.language_choices.empty() && whisper_is_multilingual(ctx_)) {
    options.language =
        languages::most_probable_listed(detect_language(samples, options), options.language_choices);
    if (options.language)
      log(tagged("Transcribe", "language " + *options.language + " chosen among the listed"));
  }
  if (options.audio_ctx > 0) return pass(samples, options, {options.audio_ctx, options.max_tokens}).segments;
  // The window follows the samples whisper.cpp gets, after any silence was dropped.
  Pass result = transcribe_guarded(samples.size(), options.fitted_window, [&](const Window& fitted) {
    Window w = fitted;
    if (options.max_tokens > 0)
      w.max_tokens = w.max_tokens > 0 ? std::min(w.max_tokens, options.max_tokens) : options.max_tokens;
    return pass(samples, options, w);
  });
  for (const auto& [code, p] : result.language_probs)
    if (code == result.language) {
      char line[64];
      std::snprintf(line, sizeof line, "language %s detected (p %.2f)", code.c_str(), double(p));
      log(tagged("Transcribe", line));
    }
  return std::move(result.segments);
}

Pass Engine::pass(const std::vector<float>& samples, const TranscribeOptions& options,
                  const Window& window) const {
  State state(take_state());
  return run_pass(state.s, samples, options, window);
}

Engine::OwnState::~OwnState() {
  if (state_) whisper_free_state(state_);
}

Pass Engine::pass(const std::vector<float>& samples, const TranscribeOptions& options, const Window& window,
                  OwnState& own) const {
  if (!own.state_) own.state_ = State(new_state(ctx_)).release();
  return run_pass(own.state_, samples, options, window);
}

bool Engine::warm_up(const std::atomic<bool>& cancel) const {
  try {
    TranscribeOptions options;
    options.language = "en";
    options.abort = &cancel;
    // The first pass after a load pays for touching the weights and starting ggml's
    // threads; a few tokens of the default beam search cover the decoder's path too.
    const std::vector<float> silence(MIN_SAMPLES, 0.0f);
    Window window = fitted_window(silence.size());
    window.max_tokens = 4;
    State state(new_state(ctx_));  // the spare state stays for the writer's transcription
    run_pass(state.s, silence, options, window);
    return !cancel.load();
  } catch (const std::exception&) {
    return false;
  }
}

Pass Engine::run_pass(whisper_state*& state, const std::vector<float>& given,
                      const TranscribeOptions& options, const Window& window, bool detect_only) const {
  check(options);
  if (window.audio_ctx < 0 || window.audio_ctx > FULL_WINDOW_FRAMES || window.max_tokens < 0)
    throw std::runtime_error("bad encoder window");
  // whisper.cpp 1.9.1 reads past the buffer under 201 samples and gives nothing under ~100 ms.
  std::vector<float> padded;
  if (given.size() < MIN_SAMPLES) {
    padded = given;
    padded.resize(MIN_SAMPLES, 0.0f);
  }
  const std::vector<float>& samples = padded.empty() ? given : padded;

  const bool beam = options.beam_size > 1;
  whisper_full_params p =
      whisper_full_default_params(beam ? WHISPER_SAMPLING_BEAM_SEARCH : WHISPER_SAMPLING_GREEDY);
  p.n_threads = thread_count(options);
  p.beam_search.beam_size = std::min(options.beam_size, 8);
  p.temperature = options.temperature;
  p.temperature_inc = 0.0f;  // a single temperature, no fallback
  // English-only models know one language, as in faster-whisper: no detection for them.
  p.language = !whisper_is_multilingual(ctx_) ? "en" : options.language ? options.language->c_str() : "auto";
  p.detect_language = detect_only;
  if (detect_only) p.language = "auto";
  p.initial_prompt = options.initial_prompt ? options.initial_prompt->c_str() : nullptr;
  p.no_context = true;  // nothing carries over between calls (the state is fresh anyway)
  if (!options.condition_on_previous_text && !options.initial_prompt) p.n_max_text_ctx = 0;
  p.suppress_blank = true;
  p.print_progress = p.print_realtime = p.print_timestamps = p.print_special = false;
  p.audio_ctx = window.audio_ctx;
  p.max_tokens = window.max_tokens;
  // With a cap, one segment per 30 s: the cap bounds the whole pass instead of each of the
  // segments whisper.cpp would otherwise start after every timestamp.
  p.single_segment = window.max_tokens > 0;

  Watch watch;
  watch.abort = options.abort;
  p.logits_filter_callback = [](whisper_context*, whisper_state*, const whisper_token_data*, int n_tokens,
                                float*, void* user) {
    auto& longest = static_cast<Watch*>(user)->longest;
    for (int seen = longest.load(); n_tokens > seen && !longest.compare_exchange_weak(seen, n_tokens);) {
    }
  };
  p.logits_filter_callback_user_data = &watch;
  // A quitting process, or a caller that no longer wants the text, does not wait for the rest.
  p.abort_callback = [](void* user) {
    const auto* abort = static_cast<Watch*>(user)->abort;
    return workers::stopping() || (abort && abort->load());
  };
  p.abort_callback_user_data = &watch;

  last_error.clear();
  const int rc = [&] {
    struct Running {
      explicit Running(const std::atomic<bool>* abort) { running_abort = abort; }
      ~Running() { running_abort = nullptr; }
    } running(options.abort);
    return whisper_full_with_state(ctx_, state, p, samples.data(), int(samples.size()));
  }();
  note_cpu();  // the next pass's thread rule compares with this moment
  if (rc == -7) {
    state = nullptr;  // whisper.cpp already freed it
    throw std::runtime_error("out of memory for a transcription");
  }
  if (rc != 0 && workers::stopping()) throw Stopped("transcription stopped: the program is quitting");
  if (rc != 0 && options.abort && options.abort->load()) throw Stopped("transcription stopped");
  if (rc != 0)
    throw std::runtime_error("transcription failed (whisper.cpp error " + std::to_string(rc) + ")" +
                             (last_error.empty() ? "" : ": " + last_error));
  Pass result;
  double logprob_sum = 0;
  int n_tokens = 0;
  const int n = whisper_full_n_segments_from_state(state);
  for (int i = 0; i < n; ++i) {
    const char* text = whisper_full_get_segment_text_from_state(state, i);
    result.segments.push_back({text ? text : "", whisper_full_get_segment_t0_from_state(state, i) / 100.0,
                               whisper_full_get_segment_t1_from_state(state, i) / 100.0});
    const int tokens = whisper_full_n_tokens_from_state(state, i);
    for (int t = 0; t < tokens; ++t) logprob_sum += whisper_full_get_token_data_from_state(state, i, t).plog;
    n_tokens += tokens;
  }
  result.avg_logprob = n_tokens ? logprob_sum / n_tokens : 0.0;
  if (const float* probs = whisper_full_lang_probs_from_state(state)) {
    result.language = whisper_lang_str(whisper_full_lang_id_from_state(state));
    for (int id = 0; id <= whisper_lang_max_id(); ++id)
      if (probs[id] > 0) result.language_probs.emplace_back(whisper_lang_str(id), probs[id]);
  }
  result.hit_cap = window.max_tokens > 0 && watch.longest.load() >= window.max_tokens;
  return result;
}

}  // namespace quillory::speech
