#pragma once
// The speech engine: a faster-whisper model loaded into whisper.cpp, transcribing 16 kHz
// audio. One whisper context per engine, a fresh whisper state per transcription, so
// several transcriptions may run on one engine at once and beam search reproduces.

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/speech/fitted_window.h"
#include "core/speech/whisper_adapter.h"

struct whisper_context;
struct whisper_state;

namespace quillory::speech {

struct TranscribeOptions {
  int beam_size = 5;                           // 1 = greedy; whisper.cpp keeps at most 8 beams
  std::optional<std::string> language = "en";  // nullopt: detect the language
  // With no `language`: the language is detected once and the take transcribed in the most
  // probable of these (empty: in whichever was detected).
  std::vector<std::string> language_choices;
  bool vad_filter = false;   // drop pauses of 2 s or more (read by speech::listen,
                             // which runs before the engine)
  float temperature = 0.0f;  // one temperature, no fallback
  // whisper.cpp differs from faster-whisper here: with this false and no initial prompt no
  // window sees earlier text (as faster-whisper); with a prompt, whisper.cpp cannot keep the
  // prompt for the first 30 s window without also carrying text into the later windows, so
  // audio longer than 30 s is then conditioned as if this were true.
  bool condition_on_previous_text = false;
  std::optional<std::string> initial_prompt;
  int threads = 0;  // 0: threads_for(cores, load average)
  // A take up to WINDOW_RULE.limit_s is encoded over a window fitted to it, guarded by a
  // full-window pass when its result looks wrong (fitted_window.h); false: the full window.
  bool fitted_window = true;
  // For callers choosing the window themselves: `audio_ctx` encoder frames (50 a second,
  // up to 1500) in one pass without guards; 0 leaves the choice to `fitted_window`.
  int audio_ctx = 0;
  // At most this many decoded tokens per 30 s of audio (0: no cap; the fitted window sets
  // its own). With a cap each 30 s window is one segment.
  int max_tokens = 0;
  // Set by another thread to stop the transcription soon (it then throws Stopped).
  const std::atomic<bool>* abort = nullptr;
};

// A transcription stopped by TranscribeOptions::abort or by the program quitting.
struct Stopped : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct EngineOptions {
  WeightType weights = WeightType::Q8_0;  // int8 compute
  bool flash_attn = true;                 // faster; off only for exact numerical checks
  // Where to keep the converted model as a ggml file, so later loads skip the conversion
  // (ggml_cache.h: reused only while it is exactly what model.bin gives). A folder that
  // cannot hold it costs a conversion in memory at each load, logged once.
  std::optional<std::filesystem::path> ggml_cache;
};

class Engine {
 public:
  // Converts and loads a faster-whisper directory. Throws ModelError (bad files) or
  // std::runtime_error (whisper.cpp refused the model). Context and state creation are
  // serialised process-wide (they set ggml's globals).
  static std::shared_ptr<Engine> load(const std::filesystem::path& model_dir, EngineOptions options = {});
  // Loads a ggml model file of whisper.cpp's own format.
  static std::shared_ptr<Engine> load_ggml(const std::filesystem::path& ggml_file,
                                           EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Thread-safe. Throws std::runtime_error with a message on unreadable audio, an unknown
  // language code, a bad option or an engine failure; stops early once workers::stopping().
  std::vector<Segment> transcribe(const std::filesystem::path& audio, const TranscribeOptions& options) const;
  std::vector<Segment> transcribe(std::vector<float> samples_16k, const TranscribeOptions& options) const;

  // One pass over samples the caller has prepared (no silence filter, no padding), with the
  // window given, whatever the options say about windows; what the guards need to judge it.
  Pass pass(const std::vector<float>& samples_16k, const TranscribeOptions& options,
            const Window& window) const;

  // A whisper state kept by one caller for a series of passes (a live preview's), apart from
  // the spare state the writer's transcription takes: made at its first pass, freed with it.
  // The engine must outlive it.
  class OwnState {
   public:
    OwnState() = default;
    ~OwnState();
    OwnState(const OwnState&) = delete;
    OwnState& operator=(const OwnState&) = delete;

   private:
    friend class Engine;
    whisper_state* state_ = nullptr;
  };
  // As `pass`, on `own`'s state.
  Pass pass(const std::vector<float>& samples_16k, const TranscribeOptions& options, const Window& window,
            OwnState& own) const;

  // One short silent transcription on a state of its own, so that the writer's first one does
  // not pay for cold weights and threads; gives up soon once `cancel` becomes true. True when
  // it ran to the end. Never throws.
  bool warm_up(const std::atomic<bool>& cancel) const;

  // Makes an unused whisper state ready for the next transcription, so that one does not
  // wait for its allocation (~150 ms). Load does it once; callers may after each transcription.
  void prepare_state() const;

  // The language probabilities of the samples' first window (no decoding), on a state of its
  // own. Throws as transcribe does.
  std::vector<std::pair<std::string, float>> detect_language(const std::vector<float>& samples_16k,
                                                             const TranscribeOptions& options) const;

  // For numerical tests and the benchmark.
  whisper_context* context() const { return ctx_; }

 private:
  explicit Engine(whisper_context* ctx) : ctx_(ctx) {}
  whisper_state* take_state() const;
  Pass run_pass(whisper_state*& state, const std::vector<float>& samples, const TranscribeOptions& options,
                const Window& window, bool detect_only = false) const;

  whisper_context* ctx_;
  mutable std::mutex spare_mutex_;
  mutable whisper_state* spare_ = nullptr;  // never used: beam search draws from a state's generator
};

// Whether whisper.cpp knows the language code ("en", "de", …).
bool known_language(const std::string& code);

// Sends whisper.cpp's and ggml's log to our debug log (warnings and errors only), never
// to the terminal. Called by Engine::load; idempotent.
void route_whisper_log();

namespace detail {
// Held while whisper.cpp creates a context or state (they set ggml's globals).
std::mutex& whisper_init_mutex();
}  // namespace detail

}  // namespace quillory::speech
