#include "core/dictation/dictation.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <utility>

#include "core/dictation/live_preview.h"
#include "core/frame/app_info.h"
#include "core/frame/log.h"
#include "core/frame/platform_words.h"
#include "core/history/history.h"
#include "core/text/unicode_text.h"

namespace fs = std::filesystem;

namespace quillory::dictation {

namespace {

std::string replace_words(std::string text, long long words) {
  const std::string mark = "{words}";
  if (const auto at = text.find(mark); at != std::string::npos)
    text.replace(at, mark.size(), std::to_string(words));
  return text;
}

}  // namespace

std::int64_t Scheduler::now_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string listening_text(double seconds, const std::optional<std::string>& app) {
  const long long s = seconds > 0 ? static_cast<long long>(std::floor(seconds)) : 0;
  char clock[32];
  std::snprintf(clock, sizeof clock, "%02lld:%02lld", s / 60, s % 60);
  return app ? "Listening → " + *app + " · " + clock : std::string("Listening · ") + clock;
}

std::string clipboard_notice(long long words, Platform platform) {
  return replace_words(platform_words(platform).clipboard_notice, words);
}

long long word_count(const std::string& text) { return text::word_count(text); }

OutcomeView outcome_view(const std::string& outcome, long long words, Platform platform) {
  const std::string n = std::to_string(words);
  if (outcome == "inserted") return {"Inserted · " + n + " words", Tone::Success, OutcomeView::Notice::Toast};
  if (outcome == "clipboard")
    return {replace_words(platform_words(platform).clipboard_status, words), Tone::Warn,
            OutcomeView::Notice::Clipboard};
  if (outcome == "shown")
    return {"Done · " + n + " words (also on clipboard)", Tone::Success, OutcomeView::Notice::None};
  if (outcome == "empty") return {"Heard nothing. Try again.", Tone::Muted, OutcomeView::Notice::None};
  if (outcome == "cleared") return {CLEARED_TEXT, Tone::Muted, OutcomeView::Notice::None};
  return {"Something went wrong — your dictation is safe in History", Tone::Error, OutcomeView::Notice::None};
}

class DictationController::BusyReport {
 public:
  explicit BusyReport(DictationController& controller) : controller_(controller) {}
  ~BusyReport() {
    const bool busy = controller_.busy();
    if (busy == controller_.reported_busy_) return;
    controller_.reported_busy_ = busy;
    if (controller_.busy_listener_) controller_.busy_listener_(busy);
  }
  BusyReport(const BusyReport&) = delete;
  BusyReport& operator=(const BusyReport&) = delete;

 private:
  DictationController& controller_;
};

DictationController::DictationController(Parts parts, View& view, std::shared_ptr<Scheduler> scheduler,
                                         std::function<const config::Settings&()> settings)
    : parts_(std::move(parts)),
      view_(view),
      scheduler_(std::move(scheduler)),
      post_(scheduler_->poster()),
      self_(std::make_shared<DictationController*>(this)),
      settings_(std::move(settings)) {
  // The preview calls back on the UI thread only, and dies with this controller.
  if (parts_.preview) {
    preview_ = std::make_unique<LivePreview>(parts_.preview, *scheduler_, [this](const PreviewText& text) {
      preview_shown_ = true;
      view_.show_preview(text, preview_place(settings_()) == PreviewPlace::Overlay);
    });
  }
  // The listener's thread reaches the status line only through a post, which is dropped
  // once this controller is gone.
  parts_.hotkey->on_notice([to_ui = to_ui()](const std::string& text) {
    to_ui([text](DictationController& c) {
      c.hotkey_notice_ = text;
      c.view_.set_status(text, Tone::Warn);
    });
  });
  parts_.speech->on_note([to_ui = to_ui()](const std::string& note) {
    to_ui([note](DictationController& c) { c.speech_note_ = note; });
  });
}

DictationController::~DictationController() {
  preview_.reset();
  cancel_timer();
  if (held_job_) scheduler_->cancel(*held_job_);
  (void)parts_.recorder->write_held();  // a last try for takes held in memory
  parts_.hotkey->stop();
}

DictationController::ToUi DictationController::to_ui() const {
  return [post = post_,
          self = std::weak_ptr<DictationController*>(self_)](std::function<void(DictationController&)> step) {
    post([self, step = std::move(step)] {
      if (const auto alive = self.lock()) step(**alive);
    });
  };
}

bool DictationController::recording() const { return parts_.recorder->recording(); }

bool DictationController::apply_hotkey(const config::Settings& settings) {
  const config::View view(settings);
  const bool enabled = view.hotkey_enabled();
  if (enabled && !parts_.hotkey->accessibility_trusted()) {
    parts_.hotkey->stop();
    view_.set_status("Hotkey off — grant Accessibility, then relaunch", Tone::Warn);
    view_.offer_accessibility_help();
    return false;
  }
  hotkey_notice_.clear();
  const std::string hotkey = view.hotkey();
  if (!enabled || hotkey.empty()) {
    parts_.hotkey->stop();
    return true;
  }
  const std::string mode = view.hotkey_mode();
  const bool toggle = mode == "toggle";
  // The listener's thread reads no controller state: the mode travels with the callback.
  // The press names the application in front (up to 3 s) before it posts, so the release,
  // posted after it on the same thread, always arrives second.
  auto press = [to_ui = to_ui(), desktop = parts_.desktop, toggle] {
    const auto app = desktop->frontmost_app();
    to_ui([app, toggle](DictationController& c) { c.hotkey_start(app, toggle); });
  };
  Hotkey::Callback release;
  if (mode == "hold") release = [to_ui = to_ui()] { to_ui([](DictationController& c) { c.hotkey_stop(); }); };
  const bool started = parts_.hotkey->start(hotkey, mode, std::move(press), std::move(release));
  if (!started) view_.set_status("Hotkey failed — check format in Settings", Tone::Error);
  return started;
}

void DictationController::stop_hotkey() { parts_.hotkey->stop(); }

void DictationController::apply_microphone(const config::Settings& settings) {
  if (!parts_.recorder->keep_ready(config::View(settings).keep_microphone_ready()))
    log("[Recorder] The microphone could not be kept ready; it opens at each dictation");
}

void DictationController::hotkey_start(const std::optional<std::string>& destination, bool toggle) {
  const BusyReport report(*this);
  if (recording()) {
    if (toggle) stop_record();
    return;
  }
  if (processing_) return;
  destination_ = destination;
  via_hotkey_ = true;
  start_record();
}

void DictationController::remote(remote_control::Verb verb) {
  using remote_control::Verb;
  const ToUi ui = to_ui();
  switch (verb) {
    case Verb::Start:
    case Verb::Toggle: {
      // As a hotkey press: the application in front is named on this thread first.
      const auto app = parts_.desktop->frontmost_app();
      const bool toggle = verb == Verb::Toggle;
      return ui([app, toggle](DictationController& c) { c.hotkey_start(app, toggle); });
    }
    case Verb::Stop:
      return ui([](DictationController& c) { c.hotkey_stop(); });
    case Verb::Cancel:
      return ui([](DictationController& c) { c.cancel_record(); });
  }
}

void DictationController::cancel_record() {
  const BusyReport report(*this);
  if (!recording()) return;
  cancel_timer();
  end_preview();
  (void)parts_.recorder->stop();  // the take's file is the recorder's own, overwritten by the next
  log(tagged("Dictation", "take cancelled"));
  via_hotkey_ = false;
  destination_.reset();
  view_.set_record_look(false);
  view_.set_bars_processing(false);
  view_.hide_bars([] {});
  view_.show_idle();
  view_.set_record_enabled(true);
}

void DictationController::hotkey_stop() {
  const BusyReport report(*this);
  if (recording()) stop_record();
}

void DictationController::toggle_record() {
  const BusyReport report(*this);
  if (recording()) {
    stop_record();
    return;
  }
  if (processing_) return;  // the button is disabled; a queued click may still arrive
  via_hotkey_ = false;
  destination_.reset();
  start_record();
}

void DictationController::start_record() {
  const int take = ++take_;
  auto first_audio = [to_ui = to_ui(), take] {
    to_ui([take](DictationController& c) { c.audio_arrived(take); });
  };
  if (const Status started = parts_.recorder->start(std::move(first_audio)); !started) {
    view_.set_status("Could not open microphone. Check permissions.", Tone::Error);
    return;
  }
  view_.set_record_look(true);
  view_.set_copy_enabled(false);
  view_.set_text("");
  // The bars and "Listening" promise that the writer is heard: they wait for the audio.
  wait_job_ = scheduler_->after(AUDIO_WAIT_MS, [this] {
    wait_job_.reset();
    view_.set_status(WAITING_TEXT, Tone::Muted);
  });
}

void DictationController::audio_arrived(int take) {
  if (take != take_ || !recording()) return;
  cancel_timer();
  view_.show_bars();
  tick_timer();
  if (preview_ && preview_place(settings_()) != PreviewPlace::Off) preview_->start(settings_());
}

// The release always wins: the pass in flight is aborted before anything else happens, and
// the preview's words leave the text box, where only the final text will appear.
void DictationController::end_preview() {
  if (!preview_) return;
  preview_->stop();
  if (std::exchange(preview_shown_, false)) view_.end_preview();
}

void DictationController::tick_timer() {
  view_.set_status(listening_text(parts_.recorder->duration(), destination_), Tone::Record);
  timer_job_ = scheduler_->after(TIMER_MS, [this] { tick_timer(); });
}

void DictationController::cancel_timer() {
  if (timer_job_) scheduler_->cancel(*timer_job_);
  if (wait_job_) scheduler_->cancel(*wait_job_);
  timer_job_.reset();
  wait_job_.reset();
}

void DictationController::stop_record() {
  end_preview();
  cancel_timer();
  const double duration = parts_.recorder->duration();
  const Stopped take = parts_.recorder->stop();
  // Closed a little later unless another take has begun (or it is kept ready).
  scheduler_->after(LINGER_MS, [this, take = take_] {
    if (take == take_ && !recording()) parts_.recorder->release();
  });
  view_.set_record_look(false);
  view_.set_record_enabled(false);
  if (take.kind == Stopped::Kind::Failed && duration >= MIN_SECONDS) {
    stop_failed(take.error);
    return;
  }
  if (take.kind != Stopped::Kind::Written || duration < MIN_SECONDS) {
    view_.set_bars_processing(false);
    view_.hide_bars([] {});
    view_.show_idle();
    view_.set_record_enabled(true);
    return;
  }
  view_.set_bars_processing(true);

  Snapshot snapshot;
  try {
    snapshot.id = parts_.store->save_recording(take.wav, destination_, duration);
  } catch (const std::exception& e) {
    recording_lost(take.wav, e.what());
    return;
  }
  processing_ = true;
  view_.set_status("Transcribing…", Tone::Muted);
  snapshot.wav = take.wav;
  snapshot.settings = settings_();
  snapshot.destination = destination_;
  snapshot.via_hotkey = via_hotkey_;
  snapshot.duration = duration;
  transcribe(std::move(snapshot));
}

bool DictationController::retry(std::int64_t id, const fs::path& wav, double duration_s,
                                RetryProgress progress) {
  if (busy()) return false;
  const BusyReport report(*this);
  processing_ = true;
  retry_ = std::move(progress);
  destination_.reset();
  via_hotkey_ = false;
  view_.set_record_enabled(false);
  view_.set_copy_enabled(false);
  view_.set_text("");
  view_.show_bars();
  view_.set_bars_processing(true);
  stage("Transcribing…");
  Snapshot snapshot;
  snapshot.id = id;
  snapshot.wav = wav;
  snapshot.settings = settings_();
  snapshot.duration = duration_s;
  snapshot.retry = true;
  transcribe(std::move(snapshot));
  return true;
}

void DictationController::transcribe(Snapshot snapshot) {
  std::optional<std::string> prompt;
  if (std::string bias = parts_.text->bias_prompt(); !bias.empty()) prompt = std::move(bias);

  // The worker holds the parts and a weak way back: it may outlive the window.
  parts_.speech->transcribe_async(
      snapshot.wav, snapshot.settings,
      [parts = parts_, to_ui = to_ui(), snapshot](const std::string& raw) {
        run_pipeline(parts, to_ui, snapshot, raw);
      },
      [to_ui = to_ui()](const std::string& error) {
        to_ui([error](DictationController& c) { c.transcription_failed(error); });
      },
      std::move(prompt), [to_ui = to_ui()] { to_ui([](DictationController& c) { c.no_speech(); }); });
}

// The history could not take the take: keep the audio where the next take cannot overwrite
// it, say where, and leave the window ready for the next dictation.
void DictationController::recording_lost(const fs::path& wav, const std::string& error) {
  log("[Pipeline] failed: " + error);
  const Result<fs::path> kept = parts_.store->keep_recording(wav);
  const std::string where = kept ? "audio kept in " + kept->string() : "audio left in " + wav.string();
  if (!kept) log("[Pipeline] failed: " + kept.error());
  view_.set_bars_processing(false);
  view_.hide_bars([] {});
  view_.set_status("Could not save the recording — " + error + " — " + where, Tone::Error);
  view_.set_record_enabled(true);
  destination_.reset();
  via_hotkey_ = false;
}

// The take's WAV could not be written (a full temporary directory): its samples go where
// the history imports them, or stay in memory until a disk has room.
void DictationController::stop_failed(const std::string& error) {
  const std::optional<fs::path> kept = parts_.recorder->keep_failed_take();
  const std::string where = kept ? "audio kept in " + kept->string() : "kept in memory until there is room";
  const std::string status = "Could not save the recording — " + error + " — " + where;
  log("[Recorder] " + status);
  if (!kept && !held_job_) held_job_ = scheduler_->after(HELD_RETRY_MS, [this] { retry_held(); });
  view_.set_bars_processing(false);
  view_.hide_bars([] {});
  view_.set_status(status, Tone::Error);
  view_.set_record_enabled(true);
  destination_.reset();
  via_hotkey_ = false;
}

void DictationController::retry_held() {
  held_job_.reset();
  if (!parts_.recorder->write_held()) held_job_ = scheduler_->after(HELD_RETRY_MS, [this] { retry_held(); });
}

void DictationController::stage(const std::string& text) {
  view_.set_status(text, Tone::Muted);
  if (retry_ && retry_->stage) retry_->stage(text);
}

void DictationController::transcription_failed(const std::string& error) {
  const BusyReport report(*this);
  speech_note_.clear();
  processing_ = false;
  view_.set_bars_processing(false);
  view_.hide_bars([] {});
  view_.set_status("Transcription failed: " + error + " — audio saved in History", Tone::Error);
  view_.set_record_enabled(true);
  destination_.reset();
  via_hotkey_ = false;
  if (auto retry = std::exchange(retry_, std::nullopt); retry && retry->done)
    retry->done("Transcription failed: " + error);
}

// Nothing was transcribed: the record stays "recorded" with its audio, nothing is pasted.
void DictationController::no_speech() {
  const BusyReport report(*this);
  processing_ = false;
  destination_.reset();
  via_hotkey_ = false;
  view_.set_bars_processing(false);
  view_.hide_bars([] {});
  view_.show_outcome(NO_SPEECH_TEXT, Tone::Muted);
  view_.set_record_enabled(true);
  if (auto retry = std::exchange(retry_, std::nullopt); retry && retry->done) retry->done(NO_SPEECH_TEXT);
}

void DictationController::run_pipeline(const Parts& parts, const ToUi& to_ui, const Snapshot& snapshot,
                                       const std::string& raw) {
  const auto finish = [&](const std::string& text, const std::string& outcome) {
    to_ui([text, outcome, duration = snapshot.duration](DictationController& c) {
      c.finish(text, outcome, duration);
    });
  };
  try {
    const bool blank = text::is_blank(raw);
    // A retry that hears nothing keeps the transcript the record already has.
    if (!blank || !snapshot.retry) parts.store->save_raw(snapshot.id, raw);
    if (blank) {
      finish("", "empty");
      return;
    }
    to_ui([](DictationController& c) { c.stage("Cleaning draft…"); });
    const std::string text = parts.text->process(raw, snapshot.settings);
    std::string outcome = "failed";
    if (!text.empty() && snapshot.via_hotkey)
      outcome = parts.desktop->insert_at_cursor(text);
    else if (!text.empty())
      outcome = "shown";
    const config::View settings(snapshot.settings);
    parts.store->save_cleaned(snapshot.id, text, settings.mode(), settings.intensity(), outcome);
    // Only once stored: a record cleared meanwhile leaves the clipboard as it was.
    if (outcome == "shown") parts.desktop->set_clipboard(text);
    parts.store->prune(settings.history_limit());
    finish(text, outcome);
  } catch (const history::RecordGone& e) {
    log(std::string("[Pipeline] failed: ") + e.what());
    finish("", "cleared");
  } catch (const std::exception& e) {
    log(std::string("[Pipeline] failed: ") + e.what());
    finish(raw, "failed");
  } catch (...) {
    log("[Pipeline] failed: unknown error");
    finish(raw, "failed");
  }
}

void DictationController::finish(const std::string& text, const std::string& outcome, double duration) {
  const BusyReport report(*this);
  processing_ = false;
  destination_.reset();
  via_hotkey_ = false;
  view_.set_record_enabled(true);
  view_.set_bars_processing(false);
  // The text appears only once the bars have gone, unless a new take began meanwhile: its
  // box was just emptied.
  view_.hide_bars([self = std::weak_ptr<DictationController*>(self_), text, take = take_] {
    const auto alive = self.lock();
    if (alive && (*alive)->take_ == take) (*alive)->view_.set_text(text);
  });
  view_.set_copy_enabled(!text.empty());
  const long long words = word_count(text);
  OutcomeView shown = outcome_view(outcome, words);
  if (!speech_note_.empty()) {
    shown.status += " · " + std::exchange(speech_note_, {});
    shown.tone = Tone::Warn;
  }
  view_.show_outcome(shown.status, shown.tone);
  if (shown.notice == OutcomeView::Notice::Toast) parts_.desktop->capture_toast(words, duration);
  if (shown.notice == OutcomeView::Notice::Clipboard)
    parts_.desktop->notify(APP_NAME, clipboard_notice(words));
  if (auto retry = std::exchange(retry_, std::nullopt); retry && retry->done) {
    if (outcome == "shown")
      retry->done(std::nullopt);
    else
      retry->done(shown.status);
  }
}

}  // namespace quillory::dictation
