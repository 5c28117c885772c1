#pragma once
// The dictation controller: a hotkey press or a record-button click becomes text at the
// writer's cursor (or in the window and on the clipboard), with the dictation kept in the
// history whatever fails. It decides; the window renders (View) and the parts it drives sit
// behind narrow ports, so every path runs in tests without Qt, threads or a desktop.
//
// Threads: every member function runs on the UI thread. The hotkey listener's callbacks and
// the worker steps run elsewhere and reach the controller only through the scheduler's
// poster and a weak handle on the controller, so a late one finds nothing once it is gone.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/desktop/cues.h"
#include "core/dictation/pieces.h"
#include "core/frame/app_info.h"
#include "core/frame/config.h"
#include "core/frame/remote_control.h"
#include "core/frame/result.h"
#include "core/frame/scheduler.h"

namespace quillory::dictation {

struct PreviewText;
class PreviewSpeech;
class LivePreview;
class TakeKeeper;
class HotkeyBinding;

using quillory::Scheduler;
using quillory::Tone;

inline constexpr double MIN_SECONDS = 0.4;
inline constexpr int TIMER_MS = 200;
inline constexpr int OUTCOME_MS = 4000;
// How often takes held in memory (no room on any disk) try to reach the disk again.
inline constexpr int HELD_RETRY_MS = 30000;
// A take's first audio can come a second late from a sound server that has just started;
// words spoken before it are lost, so nothing says "Listening" until it comes. A wait
// longer than this is shown.
inline constexpr int AUDIO_WAIT_MS = 150;
inline constexpr const char* WAITING_TEXT = "Waiting for the microphone…";
// A take the voice-activity check found no speech in: kept in the history as "recorded"
// (it can be retried), nothing transcribed or pasted.
inline constexpr const char* NO_SPEECH_TEXT = "No speech heard";
// "No model — {why}", when a start finds that the last load failed.
std::string no_model_text(const std::string& why);
// How long the microphone stays open after a take (when not kept ready), so that a quick
// next take starts at once.
inline constexpr int LINGER_MS = 10000;

// The "clipboard" outcome's notification on `platform`, {words} filled in.

// ---- What the controller drives ------------------------------------------------------

// How a take ended: its WAV, no audio at all, or audio the recorder could not write.
struct StoppedTake {
  enum class Kind { Written, NoAudio, Failed };
  Kind kind = Kind::NoAudio;
  std::filesystem::path wav;  // Written
  std::string error;          // Failed
};

class Recorder {
 public:
  virtual ~Recorder() = default;
  // `on_first_audio` runs once, on any thread, when the take's first audio arrives.
  virtual Status start(std::function<void()> on_first_audio) = 0;
  virtual StoppedTake stop() = 0;
  // Ends the take without writing it anywhere; the microphone is left as `stop` leaves it.
  virtual void discard() = 0;
  // After a Failed stop, before the next start: the take's samples written where the
  // history imports them (the path), or held in memory (nullopt) until `write_held` finds room.
  virtual std::optional<std::filesystem::path> keep_failed_take() = 0;
  // Writes the takes held in memory where there is room now; true when none is left.
  virtual bool write_held() = 0;
  virtual double duration() const = 0;
  virtual bool recording() const = 0;
  // Keeps the microphone open between takes, each take starting with the moment before its
  // start; off, it opens at each start. False when it could not open (it then opens at each
  // start as before).
  virtual bool keep_ready(bool on) = 0;
  // The microphone stays open after a take until this, unless kept ready.
  virtual void release() = 0;
  // The input device by name ("" the default), from the next opening on.
  virtual void use_microphone(const std::string& /*name*/) {}
  // The next `seconds` of the take from now are kept silent (a cue is sounding).
  virtual void hush(double /*seconds*/) {}
  // After a start: that the device asked for was missing and the default took over, once
  // per absence; "" otherwise.
  virtual std::string device_notice() { return ""; }
};

// The history store. Calls may throw (database errors); any thread.
class Store {
 public:
  virtual ~Store() = default;
  virtual std::int64_t save_recording(const std::filesystem::path& wav, const std::optional<std::string>& app,
                                      double duration_s) = 0;
  virtual void save_raw(std::int64_t id, const std::string& raw) = 0;
  virtual void save_cleaned(std::int64_t id, const std::string& text, const std::string& mode,
                            const std::string& intensity, const std::string& outcome) = 0;
  virtual void prune(int keep) = 0;
  // The newest dictation's final text, none when it has none (not finished, or failed).
  virtual std::optional<std::string> last_text() { return std::nullopt; }
  // When save_recording failed: moves the take where the next one cannot overwrite it and
  // the history imports it once it works again. The place the audio is now kept.
  virtual Result<std::filesystem::path> keep_recording(const std::filesystem::path& wav) = 0;
  // The cut points of a take made in pieces, kept with record `id` so a retry replays them.
  virtual void keep_cuts(std::int64_t /*id*/, const std::vector<Cut>& /*cuts*/) {}
};

// What Speech gives on_error when no model is loaded.
inline constexpr const char* NO_MODEL_ERROR = "Model not loaded yet";

class Speech {
 public:
  using TextDone = std::function<void(const std::string& raw)>;
  using ErrorFn = std::function<void(const std::string& message)>;
  using NoSpeechFn = std::function<void()>;
  virtual ~Speech() = default;
  // Returns at once; a worker calls exactly one of the callbacks. It listens first: a take
  // without speech gets `on_no_speech` and is not transcribed.
  virtual void transcribe_async(const std::filesystem::path& wav, const config::Settings& settings,
                                TextDone on_raw, ErrorFn on_error, std::optional<std::string> prompt,
                                NoSpeechFn on_no_speech) = 0;
  // What the writer should know about how a text was made (a speech server failed and this
  // computer transcribed), from the worker, before that take's `on_raw`.
  virtual void on_note(std::function<void(const std::string& note)> /*note*/) {}
};

// The text pipeline. Worker thread; may throw.
class Text {
 public:
  virtual ~Text() = default;
  // The final text, stripped.
  virtual std::string process(const std::string& raw, const config::Settings& settings) = 0;
  // The recogniser's initial prompt from the dictionary, or empty. UI thread.
  virtual std::string bias_prompt() = 0;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  virtual std::optional<std::string> frontmost_app() = 0;             // listener thread, up to 3 s
  virtual std::string insert_at_cursor(const std::string& text) = 0;  // "inserted", "clipboard", "failed"
  virtual void set_clipboard(const std::string& text) = 0;
  virtual void notify(const std::string& title, const std::string& message) = 0;
  virtual void capture_toast(long long words, double duration_s) = 0;
  // Plays a sound cue without waiting for it.
  virtual void cue(cues::Cue /*cue*/) {}
};

class Hotkey {
 public:
  using Callback = std::function<void()>;
  virtual ~Hotkey() = default;
  // Stops any running listener first; true when the new one runs.
  virtual bool start(const std::string& hotkey, const std::string& mode, Callback on_activate,
                     Callback on_deactivate) = 0;
  virtual void stop() = 0;
  virtual bool accessibility_trusted() = 0;
  // What the listener wants the writer to read, from its thread (see KeyboardListener).
  virtual void on_notice(std::function<void(const std::string& text)> /*notice*/) {}
};

// ---- What the controller shows ------------------------------------------------------

class View {
 public:
  virtual ~View() = default;
  // A status that stays until the next one.
  virtual void set_status(const std::string& text, Tone tone) = 0;
  // An outcome's status; the idle text follows OUTCOME_MS later unless another status was
  // written meanwhile.
  virtual void show_outcome(const std::string& text, Tone tone) = 0;
  // The window's idle text (which the window decides).
  virtual void show_idle() = 0;
  virtual void set_record_look(bool recording) = 0;
  virtual void set_record_enabled(bool enabled) = 0;
  virtual void set_copy_enabled(bool enabled) = 0;
  virtual void set_text(const std::string& text) = 0;
  // Voice bars centred over the text box, pulse off, fading in.
  virtual void show_bars() = 0;
  virtual void set_bars_processing(bool on) = 0;
  // Fades the bars out, removes them, then calls `gone` (once).
  virtual void hide_bars(std::function<void()> gone) = 0;
  virtual void offer_accessibility_help() = 0;
  // While a take records with a live preview: its words in the text box (stable ones in the
  // text colour, tentative ones muted), and with `overlay` also in the overlay above every
  // window. The bars keep moving.
  virtual void show_preview(const PreviewText& /*text*/, bool /*overlay*/) {}
  // The take ended: the preview leaves the text box and the overlay.
  virtual void end_preview() {}
  // The writer chose another active language: the window keeps it as `language` and saves.
  virtual void set_language(const std::string& /*code*/) {}
};

struct Parts {
  std::shared_ptr<Recorder> recorder;
  std::shared_ptr<Store> store;
  std::shared_ptr<Speech> speech;
  std::shared_ptr<Text> text;
  std::shared_ptr<Desktop> desktop;
  std::shared_ptr<Hotkey> hotkey;
  // None: no live preview, whatever `live_preview` says.
  std::shared_ptr<PreviewSpeech> preview;
  // None: every take is transcribed after its release, whatever `finish_while_speaking` says.
  std::shared_ptr<PieceSpeech> pieces;
  // The hotkeys beside the dictation's own: `language_hotkey` and `paste_last_hotkey` (none:
  // not offered).
  std::shared_ptr<Hotkey> language_hotkey;
  std::shared_ptr<Hotkey> paste_last_hotkey;
};

// ---- Plain functions with the written texts -------------------------------------------

// "Listening · 01:05", or "Listening → Notes · 01:05"; whole seconds, minutes may pass 99;
// with a language tag, " · DE" after it.
std::string listening_text(double seconds, const std::optional<std::string>& app,
                           const std::string& tag = "");
// "Language · DE" when the active language changes.
std::string language_text(const std::string& code);
inline constexpr const char* NO_LAST_TEXT = "No finished dictation to insert yet";
// Runs of non-white-space characters.
long long word_count(const std::string& text);

struct OutcomeView {
  std::string status;
  Tone tone;
  enum class Notice { None, Toast, Clipboard } notice;
};
inline constexpr const char* CLEARED_TEXT = "This dictation was cleared";
// The status line (and notification) for "inserted", "clipboard", "shown", "empty", "failed",
// and "cleared" (the record went while its dictation ran; nothing is kept);
// the "clipboard" texts in the platform's words.
OutcomeView outcome_view(const std::string& outcome, long long words, Platform platform = THIS_PLATFORM);
std::string clipboard_notice(long long words, Platform platform = THIS_PLATFORM);

// A retry's progress, reported on the UI thread: `stage` with "Transcribing…", then with
// "Cleaning draft…" once there is a transcript; then `done` once, with none when the text
// was stored and shown, or what went wrong (the record is then as the failure left it).
struct RetryProgress {
  std::function<void(const std::string& stage)> stage;
  std::function<void(const std::optional<std::string>& error)> done;
};

// ---- The phase and the end of a take -----------------------------------------------------

// Where the controller is; the record button, the busy state and what each event does follow
// from it.
enum class Phase {
  Idle,        // nothing runs: a take or a retry may start
  Waiting,     // recording; the microphone's first audio has not come yet
  Listening,   // recording, audio arriving
  Processing,  // the take is stored (or a retry runs): transcription and the text pipeline
};
inline bool is_recording(Phase phase) { return phase == Phase::Waiting || phase == Phase::Listening; }

// Every way a take leaves the microphone or ends.
enum class TakeEnd {
  Released,   // the hotkey's release, a toggle tap, the record button, `dictate stop`
  Cancelled,  // `dictate cancel`
  Closed,     // the main window closes or the application quits
  Failed,     // the transcription failed
  NoSpeech,   // the voice-activity check heard nobody
  Finished,   // the text pipeline ended (any outcome)
};

// What a take's end does to the microphone and to the take's audio: the one table every
// end goes through.
struct EndRule {
  enum class Microphone {
    Linger,   // closes LINGER_MS later unless another take has begun (or it is kept ready)
    Release,  // closes now (unless kept ready)
    AsItIs,   // the take had left it already
  } microphone;
  enum class Audio {
    Store,    // stored in the history first; kept in recovered/ when that fails
    Discard,  // never written anywhere
    Stored,   // already in the history, where it stays
  } audio;
  bool transcribe;  // the stored take goes on to Processing
};
EndRule end_rule(TakeEnd why);

// ---- The controller -------------------------------------------------------------------

class DictationController {
 public:
  // `settings` reads the window's live settings map (UI thread).
  DictationController(Parts parts, View& view, std::shared_ptr<Scheduler> scheduler,
                      std::function<const config::Settings&()> settings);
  // close(); every timer it started is cancelled.
  ~DictationController();
  DictationController(const DictationController&) = delete;
  DictationController& operator=(const DictationController&) = delete;

  // Arms or disarms the hotkey from a settings map.
  // False when it could not be armed as asked; the status line then says why.
  bool apply_hotkey(const config::Settings& settings);
  // The live preview turned off by `live_preview`: what its passes kept between takes goes.
  void apply_preview(const config::Settings& settings);
  // The transcriber is about to load another model: the preview lets go of the state it made
  // on the old engine, so that the engine can go.
  void model_changing();
  // Keeps the microphone ready or not, from `keep_microphone_ready`, and uses `microphone`.
  void apply_microphone(const config::Settings& settings);
  // The armed listener's latest notice for the writer, "" when it has none; the window's
  // idle text shows it instead of the combination, which may not work as written.
  const std::string& hotkey_notice() const;

  // The remote-control server's way in: start and stop act as a hold press and release,
  // toggle as a tap in toggle mode, cancel drops the take being recorded; `reply` then gets
  // the answer line on the UI thread. Safe on any thread, also once the controller is gone
  // (no reply then). A start names the application in front on the calling thread first.
  using RemoteReply = std::function<void(const std::string& answer)>;
  std::function<void(remote_control::Command, RemoteReply)> remote_port() const;
  // What the controller does now, for the remote-control answers.
  remote_control::Activity activity() const;
  // Why no model can transcribe while no load is under way (the last load failed), or none.
  // A hotkey or remote start then says so instead of recording, and a take that failed for
  // want of a model says why.
  void set_model_failure(std::optional<std::string> why) { model_failure_ = std::move(why); }

  // The main window closes or the application quits (a window close, logout, SIGTERM): a
  // take being recorded is stored first (kept in recovered/ when the history cannot take it
  // in the UI thread's short wait), the microphone is released and the hotkey stopped. A
  // dictation being processed goes on; nothing reaches the view afterwards. Idempotent.
  void close();

  // UI thread.
  void hotkey_start(const std::optional<std::string>& destination, bool toggle);
  void hotkey_stop();
  // Ends the recording without storing or transcribing it; nothing while none runs.
  void cancel_record();
  // The active language: the next of `languages` (the language hotkey), or `code` ("auto" or
  // a code). The view stores it; a take being recorded keeps the language it began with
  // only until its release, which reads the settings then. The answer for remote control:
  // "ok: language de", or "error: …" when `code` is no language code.
  std::string next_language();
  std::string choose_language(const std::string& code);
  // Inserts the newest finished dictation's text at the cursor again, as a hotkey dictation's
  // text is (reading the history and inserting run on a worker). `done` gets the answer line
  // on the UI thread: "ok: inserted", "ok: on clipboard", "error: …".
  void paste_last(RemoteReply done = {});
  void toggle_record();  // the record button

  // Runs the stored audio `wav` of record `id` through transcription and the text pipeline
  // as a record-button dictation does (text shown and on the clipboard, outcome "shown"),
  // storing the texts on that same record. A blank transcript leaves the record as it was.
  // False, and nothing done, while busy().
  bool retry(std::int64_t id, const std::filesystem::path& wav, double duration_s, RetryProgress progress);

  Phase phase() const { return phase_; }
  bool recording() const { return is_recording(phase_); }
  bool processing() const { return phase_ == Phase::Processing; }
  // Recording or processing: no other dictation or retry may start.
  bool busy() const { return phase_ != Phase::Idle; }
  // The take's live preview, while one runs (tests and the benchmark read its figures).
  const LivePreview* preview() const { return preview_.get(); }
  // The take's pieces, while one records in pieces (tests and the benchmark read its figures).
  const PieceTake* pieces() const { return pieces_.get(); }
  // Called on the UI thread each time busy() changes.
  void on_busy_changed(std::function<void(bool busy)> listener) { busy_listener_ = std::move(listener); }

 private:
  struct Snapshot {
    std::int64_t id = 0;
    std::filesystem::path wav;
    config::Settings settings;
    std::optional<std::string> destination;
    bool via_hotkey = false;
    double duration = 0;
    bool retry = false;
    std::optional<PieceHandoff> pieces;  // the take was followed in pieces while it recorded
  };
  // Reports a change of busy() when the UI-thread step that holds it ends.
  class BusyReport;
  // Runs a step on the controller on the UI thread, from any thread; dropped once the
  // controller is gone or closed. What workers and listener callbacks hold instead of `this`.
  using ToUi = PostBack<DictationController>::ToOwner;
  ToUi to_ui() const;

  void start_record();
  void audio_arrived(int take);
  void end_preview();
  void tick_timer();
  void cancel_timer();
  // With `sound_cues` on: the cue, and for the start cue the take kept silent meanwhile.
  void cue(cues::Cue cue);
  // The one way a take ends: the microphone and the audio as end_rule(why) says, then the
  // phase and the view's common end (bars away, record button, destination cleared). The
  // caller writes its own status afterwards; `bars_gone` runs once the bars have faded.
  void end_take(TakeEnd why, std::function<void()> bars_gone = {});
  // A stopped take into the history: its id, or none with `trouble` saying what was kept
  // where (empty when the take was too short or had no audio, so nothing was kept).
  std::optional<std::int64_t> store_take(const StoppedTake& take, double duration, std::string& trouble);
  void linger();
  void set_phase(Phase phase);
  void transcribe(Snapshot snapshot);
  void stage(const std::string& text);
  void transcription_failed(const std::string& error);
  void no_speech();
  void finish(const std::string& text, const std::string& outcome, double duration);
  void retry_done(const std::optional<std::string>& error);

  // Any thread: the usual single pass over the whole take.
  static void transcribe_whole(const Parts& parts, const ToUi& to_ui, const Snapshot& snapshot,
                               std::optional<std::string> prompt);
  // The take's pieces while it records, when `finish_while_speaking` is on.
  void start_pieces();
  // Worker thread: everything after the raw transcript.
  static void run_pipeline(const Parts& parts, const ToUi& to_ui, const Snapshot& snapshot,
                           const std::string& raw);

  Parts parts_;
  View& view_;
  std::shared_ptr<Scheduler> scheduler_;
  PostBack<DictationController> back_;
  std::function<const config::Settings&()> settings_;
  std::unique_ptr<TakeKeeper> keeper_;  // its timer goes before the scheduler
  std::unique_ptr<HotkeyBinding> hotkey_;

  Phase phase_ = Phase::Idle;
  bool closed_ = false;  // close() ran: posts and timers find nothing to do
  std::optional<std::string> destination_;
  bool via_hotkey_ = false;
  bool holding_ = false;  // the take lasts while the hotkey is held
  bool record_look_ = false;
  std::optional<Scheduler::Job> timer_job_;
  std::optional<Scheduler::Job> wait_job_;    // "Waiting for the microphone…" pending
  std::optional<Scheduler::Job> linger_job_;  // the microphone's release after a take
  int take_ = 0;  // counts starts, so a late first-audio post of an earlier take is dropped
  std::optional<RetryProgress> retry_;  // the retry being processed
  std::function<void(bool)> busy_listener_;
  bool reported_busy_ = false;
  std::optional<std::string> model_failure_;
  std::string speech_note_;  // the running dictation's, shown with its outcome
  // After the scheduler, whose timers it cancels as it goes.
  std::unique_ptr<LivePreview> preview_;
  bool preview_shown_ = false;
  std::unique_ptr<PieceTake> pieces_;  // the take being recorded's, when it goes in pieces
};

}  // namespace quillory::dictation
