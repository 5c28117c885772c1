#include "core/dictation/parts.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "core/capture/audio.h"
#include "core/capture/hotkey.h"
#include "core/desktop/insert.h"
#include "core/desktop/notify.h"
#include "core/dictation/live_preview.h"
#include "core/frame/app_info.h"
#include "core/frame/log.h"
#include "core/frame/paths.h"
#include "core/frame/workers.h"
#include "core/history/history.h"
#include "core/speech/audio_file.h"
#include "core/speech/transcribe.h"
#include "core/speech/voice_activity.h"
#include "core/text/pipeline.h"

namespace fs = std::filesystem;

namespace quillory::dictation {

namespace {

class RealRecorder final : public Recorder {
 public:
  explicit RealRecorder(audio::AudioRecorder& recorder) : recorder_(recorder) {
    recorder_.linger_after_stop(true);
  }
  // The way out (window closed, session ended): a take still held in memory is written
  // wherever there is room, and one that fits nowhere is named before it is lost.
  ~RealRecorder() override {
    if (write_held()) return;
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const Held& held : held_) {
      const std::string name =
          "quillory-kept-take-" + std::to_string(::time(nullptr)) + "-" + std::to_string(++n) + ".wav";
      bool kept = false;
      for (const fs::path& dir : last_places()) {
        try {
          audio::detail::write_wav(dir / name, held.samples, held.rate);
          log("[Recorder] At quit, a take held in memory was written to " + (dir / name).string());
          kept = true;
          break;
        } catch (const std::exception& e) {
          log("[Recorder] At quit, no room for a held take in " + dir.string() + ": " + e.what());
        }
      }
      if (!kept) {
        const std::string seconds =
            std::to_string(held.samples.size() / static_cast<size_t>(std::max(1, held.rate)));
        log("[Recorder] At quit, a held take of " + seconds + " s could not be written anywhere");
        notify::notify(APP_NAME,
                       "A dictation of " + seconds + " s could not be saved: no disk had room. It is lost.");
      }
    }
  }
  Status start(std::function<void()> on_first_audio) override {
    return recorder_.start(std::move(on_first_audio));
  }
  StoppedTake stop() override {
    auto take = recorder_.stop();
    if (!take) return {StoppedTake::Kind::Failed, {}, take.error()};
    if (!*take) return {};
    return {StoppedTake::Kind::Written, **take, {}};
  }
  void discard() override { recorder_.discard(); }
  std::optional<fs::path> keep_failed_take() override {
    std::vector<std::int16_t> samples = recorder_.take_samples();
    if (samples.empty()) return std::nullopt;
    const int rate = recorder_.sample_rate();
    const bool older_written = write_held();  // older takes first, so the import keeps their order
    std::lock_guard lock(mutex_);
    if (older_written) {
      if (auto kept = history::keep_samples(samples, rate)) return *kept;
    }
    held_.push_back({std::move(samples), rate});
    return std::nullopt;
  }
  bool write_held() override {
    std::lock_guard lock(mutex_);
    while (!held_.empty()) {
      const auto kept = history::keep_samples(held_.front().samples, held_.front().rate);
      if (!kept) return false;
      log("[Recorder] A take held in memory is now kept in " + kept->string());
      held_.pop_front();
    }
    return true;
  }
  double duration() const override { return recorder_.duration(); }
  bool recording() const override { return recorder_.recording(); }
  bool keep_ready(bool on) override { return recorder_.keep_ready(on).ok(); }
  void release() override { recorder_.release(); }
  void use_microphone(const std::string& name) override { recorder_.set_microphone(name); }
  void hush(double seconds) override { recorder_.hush(seconds); }
  std::string device_notice() override { return recorder_.take_device_notice(); }

 private:
  struct Held {
    std::vector<std::int16_t> samples;
    int rate;
  };
  // Where a held take goes at quit when recovered/ has no room: the temporary directory,
  // then the history's, then the support directory.
  static std::vector<fs::path> last_places() {
    std::vector<fs::path> places;
    std::error_code ec;
    if (const fs::path tmp = fs::temp_directory_path(ec); !ec) places.push_back(tmp);
    places.push_back(paths::HISTORY_DIR());
    places.push_back(paths::SUPPORT_DIR());
    return places;
  }

  audio::AudioRecorder& recorder_;
  std::mutex mutex_;
  std::deque<Held> held_;  // oldest first
};

class RealStore final : public Store {
 public:
  std::int64_t save_recording(const fs::path& wav, const std::optional<std::string>& app,
                              double duration_s) override {
    // The UI thread waits only briefly for a locked database; the take is then kept.
    return history::save_recording(wav, app, duration_s, history::UI_WAIT);
  }
  void save_raw(std::int64_t id, const std::string& raw) override { history::save_raw(id, raw); }
  void save_cleaned(std::int64_t id, const std::string& text, const std::string& mode,
                    const std::string& intensity, const std::string& outcome) override {
    history::save_cleaned(id, text, mode, intensity, outcome);
  }
  // Recordings kept while the history could not take them join it now that it works.
  void prune(int keep) override {
    (void)history::import_recovered();
    history::prune(keep);
  }
  Result<fs::path> keep_recording(const fs::path& wav) override { return history::keep_recording(wav); }
  void keep_cuts(std::int64_t id, const std::vector<Cut>& cuts) override {
    if (const auto audio = history::audio_path(id)) write_cuts(*audio, cuts);
  }
  std::optional<std::string> last_text() override { return history::last_finished_text(); }
};

class RealSpeech final : public Speech {
 public:
  explicit RealSpeech(transcribe::Transcriber& transcriber) : transcriber_(transcriber) {}
  void transcribe_async(const fs::path& wav, const config::Settings& settings, TextDone on_raw,
                        ErrorFn on_error, std::optional<std::string> prompt,
                        NoSpeechFn on_no_speech) override {
    transcriber_.transcribe_async(wav, settings, std::move(on_raw), std::move(on_error), std::move(prompt),
                                  std::move(on_no_speech), note_);
  }
  void on_note(std::function<void(const std::string&)> note) override { note_ = std::move(note); }

 private:
  transcribe::Transcriber& transcriber_;
  std::function<void(const std::string&)> note_;  // set once, before the first take
};

class RealText final : public Text {
 public:
  std::string process(const std::string& raw, const config::Settings& settings) override {
    return pipeline::process_transcript(raw, settings).first;
  }
  std::string bias_prompt() override { return pipeline::whisper_bias_prompt(); }
};

// How long a paste waits for the writer to let go of the hotkey's keys.
constexpr std::chrono::seconds HOTKEY_RELEASE_WAIT{3};

class RealDesktop final : public Desktop {
 public:
  explicit RealDesktop(std::vector<HotkeyListener::ReleaseWait> keys_released)
      : keys_released_(std::move(keys_released)) {}
  std::optional<std::string> frontmost_app() override { return insert::frontmost_app(); }
  std::string insert_at_cursor(const std::string& text) override {
    // A take may end on the release of one key of the combination while another is still
    // down; that key's grab would swallow the paste keystroke, so the paste waits for it.
    const bool released = std::all_of(keys_released_.begin(), keys_released_.end(),
                                      [](const auto& wait) { return wait(HOTKEY_RELEASE_WAIT); });
    if (!released) {
      log("[Insert] the hotkey is still held — text left on the clipboard, no keystroke sent");
      return insert::set_clipboard(text) ? insert::CLIPBOARD : insert::FAILED;
    }
    return insert::insert_at_cursor(text).outcome;
  }
  // The controller does not consult it; a failure is in the debug log.
  void set_clipboard(const std::string& text) override { (void)insert::set_clipboard(text); }
  void notify(const std::string& title, const std::string& message) override {
    notify::notify(title, message);
  }
  void capture_toast(long long words, double duration_s) override {
    notify::capture_toast(words, duration_s);
  }
  void cue(cues::Cue cue) override { cues::play(cue); }

 private:
  std::vector<HotkeyListener::ReleaseWait> keys_released_;  // of every hotkey that may insert
};

class RealHotkey final : public Hotkey {
 public:
  explicit RealHotkey(HotkeyListener& listener) : listener_(listener) {}
  bool start(const std::string& hotkey, const std::string& mode, Callback on_activate,
             Callback on_deactivate) override {
    return listener_.start(hotkey, mode, std::move(on_activate), std::move(on_deactivate));
  }
  void stop() override { listener_.stop(); }
  bool accessibility_trusted() override { return quillory::accessibility_trusted(); }
  void on_notice(std::function<void(const std::string&)> notice) override {
    listener_.on_notice(std::move(notice));
  }

 private:
  HotkeyListener& listener_;
};

// The whisper state of the preview's passes, kept from take to take while the engine stays
// (not remade at each take) until the preview is turned off or the model changes; apart from
// the spare the writer's transcription takes.
struct PassState {
  explicit PassState(std::shared_ptr<const speech::Engine> e) : engine(std::move(e)) {}
  std::shared_ptr<const speech::Engine> engine;  // declared first: it outlives the state
  std::mutex busy;  // an aborted pass of the last take may still be finishing its encoder
  speech::Engine::OwnState state;
};

// One take's passes: the engine loaded when the take began, one thread, greedy, no prompt.
class EnginePasses final : public PreviewPasses {
 public:
  EnginePasses(std::shared_ptr<PassState> state, speech::TranscribeOptions options)
      : state_(std::move(state)), options_(std::move(options)) {}
  std::optional<std::string> run(const std::vector<float>& samples, const std::atomic<bool>& abort) override {
    const std::unique_lock lock(state_->busy, std::try_to_lock);
    if (!lock) return std::nullopt;  // this step is skipped
    speech::TranscribeOptions options = options_;
    options.abort = &abort;
    try {
      return transcribe::join_segments(
          state_->engine->pass(samples, options, speech::preview_window(samples.size()), state_->state)
              .segments);
    } catch (const speech::Stopped&) {
      return std::nullopt;
    }
  }

 private:
  std::shared_ptr<PassState> state_;
  speech::TranscribeOptions options_;
};

// The take's samples from `from` on, as the recogniser takes them.
std::vector<float> take_audio(const audio::AudioRecorder& recorder, std::size_t from) {
  const std::vector<std::int16_t> pcm = recorder.take_samples(from);
  std::vector<float> out(pcm.size());
  std::transform(pcm.begin(), pcm.end(), out.begin(), [](std::int16_t s) { return float(s) / 32768.0f; });
  return out;
}

class RealPreview final : public PreviewSpeech {
 public:
  RealPreview(audio::AudioRecorder& recorder, transcribe::Transcriber& transcriber)
      : recorder_(recorder), transcriber_(transcriber) {}
  std::vector<float> audio(std::size_t from) override { return take_audio(recorder_, from); }
  std::shared_ptr<PreviewPasses> passes(const config::Settings& settings) override {
    auto engine = transcriber_.model();
    if (!engine) return nullptr;
    if (!state_ || state_->engine != engine) {
      // The last model's state goes on a worker (freeing it takes a while).
      if (state_) workers::start([old = std::move(state_)]() mutable { old.reset(); });
      state_ = std::make_shared<PassState>(std::move(engine));
    }
    speech::TranscribeOptions options = transcribe::options_from(settings, std::nullopt);
    options.beam_size = 1;
    options.temperature = 0.0f;
    options.threads = 1;
    options.condition_on_previous_text = false;
    return std::make_shared<EnginePasses>(state_, std::move(options));
  }
  // A pass still running keeps the state (and its engine) until it ends on its worker.
  void drop() override {
    if (state_) workers::start([old = std::move(state_)]() mutable { old.reset(); });
  }
  std::optional<MachineLoad> machine_load() override {
    double load[1] = {0};
    if (getloadavg(load, 1) != 1) return std::nullopt;
    return MachineLoad{load[0], std::max(1u, std::thread::hardware_concurrency())};
  }

 private:
  audio::AudioRecorder& recorder_;
  transcribe::Transcriber& transcriber_;
  std::shared_ptr<PassState> state_;
};

// Pieces on the engine loaded now, with the final pass's settings.
class RealPieces final : public PieceSpeech {
 public:
  RealPieces(audio::AudioRecorder& recorder, transcribe::Transcriber& transcriber)
      : recorder_(recorder), transcriber_(transcriber) {}
  std::vector<float> audio(std::size_t from) override { return take_audio(recorder_, from); }
  std::vector<float> captured(std::size_t from) override { return recorder_.take_frames(from); }
  std::unique_ptr<Follower> follower() override {
    struct Silero final : Follower {
      std::unique_ptr<speech::SpeechFollower> follower;
      std::vector<speech::HeardFrame> follow(const std::vector<float>& samples) override {
        return follower->follow(samples);
      }
    };
    const auto detector = speech::voice_detector();
    if (!detector) return nullptr;
    auto silero = std::make_unique<Silero>();
    silero->follower = detector->follower();
    return silero;
  }
  PieceText transcribe(const std::vector<float>& samples, const config::Settings& settings,
                       const std::optional<std::string>& prompt, const std::atomic<bool>* abort) override {
    const auto engine = transcriber_.model();
    if (!engine) throw std::runtime_error(NO_MODEL_ERROR);
    speech::TranscribeOptions options = transcribe::options_from(settings, prompt);
    options.abort = abort;
    speech::Heard heard = speech::listen(samples, options.vad_filter, speech::voice_detector().get());
    if (!heard.speech) return {};
    PieceText piece;
    piece.speech = true;
    piece.text = transcribe::join_segments(engine->transcribe(std::move(heard.samples), options));
    piece.trusted = !piece.text.empty() && !speech::repeats_itself(piece.text) &&
                    speech::compression_ratio(piece.text) <= speech::COMPRESSION_RATIO_LIMIT;
    return piece;
  }
  std::vector<float> read(const fs::path& wav) override { return speech::read_audio_16k_mono(wav); }

 private:
  audio::AudioRecorder& recorder_;
  transcribe::Transcriber& transcriber_;
};

}  // namespace

std::shared_ptr<PieceSpeech> real_pieces(audio::AudioRecorder& recorder,
                                         transcribe::Transcriber& transcriber) {
  return std::make_shared<RealPieces>(recorder, transcriber);
}

std::shared_ptr<PreviewSpeech> real_preview(audio::AudioRecorder& recorder,
                                            transcribe::Transcriber& transcriber) {
  return std::make_shared<RealPreview>(recorder, transcriber);
}

std::shared_ptr<Recorder> real_recorder(audio::AudioRecorder& recorder) {
  return std::make_shared<RealRecorder>(recorder);
}

std::shared_ptr<Store> real_store() { return std::make_shared<RealStore>(); }

Parts real_parts(audio::AudioRecorder& recorder, transcribe::Transcriber& transcriber,
                 HotkeyListener& listener, HotkeyListener* language_listener,
                 HotkeyListener* paste_last_listener) {
  std::vector<HotkeyListener::ReleaseWait> waits{listener.release_wait()};
  if (paste_last_listener) waits.push_back(paste_last_listener->release_wait());
  const auto hotkey = [](HotkeyListener* l) -> std::shared_ptr<Hotkey> {
    return l ? std::make_shared<RealHotkey>(*l) : nullptr;
  };
  return Parts{std::make_shared<RealRecorder>(recorder),
               std::make_shared<RealStore>(),
               std::make_shared<RealSpeech>(transcriber),
               std::make_shared<RealText>(),
               std::make_shared<RealDesktop>(std::move(waits)),
               std::make_shared<RealHotkey>(listener),
               real_preview(recorder, transcriber),
               real_pieces(recorder, transcriber),
               hotkey(language_listener),
               hotkey(paste_last_listener)};
}

}  // namespace quillory::dictation
