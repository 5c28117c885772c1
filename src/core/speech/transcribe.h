#pragma once
// Speech recognition on the writer's machine: the Transcriber holding at most one loaded
// model (found in the model cache by ModelManager).

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/frame/config.h"
#include "core/frame/result.h"
#include "core/speech/engine.h"

namespace quillory::transcribe {

// A size name (resolved in MODELS_DIR) or a path to a model directory → engine, or the
// reason: the size is not downloaded, or its files are unusable (then the reason says how
// to repair them). Fetches nothing. Any thread.
Result<std::shared_ptr<const speech::Engine>> create_engine(const std::string& size_or_dir);

// The transcription options from a settings map, read through config::View (defaults for
// missing keys and, with a "[Config]" line, for values that do not convert). Never throws.
speech::TranscribeOptions options_from(const config::Settings& config,
                                       const std::optional<std::string>& initial_prompt);

// Segment texts stripped, joined with one space, the result stripped again.
std::string join_segments(const std::vector<speech::Segment>& segments);

class Transcriber {
 public:
  using LoadDone = std::function<void(bool ok, const std::optional<std::string>& error)>;
  using TextDone = std::function<void(const std::string& text)>;
  using ErrorFn = std::function<void(const std::string& message)>;
  using NoSpeechFn = std::function<void()>;
  using NoteFn = std::function<void(const std::string& note)>;

  Transcriber();
  Transcriber(const Transcriber&) = delete;
  Transcriber& operator=(const Transcriber&) = delete;

  // Called on the loader thread while a size missing from the cache downloads (0 to 1).
  using DownloadProgress = std::function<void(double fraction)>;

  // Returns at once. While a load runs, this request waits for it to end and then runs in
  // its place: the latest request wins, and one it replaces (or the load in flight when it
  // ends) gets no callback. Immediate success on this thread when `model_size` is already
  // loaded; otherwise a worker (workers::start) loads the size — downloading it first, or
  // the files its snapshot lacks, reporting `on_download` — clears `loading` and calls
  // `on_done` (success, or failure and the reason). The engine held before keeps
  // transcribing until the new one has loaded, and stays when it fails; on success it is
  // freed on that worker. Then, the model ready, the same worker warms it up
  // (Engine::warm_up) unless a transcription or another load has started.
  void load(const std::string& model_size, LoadDone on_done = {}, DownloadProgress on_download = {});

  // Returns at once; a worker (workers::start) takes the engine loaded at this call (or
  // fails with "Model not loaded yet"), runs the audio through speech::listen (the gate, the
  // trim, and with `vad_filter` the pause dropping) and transcribes what it keeps. It calls
  // `on_done` with the joined text; `on_no_speech` when the audio holds no speech (nothing is
  // transcribed; without that callback `on_done` gets ""); or `on_error` with a message —
  // also after `on_done` itself throws. Stops a warm-up still running.
  // With `transcription_backend` "server" the kept audio goes to the speech server instead
  // (no model needed); when the server fails, the loaded engine transcribes it after
  // `on_note` got speech_server::FALLBACK_TEXT, and without one `on_error` gets the
  // server's failure.
  void transcribe_async(const std::filesystem::path& audio_path, const config::Settings& config,
                        TextDone on_done, ErrorFn on_error,
                        std::optional<std::string> initial_prompt = std::nullopt,
                        NoSpeechFn on_no_speech = {}, NoteFn on_note = {});

  bool ready() const;
  bool loading() const;
  // The engine now held (during a load, the one held before it; none while empty).
  std::shared_ptr<const speech::Engine> model() const;

 private:
  // A shared pointer read and written whole under a lock (libstdc++'s
  // atomic<shared_ptr> spins on a lock bit ThreadSanitizer cannot see).
  template <class T>
  class Slot {
   public:
    std::shared_ptr<T> load() const {
      const std::lock_guard lock(mutex_);
      return value_;
    }
    void store(std::shared_ptr<T> value) { (void)exchange(std::move(value)); }
    // The old value, for the caller to release where it likes.
    std::shared_ptr<T> exchange(std::shared_ptr<T> value) {
      const std::lock_guard lock(mutex_);
      value_.swap(value);
      return value;
    }

   private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
  };
  struct LoadRequest {
    std::string size;
    LoadDone on_done;
    DownloadProgress on_download;
  };
  // Shared with the workers, which may outlive the Transcriber.
  struct Shared {
    Slot<const speech::Engine> model;
    std::atomic<bool> loading{false};
    Slot<const std::string> loaded_size;
    Slot<std::atomic<bool>> warm_up_cancel;  // the last load's
    std::mutex requests;                     // `loading` changes and `next` under it
    std::optional<LoadRequest> next;         // asked for while a load ran
  };
  // Starts a load on a worker; `loading` is already set.
  static void start_load(const std::shared_ptr<Shared>& shared, LoadRequest request);
  static void stop_warm_up(Shared& shared);
  std::shared_ptr<Shared> shared_;
};

}  // namespace quillory::transcribe
