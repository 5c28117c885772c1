/*
 * Runs a dictation from the key press or button to the delivered text. A take goes from Idle to
 * Waiting when the microphone opens, to Listening when audio arrives and to Processing once
 * end_take has stored it; run_pipeline then cleans, saves and delivers the text, and finish
 * returns to Idle. Background work holds copies of the parts and a Snapshot, and reaches the
 * controller only through to_ui. Callbacks that may come late carry the number of their take,
 * which is compared with take_ before they act.
 */
#include "core/dictation/dictation.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <utility>

#include "core/dictation/hotkey_binding.h"
#include "core/dictation/live_preview.h"
#include "core/dictation/take_keeper.h"
#include "core/frame/app_info.h"
#include "core/frame/log.h"
#include "core/frame/platform_words.h"
#include "core/frame/strings.h"
#include "core/frame/workers.h"
#include "core/history/history.h"
#include "core/speech/languages.h"
#include "core/text/unicode_text.h"

namespace fs = std::filesystem;

namespace quillory::dictation {

namespace {

// The mark includes the noun, so number and noun are replaced together and can agree. Only the
// first mark is replaced; a text without one comes back unchanged.
std::string replace_words(std::string text, long long words) {
  const std::string mark = "{words} words";
  if (const auto at = text.find(mark); at != std::string::npos)
    text.replace(at, mark.size(), strings::words(words));
  return text;
}

}  // namespace

// Rounds down to whole seconds and shows zero or less as 00:00. Minutes are not carried into
// hours: 125.9 s gives "02:05", 3661 s gives "61:01".
std::string listening_text(double seconds, const std::optional<std::string>& app, const std::string& tag) {
  const long long s = seconds > 0 ? static_cast<long long>(std::floor(seconds)) : 0;
  char clock[32];
  std::snprintf(clock, sizeof clock, "%02lld:%02lld", s / 60, s % 60);
  const std::string text = app ? "Listening → " + *app + " · " + clock : std::string("Listening · ") + clock;
  return tag.empty() ? text : text + " · " + tag;
}

std::string language_text(const std::string& code) { return "Language · " + strings::upper_ascii(code); }

std::string clipboard_notice(long long words, Platform platform) {
  return replace_words(platform_words(platform).clipboard_notice, words);
}

long long word_count(const std::string& text) { return text::word_count(text); }

// Words and tone for each stored outcome, plus the notification the caller should post. "failed"
// has no branch of its own: it and any unknown outcome reach the error line at the end.
OutcomeView outcome_view(const std::string& outcome, long long words, Platform platform) {
  const std::string n = strings::words(words);
  if (outcome == "inserted") return {"Inserted · " + n, Tone::Success, OutcomeView::Notice::Toast};
  if (outcome == "clipboard")
    return {replace_words(platform_words(platform).clipboard_status, words), Tone::Warn,
            OutcomeView::Notice::Clipboard};
  if (outcome == "shown")
    return {"Done · " + n + " (also on clipboard)", Tone::Success, OutcomeView::Notice::None};
  if (outcome == "empty") return {"Heard nothing. Try again.", Tone::Muted, OutcomeView::Notice::None};
  if (outcome == "cleared") return {CLEARED_TEXT, Tone::Muted, OutcomeView::Notice::None};
  return {"Something went wrong — your dictation is safe in History", Tone::Error, OutcomeView::Notice::None};
}

// Released is the only end that goes on to transcription. Closed stores the audio but leaves it
// untranscribed. The last three ends come after the recording is over, so they leave both the
// microphone and the stored audio alone.
EndRule end_rule(TakeEnd why) {
  using Mic = EndRule::Microphone;
  using Audio = EndRule::Audio;
  switch (why) {
    case TakeEnd::Released:
      return {Mic::Linger, Audio::Store, true};
    case TakeEnd::Cancelled:
      return {Mic::Linger, Audio::Discard, false};
    case TakeEnd::Closed:
      return {Mic::Release, Audio::Store, false};
    case TakeEnd::Failed:
    case TakeEnd::NoSpeech:
    case TakeEnd::Finished:
      return {Mic::AsItIs, Audio::Stored, false};
  }
  return {Mic::AsItIs, Audio::Stored, false};
}

// A scope guard that tells the listener when busy() has changed. Methods declare it first, so its
// destructor runs after their phase changes and on every return path; passing through several
// phases in one call gives at most one report.
class DictationController::BusyReport {
 public:
  explicit BusyReport(DictationController& controller) : controller_(controller) {}
  ~BusyReport() {
    const bool busy = controller_.busy();
    if (busy == controller_.reported_busy_) return;
    // Recorded before the listener is called, so a listener that calls back into the controller
    // does not set off the same report again.
    controller_.reported_busy_ = busy;
    if (controller_.busy_listener_) controller_.busy_listener_(busy);
  }
  BusyReport(const BusyReport&) = delete;
  BusyReport& operator=(const BusyReport&) = delete;

 private:
  DictationController& controller_;
};

// The hotkey callbacks are built with to_ui(), which reads back_, so back_ must be initialised
// before hotkey_. The callbacks do no work where they are called: each posts a step that runs
// later on the controller, with its arguments copied.
DictationController::DictationController(Parts parts, View& view, std::shared_ptr<Scheduler> scheduler,
                                         std::function<const config::Settings&()> settings)
    : parts_(std::move(parts)),
      view_(view),
      scheduler_(std::move(scheduler)),
      back_(this, scheduler_->poster()),
      settings_(std::move(settings)),
      keeper_(std::make_unique<TakeKeeper>(parts_.recorder, parts_.store, *scheduler_)),
      hotkey_(std::make_unique<HotkeyBinding>(
          parts_.hotkey, parts_.desktop, view_, scheduler_->poster(),
          [to_ui = to_ui()](const std::optional<std::string>& app, bool toggle) {
            to_ui([app, toggle](DictationController& c) { c.hotkey_start(app, toggle); });
          },
          [to_ui = to_ui()] { to_ui([](DictationController& c) { c.hotkey_stop(); }); },
          std::vector<HotkeyBinding::Extra>{
              {parts_.language_hotkey, &config::View::language_hotkey,
               [to_ui = to_ui()] { to_ui([](DictationController& c) { c.next_language(); }); }},
              {parts_.paste_last_hotkey, &config::View::paste_last_hotkey,
               [to_ui = to_ui()] { to_ui([](DictationController& c) { c.paste_last(); }); }}})) {
  // The preview calls back on the UI thread only, and dies with this controller.
  if (parts_.preview) {
    preview_ = std::make_unique<LivePreview>(parts_.preview, *scheduler_, [this](const PreviewText& text) {
      preview_shown_ = true;
      view_.show_preview(text, preview_place(settings_()) == PreviewPlace::Overlay);
    });
  }
  // The note waits in speech_note_ until finish appends it to the status line or a failed
  // transcription clears it.
  parts_.speech->on_note([to_ui = to_ui()](const std::string& note) {
    to_ui([note](DictationController& c) { c.speech_note_ = note; });
  });
}

// close() comes first because ending a take still uses the helpers destroyed below. The linger job
// captures this, so it must not stay queued.
DictationController::~DictationController() {
  close();
  if (linger_job_) scheduler_->cancel(*linger_job_);
  keeper_.reset();
  pieces_.reset();
  preview_.reset();
}

// Ends the take and stops the hotkeys; a second call does nothing. A retry still running is
// dropped without its callbacks being called.
void DictationController::close() {
  if (closed_) return;
  end_take(TakeEnd::Closed);
  hotkey_->stop();
  retry_.reset();
  // Set last, because end_take returns at once when closed_ is true and the recording would then
  // not be stored.
  closed_ = true;
}

// Wraps the way back to the controller for use by workers and callbacks. closed_ is tested when
// the step arrives, not when it is sent, so a result that comes in after close() is dropped.
DictationController::ToUi DictationController::to_ui() const {
  return [to_owner = back_.to_owner()](PostBack<DictationController>::Step step) {
    to_owner([step = std::move(step)](DictationController& c) {
      if (!c.closed_) step(c);
    });
  };
}

bool DictationController::apply_hotkey(const config::Settings& settings) { return hotkey_->apply(settings); }

const std::string& DictationController::hotkey_notice() const { return hotkey_->notice(); }

// The microphone is chosen before keep_ready is called, so the request concerns the new choice. A
// failure is only logged, since a take can still open the microphone itself.
void DictationController::apply_microphone(const config::Settings& settings) {
  parts_.recorder->use_microphone(config::View(settings).microphone());
  if (!parts_.recorder->keep_ready(config::View(settings).keep_microphone_ready()))
    log("[Recorder] The microphone could not be kept ready; it opens at each dictation");
}

// Only switching the preview off needs action here; the other places are read from the settings
// when a take's audio arrives.
void DictationController::apply_preview(const config::Settings& settings) {
  if (parts_.preview && preview_place(settings) == PreviewPlace::Off) parts_.preview->drop();
}

void DictationController::model_changing() {
  if (parts_.preview) parts_.preview->drop();
}

// A press during a take ends it in toggle mode and is ignored otherwise. During Processing any
// press is ignored, so a new take cannot overlap one being transcribed.
void DictationController::hotkey_start(const std::optional<std::string>& destination, bool toggle) {
  const BusyReport report(*this);
  switch (phase_) {
    case Phase::Waiting:
    case Phase::Listening:
      if (toggle) end_take(TakeEnd::Released);
      return;
    case Phase::Processing:
      return;
    case Phase::Idle:
      if (model_failure_) {
        view_.set_status(no_model_text(*model_failure_), Tone::Error);
        return;
      }
      destination_ = destination;
      via_hotkey_ = true;
      // A held key ends the take by its release; start_pieces allows the stop on silence only when
      // this is false.
      holding_ = !toggle;
      start_record();
      return;
  }
}

std::string no_model_text(const std::string& why) { return "No model — " + why; }

remote_control::Activity DictationController::activity() const {
  using remote_control::Activity;
  return recording() ? Activity::Listening : processing() ? Activity::Transcribing : Activity::Idle;
}

// The returned function may be kept and called elsewhere: it holds only the desktop part and the
// way back. The command itself runs as a posted step, where the reply is made too.
std::function<void(remote_control::Command, DictationController::RemoteReply)>
DictationController::remote_port() const {
  using remote_control::Verb;
  return [ui = to_ui(), desktop = parts_.desktop](remote_control::Command command, RemoteReply reply) {
    const Verb verb = command.verb;
    std::optional<std::string> app;
    // Asked before the step is posted, and only for the two verbs that can begin a take.
    if (verb == Verb::Start || verb == Verb::Toggle) app = desktop->frontmost_app();
    ui([verb, app, argument = command.argument, reply = std::move(reply)](DictationController& c) {
      const auto answer = [&](const std::string& text) {
        if (reply) reply(text);
      };
      if (verb == Verb::Language)
        return answer(argument == "next" ? c.next_language() : c.choose_language(argument));
      // The reply goes along because the outcome is known only after a worker has finished.
      if (verb == Verb::PasteLast) return c.paste_last(reply);
      // The answer comes from comparing the activity before and after the command, which works
      // because the calls below change the phase before they return.
      const remote_control::Activity before = c.activity();
      switch (verb) {
        case Verb::Start:
        case Verb::Toggle:
          c.hotkey_start(app, verb == Verb::Toggle);
          break;
        case Verb::Stop:
          c.hotkey_stop();
          break;
        case Verb::Cancel:
          c.cancel_record();
          break;
        case Verb::Show:
        case Verb::Language:
        case Verb::PasteLast:
          break;  // the window's own, or answered above
      }
      const remote_control::Activity after = c.activity();
      if (!reply) return;
      const bool starts = verb == Verb::Start || verb == Verb::Toggle;
      // A start that leaves Idle at Idle while the model has failed was refused by hotkey_start,
      // so the answer gives that reason.
      if (starts && before == remote_control::Activity::Idle && after == before && c.model_failure_)
        return reply(remote_control::no_model_answer(*c.model_failure_));
      reply(remote_control::answer_for(verb, before, after));
    });
  };
}

// The returned line answers a remote command; the hotkey ignores it and relies on what the view
// shows.
std::string DictationController::next_language() {
  const config::View view(settings_());
  const std::vector<std::string> list = view.languages();
  if (list.empty()) {
    view_.show_outcome("No languages to switch between — list them in Settings", Tone::Warn);
    return "error: the languages setting lists none to switch between";
  }
  return choose_language(languages::next_language(list, view.language()));
}

// An implausible code is refused before the view is touched, so the language stays as it was and
// only the returned line tells of it.
std::string DictationController::choose_language(const std::string& code) {
  if (!languages::plausible_code(code))
    return "error: \"" + code + "\" is no language code (en, de, …, or auto)";
  view_.set_language(code);
  // A take being recorded shows its new language at the next tick.
  if (!recording()) view_.show_outcome(language_text(code), Tone::Success);
  return "ok: language " + code;
}

// Inserts the last stored text again. While a take is recorded or transcribed it is refused, with
// the reason given only to a caller that passed a reply.
void DictationController::paste_last(RemoteReply done) {
  if (closed_) return;
  if (busy()) {
    if (done) done(processing() ? "busy: transcribing" : "busy: listening");
    return;
  }
  // Reading the history and inserting (a child process, a wait for keys) leave the UI thread.
  workers::start([parts = parts_, to_ui = to_ui(), done = std::move(done)] {
    std::optional<std::string> text;
    // Stands if insert_at_cursor throws, so the step below shows the error line and answers with
    // an error.
    std::string outcome = "failed";
    try {
      text = parts.store->last_text();
      if (text) outcome = parts.desktop->insert_at_cursor(*text);
    } catch (const std::exception& e) {
      log(tagged("Dictation", std::string("paste-last failed: ") + e.what()));
    }
    to_ui([text, outcome, done](DictationController& c) {
      if (!text) {
        c.view_.show_outcome(NO_LAST_TEXT, Tone::Muted);
        if (done) done(std::string("error: ") + NO_LAST_TEXT);
        return;
      }
      const long long words = word_count(*text);
      const OutcomeView shown = outcome_view(outcome, words);
      c.view_.show_outcome(shown.status, shown.tone);
      if (shown.notice == OutcomeView::Notice::Clipboard)
        c.parts_.desktop->notify(APP_NAME, clipboard_notice(words));
      if (!done) return;
      if (outcome == "inserted") return done("ok: inserted");
      if (outcome == "clipboard") return done("ok: on clipboard");
      done("error: the text could not be inserted or put on the clipboard");
    });
  });
}

// Drops the audio of a take being recorded. A take already in Processing is not affected.
void DictationController::cancel_record() {
  const BusyReport report(*this);
  if (!recording()) return;
  end_take(TakeEnd::Cancelled);
  log(tagged("Dictation", "take cancelled"));
}

// A key release may come after the take has ended some other way, such as by silence; then there
// is nothing to stop.
void DictationController::hotkey_stop() {
  const BusyReport report(*this);
  if (recording()) end_take(TakeEnd::Released);
}

void DictationController::toggle_record() {
  const BusyReport report(*this);
  switch (phase_) {
    case Phase::Waiting:
    case Phase::Listening:
      end_take(TakeEnd::Released);
      return;
    case Phase::Processing:  // the button is disabled; a queued click may still arrive
      return;
    case Phase::Idle:
      // A take begun by the button has no destination and is not pasted: run_pipeline shows its
      // text and puts it on the clipboard.
      via_hotkey_ = false;
      holding_ = false;
      destination_.reset();
      start_record();
      return;
  }
}

// The look is sent only when recording() has changed, and phase_ must be set before that is asked.
// The button is disabled in Processing alone.
void DictationController::set_phase(Phase phase) {
  phase_ = phase;
  if (record_look_ != recording()) view_.set_record_look(record_look_ = recording());
  view_.set_record_enabled(phase != Phase::Processing);
}

// Opens the microphone and enters Waiting; Listening follows only when the first audio arrives. If
// the microphone does not open, the phase stays Idle.
void DictationController::start_record() {
  if (closed_) return;
  // Each attempt gets a new number, so a callback of an earlier take can be told apart.
  const int take = ++take_;
  auto first_audio = [to_ui = to_ui(), take] {
    to_ui([take](DictationController& c) { c.audio_arrived(take); });
  };
  if (const Status started = parts_.recorder->start(std::move(first_audio)); !started) {
    view_.set_status("Could not open microphone. Check permissions.", Tone::Error);
    cue(cues::Cue::Error);
    return;
  }
  // Cancelled only once the start has succeeded; after a failed start the earlier take's delayed
  // release still goes ahead.
  if (linger_job_) scheduler_->cancel(*std::exchange(linger_job_, std::nullopt));
  // The writer may be in another window: a notification says it, once per absence.
  if (const std::string notice = parts_.recorder->device_notice(); !notice.empty())
    parts_.desktop->notify(APP_NAME, notice);
  set_phase(Phase::Waiting);
  view_.set_copy_enabled(false);
  view_.set_text("");
  // The bars and "Listening" promise that the writer is heard: they wait for the audio.
  wait_job_ = scheduler_->after(AUDIO_WAIT_MS, [this] {
    // Reached only if no audio came within AUDIO_WAIT_MS. The phase stays Waiting, so later audio
    // still starts the listening.
    wait_job_.reset();
    view_.set_status(WAITING_TEXT, Tone::Muted);
  });
}

// Ignores audio news that comes too late: if take 3 reports after take 4 has begun, 3 differs from
// take_; if the take has ended, the phase is no longer Waiting.
void DictationController::audio_arrived(int take) {
  if (take != take_ || phase_ != Phase::Waiting) return;
  // Without this the waiting text could later overwrite the "Listening" line.
  cancel_timer();
  set_phase(Phase::Listening);
  cue(cues::Cue::Start);
  view_.show_bars();
  tick_timer();
  if (preview_ && preview_place(settings_()) != PreviewPlace::Off) preview_->start(settings_());
  start_pieces();
}

// Starts the follower for either of two separate jobs: transcribing pieces during the take, or
// stopping it after silence. With a speech server and a silence limit of 3 s, pieces is false but
// stop_after_s is 3, so the follower runs for the silence alone.
void DictationController::start_pieces() {
  const config::View settings(settings_());
  FollowRules follow;
  // A speech server transcribes the whole take; pieces are this computer's work.
  follow.pieces = settings.finish_while_speaking() && settings.transcription_backend() != "server";
  // Holding the key is the writer's own stop; a toggle tap or the button may end in silence.
  if (!holding_) follow.stop_after_s = settings.auto_stop_silence_s();
  // With neither job to do, pieces_ stays null, and end_take then hands no pieces on.
  if (!parts_.pieces || (!follow.pieces && follow.stop_after_s <= 0)) return;
  // Posted: the take ends outside the follower's own step.
  follow.on_silence = [to_ui = to_ui(), take = take_, seconds = follow.stop_after_s] {
    to_ui([take, seconds](DictationController& c) {
      // The writer may have released the key, or begun another take, between the silence and this
      // step.
      if (take != c.take_ || !c.recording()) return;
      const BusyReport report(c);
      char line[96];
      std::snprintf(line, sizeof line, "%.1f s of silence after speech: the take stops", seconds);
      log(tagged("Dictation", line));
      c.end_take(TakeEnd::Released);
    });
  };
  std::optional<std::string> vocabulary;
  // An empty bias prompt is passed as none, not as an empty string.
  if (std::string bias = parts_.text->bias_prompt(); !bias.empty()) vocabulary = std::move(bias);
  pieces_ = std::make_unique<PieceTake>(
      parts_.pieces, *scheduler_, settings_(), std::move(vocabulary),
      [this](bool running, std::optional<std::size_t> cut) {
        // Passes on to the preview when a piece is being transcribed and where the take was cut;
        // there may be no preview at all.
        if (preview_) preview_->hold(running, cut);
      },
      std::move(follow));
}

// The release always wins: the pass in flight is aborted before anything else happens, and
// the preview's words leave the text box, where only the final text will appear.
void DictationController::end_preview() {
  if (!preview_) return;
  preview_->stop();
  // The view is told only if this take showed preview words, and the flag is cleared for the next
  // take.
  if (std::exchange(preview_shown_, false)) view_.end_preview();
}

// Queues itself again every TIMER_MS until cancel_timer runs. The settings are read anew at each
// tick, which is how a language changed during the take shows up.
void DictationController::tick_timer() {
  view_.set_status(
      listening_text(parts_.recorder->duration(), destination_, languages::status_tag(settings_())),
      Tone::Record);
  timer_job_ = scheduler_->after(TIMER_MS, [this] { tick_timer(); });
}

// The recorder is hushed before the start cue sounds, because the microphone is already recording
// by then.
void DictationController::cue(cues::Cue which) {
  if (!config::View(settings_()).sound_cues()) return;
  if (which == cues::Cue::Start) parts_.recorder->hush(cues::START_HUSH_SECONDS);
  parts_.desktop->cue(which);
}

// Clears the ids as well as cancelling, so it may be called when nothing is queued.
void DictationController::cancel_timer() {
  if (timer_job_) scheduler_->cancel(*timer_job_);
  if (wait_job_) scheduler_->cancel(*wait_job_);
  timer_job_.reset();
  wait_job_.reset();
}

// Closed a little later unless another take has begun (or it is kept ready).
void DictationController::linger() {
  // A newer request replaces the older one, so the delay counts from the latest take's end.
  if (linger_job_) scheduler_->cancel(*linger_job_);
  linger_job_ = scheduler_->after(LINGER_MS, [this] {
    linger_job_.reset();
    if (!recording()) parts_.recorder->release();
  });
}

// Every take ends here, following end_rule. During a recording it stops or discards the audio,
// stores it and, for a released take, goes on to Processing. Without a recording, as after a
// transcription, it only returns to Idle and hides the bars. It does not report the busy state;
// that is left to the caller's BusyReport.
void DictationController::end_take(TakeEnd why, std::function<void()> bars_gone) {
  if (closed_) return;
  const EndRule rule = end_rule(why);
  std::optional<std::int64_t> id;
  std::string trouble;
  double duration = 0;
  StoppedTake take;
  std::optional<PieceHandoff> pieces;
  if (recording()) {
    end_preview();
    // Stored takes go on with what their pieces did; the others' passes are aborted.
    if (pieces_ && rule.audio == EndRule::Audio::Store && rule.transcribe) pieces = pieces_->release();
    // By now a released handoff carries the finished pieces on its own; otherwise this ends the
    // follower and its work.
    pieces_.reset();
    cancel_timer();
    // Read before the recorder is stopped, since store_take decides by it whether the take is long
    // enough.
    duration = parts_.recorder->duration();
    if (rule.audio == EndRule::Audio::Discard) {
      parts_.recorder->discard();
    } else {
      take = parts_.recorder->stop();
      id = store_take(take, duration, trouble);
    }
    // Without a stored record there is nothing to transcribe, so the pieces' work is given up.
    if (pieces && !id) pieces->abandon();
    if (rule.microphone == EndRule::Microphone::Linger) linger();
    // After the stop: the take is written and never hears it.
    if (why == TakeEnd::Released) cue(cues::Cue::Stop);
  }
  // Outside the recording branch on purpose: closing must also release a microphone left open by
  // an earlier take.
  if (rule.microphone == EndRule::Microphone::Release) {
    if (linger_job_) scheduler_->cancel(*std::exchange(linger_job_, std::nullopt));
    parts_.recorder->release();
  }

  if (id && rule.transcribe) {
    set_phase(Phase::Processing);
    view_.set_bars_processing(true);
    view_.set_status("Transcribing…", Tone::Muted);
    // Copies what the transcription needs, so settings or a destination changed meanwhile do not
    // affect this take.
    Snapshot snapshot;
    snapshot.id = *id;
    snapshot.wav = take.wav;
    snapshot.settings = settings_();
    snapshot.destination = destination_;
    snapshot.via_hotkey = via_hotkey_;
    snapshot.duration = duration;
    snapshot.pieces = std::move(pieces);
    transcribe(std::move(snapshot));
    return;
  }
  set_phase(Phase::Idle);
  destination_.reset();
  via_hotkey_ = false;
  if (why == TakeEnd::Closed) return;  // the window is going: nothing more to draw
  view_.set_bars_processing(false);
  // An empty std::function throws when called, so a function that does nothing takes its place.
  view_.hide_bars(bars_gone ? std::move(bars_gone) : [] {});
  // After Failed, NoSpeech or Finished the status is left alone here, as the calling method writes
  // its own afterwards.
  if (!trouble.empty()) {
    view_.set_status(trouble, Tone::Error);
  } else if (why == TakeEnd::Released || why == TakeEnd::Cancelled) {
    view_.show_idle();  // cancelled, too short or without audio: nothing is kept
  }
}

// Returns the new record's id, or none. None with an empty trouble means the take was too short or
// silent of audio and is dropped quietly; otherwise trouble holds the text to show.
std::optional<std::int64_t> DictationController::store_take(const StoppedTake& take, double duration,
                                                            std::string& trouble) {
  if (duration < MIN_SECONDS || take.kind == StoppedTake::Kind::NoAudio) return std::nullopt;
  if (take.kind == StoppedTake::Kind::Failed) {
    trouble = keeper_->keep_unwritten(take.error);
    return std::nullopt;
  }
  try {
    return parts_.store->save_recording(take.wav, destination_, duration);
  } catch (const std::exception& e) {
    // The audio file exists but has no record, so the keeper is given it together with the reason.
    trouble = keeper_->keep_unstored(take.wav, e.what());
    return std::nullopt;
  }
}

// Transcribes a stored recording again. False means it was refused and the progress callbacks will
// not be called. It goes straight to Processing, since there is nothing to record.
bool DictationController::retry(std::int64_t id, const fs::path& wav, double duration_s,
                                RetryProgress progress) {
  if (busy() || closed_) return false;
  const BusyReport report(*this);
  set_phase(Phase::Processing);
  retry_ = std::move(progress);
  destination_.reset();
  via_hotkey_ = false;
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
  // Sends a local retry through replay_take, and keeps run_pipeline from overwriting a stored
  // transcript with a blank one.
  snapshot.retry = true;
  transcribe(std::move(snapshot));
  return true;
}

// Chooses one of three ways. A local take whose pieces are worth using is completed by
// finish_take, a local retry goes through replay_take, and everything else is transcribed whole,
// including any take for a speech server.
void DictationController::transcribe(Snapshot snapshot) {
  std::optional<std::string> prompt;
  if (std::string bias = parts_.text->bias_prompt(); !bias.empty()) prompt = std::move(bias);

  const bool local = config::View(snapshot.settings).transcription_backend() != "server";
  const bool in_pieces = snapshot.pieces && snapshot.pieces->worth_it();
  if (!parts_.pieces || !local || (!in_pieces && !snapshot.retry)) {
    if (snapshot.pieces) snapshot.pieces->abandon();  // e.g. a speech server chosen meanwhile
    transcribe_whole(parts_, to_ui(), snapshot, std::move(prompt));
    return;
  }
  // The worker holds the parts and a weak way back: it may outlive the window.
  PieceFinish done;
  done.on_raw = [parts = parts_, to_ui = to_ui(), snapshot](const std::string& raw) {
    run_pipeline(parts, to_ui, snapshot, raw);
  };
  done.on_error = [to_ui = to_ui()](const std::string& error) {
    to_ui([error](DictationController& c) { c.transcription_failed(error); });
  };
  done.on_no_speech = [to_ui = to_ui()] { to_ui([](DictationController& c) { c.no_speech(); }); };
  // Gives the piecewise ways a whole-take transcription to fall back on, with the same snapshot
  // and prompt.
  done.whole_take = [parts = parts_, to_ui = to_ui(), snapshot, prompt] {
    transcribe_whole(parts, to_ui, snapshot, prompt);
  };
  // Stores the cuts with the record by its id; this needs only the store, not the controller.
  done.keep_cuts = [store = parts_.store, id = snapshot.id](const std::vector<Cut>& cuts) {
    store->keep_cuts(id, cuts);
  };
  if (in_pieces)
    finish_take(parts_.pieces, *snapshot.pieces, snapshot.wav, snapshot.settings, std::move(prompt),
                std::move(done));
  else
    replay_take(parts_.pieces, snapshot.wav, snapshot.settings, std::move(prompt), std::move(done));
}

// Takes all it needs as arguments, because the fallback in transcribe may call it from a worker
// with only copies at hand.
void DictationController::transcribe_whole(const Parts& parts, const ToUi& to_ui, const Snapshot& snapshot,
                                           std::optional<std::string> prompt) {
  // The worker holds the parts and a weak way back: it may outlive the window.
  parts.speech->transcribe_async(
      snapshot.wav, snapshot.settings,
      [parts, to_ui, snapshot](const std::string& raw) { run_pipeline(parts, to_ui, snapshot, raw); },
      [to_ui](const std::string& error) {
        to_ui([error](DictationController& c) { c.transcription_failed(error); });
      },
      std::move(prompt), [to_ui] { to_ui([](DictationController& c) { c.no_speech(); }); });
}

void DictationController::stage(const std::string& text) {
  view_.set_status(text, Tone::Muted);
  if (retry_ && retry_->stage) retry_->stage(text);
}

// retry_ is emptied before the callback runs, so done is called at most once and may itself begin
// another retry. For an ordinary take this does nothing.
void DictationController::retry_done(const std::optional<std::string>& error) {
  if (auto retry = std::exchange(retry_, std::nullopt); retry && retry->done) retry->done(error);
}

// Returns to Idle first, then writes the error, and informs a waiting retry last. The speech note
// is cleared so that it does not appear on a later take.
void DictationController::transcription_failed(const std::string& error) {
  const BusyReport report(*this);
  speech_note_.clear();
  end_take(TakeEnd::Failed);
  // A take recorded while the model was loading, whose load then failed.
  const bool no_model = model_failure_ && error == NO_MODEL_ERROR;
  cue(cues::Cue::Error);
  view_.set_status(no_model ? no_model_text(*model_failure_) + "; the recording is kept in History"
                            : "Transcription failed: " + error + " — audio saved in History",
                   Tone::Error);
  retry_done("Transcription failed: " + error);
}

// Nothing was transcribed: the record stays "recorded" with its audio, nothing is pasted.
void DictationController::no_speech() {
  const BusyReport report(*this);
  end_take(TakeEnd::NoSpeech);
  view_.show_outcome(NO_SPEECH_TEXT, Tone::Muted);
  retry_done(NO_SPEECH_TEXT);
}

// Turns the transcript into delivered text away from the UI thread. The raw words are saved before
// cleaning, so a later failure leaves them in the record; the cleaned text is saved after
// insertion, because the outcome is stored with it. Each way out posts one finish, without which
// the controller would stay in Processing.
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
    // Stands when cleaning leaves no text; otherwise via_hotkey decides between pasting and
    // showing.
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
    // The writer cleared the record while it was in work. This ends as "cleared" with no text, so
    // it is handled apart from real failures.
    log(std::string("[Pipeline] failed: ") + e.what());
    finish("", "cleared");
  } catch (const std::exception& e) {
    log(std::string("[Pipeline] failed: ") + e.what());
    // Hands over the uncleaned words, so the text box still shows what was said.
    finish(raw, "failed");
  } catch (...) {
    log("[Pipeline] failed: unknown error");
    finish(raw, "failed");
  }
}

// Brings the result back to the view. end_take runs first to leave Processing and start hiding the
// bars; the status, cue and notification follow.
void DictationController::finish(const std::string& text, const std::string& outcome, double duration) {
  const BusyReport report(*this);
  // The text appears only once the bars have gone, unless a new take began meanwhile: its
  // box was just emptied.
  end_take(TakeEnd::Finished, [self = back_.weak(), text, take = take_] {
    // The bars may finish hiding after the controller is gone, so it is reached through a weak
    // handle.
    const auto alive = self.lock();
    if (alive && (*alive)->take_ == take) (*alive)->view_.set_text(text);
  });
  view_.set_copy_enabled(!text.empty());
  const long long words = word_count(text);
  OutcomeView shown = outcome_view(outcome, words);
  if (!speech_note_.empty()) {
    // Appends the note once and empties it. The tone becomes a warning even for a successful
    // insertion.
    shown.status += " · " + std::exchange(speech_note_, {});
    shown.tone = Tone::Warn;
  }
  view_.show_outcome(shown.status, shown.tone);
  if (outcome == "inserted" || outcome == "clipboard" || outcome == "shown") cue(cues::Cue::Done);
  if (outcome == "failed") cue(cues::Cue::Error);
  if (shown.notice == OutcomeView::Notice::Toast) parts_.desktop->capture_toast(words, duration);
  if (shown.notice == OutcomeView::Notice::Clipboard)
    parts_.desktop->notify(APP_NAME, clipboard_notice(words));
  // Only "shown" counts as success for a retry; any other outcome passes its status line on as the
  // error.
  retry_done(outcome == "shown" ? std::nullopt : std::optional<std::string>(shown.status));
}

}  // namespace quillory::dictation
