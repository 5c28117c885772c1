/*
 * Drives a DictationController from key press to stored text with fakes in place of microphone,
 * speech engine, text cleaner, store, desktop and hotkey. A test presses through the callbacks the
 * controller left in the fake hotkey, answers as the engine through those left in the fake speech,
 * and reads the result from the store's calls, the desktop's events and the view's fields. Work
 * for the UI thread waits in a ManualScheduler until run_posted, and its timers move with advance,
 * so most tests need no real waiting. A fake swapped for another takes effect at the next make(),
 * since the controller keeps the pointers it was built with. The last groups add real worker
 * threads for the live preview, retries of stored takes, and the real history store.
 */
#include "core/dictation/dictation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/dictation/live_preview.h"
#include "core/dictation/parts.h"
#include "core/frame/paths.h"
#include "core/frame/workers.h"
#include "core/history/history.h"
#include "core/windows/main_window_model.h"
#include "history/history_fixtures.h"
#include "support/dictation_fakes.h"
#include "support/manual_scheduler.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace quillory::dictation {
namespace {

using namespace quillory::testing::fakes;

// Draws into plain fields; the status line is the window's real one, so its resets behave
// as the window's do.
struct FakeView : View {
  // The status line reports back through a lambda that writes to this view's statuses, so the view
  // must stay where it was built for as long as the line lives.
  explicit FakeView(Scheduler& ui)
      : line([this](const std::string& t, Tone tone) { statuses.emplace_back(t, tone); }, ui,
             [] {
               // The idle text. A test that expects "Ready" is checking that the line went back to
               // idle, by a reset or by show_idle.
               return windows::StatusLine::Shown{"Ready", Tone::Muted};
             }) {}
  // The full list of texts drawn, not just the last one, so a test can also prove that a text
  // never appeared in between or that nothing was drawn at all.
  std::vector<std::pair<std::string, Tone>> statuses;
  bool record_look = false, record_enabled = true, copy_enabled = true, bars = false, pulsing = false;
  std::string text;
  std::vector<std::function<void()>> fading;  // bars fading out, callbacks pending
  int banners = 0;
  // A text set here has no time limit and stays until something replaces it; show_outcome's text
  // gives way to the idle text after OUTCOME_MS. Tests for errors that must stay depend on this
  // difference.
  void set_status(const std::string& t, Tone tone) override { line.show(t, tone); }
  void show_outcome(const std::string& t, Tone tone) override { line.show_for(t, tone, OUTCOME_MS); }
  void show_idle() override { line.show_idle(); }
  void set_record_look(bool r) override { record_look = r; }
  void set_record_enabled(bool e) override { record_enabled = e; }
  void set_copy_enabled(bool e) override { copy_enabled = e; }
  void set_text(const std::string& t) override { text = t; }
  void show_bars() override { bars = true; }
  void set_bars_processing(bool on) override { pulsing = on; }
  // Only queues the callback: bars stays true and the fade counts as running until the test calls
  // bars_gone, which lets a test act in the middle of a fade.
  void hide_bars(std::function<void()> gone) override { fading.push_back(std::move(gone)); }
  void offer_accessibility_help() override { ++banners; }
  std::vector<std::pair<PreviewText, bool>> previews;  // with whether the overlay showed it
  int preview_ends = 0;
  void show_preview(const PreviewText& t, bool overlay) override { previews.emplace_back(t, overlay); }
  void end_preview() override { ++preview_ends; }
  // The fade-out's last frame.
  void bars_gone() {
    // The list is emptied before the callbacks run, so a callback that asks for another fade adds
    // to a fresh list and not to the one being walked.
    bars = false;
    for (auto& f : std::exchange(fading, {})) f();
  }
  // Empty when nothing has been drawn yet, so a check on the last status works before the first
  // text.
  std::string status() const { return statuses.empty() ? "" : statuses.back().first; }
  // Declared last, so it is built after statuses and destroyed before it; its callback never meets
  // a dead list.
  windows::StatusLine line;
};

using testing::ManualScheduler;

// The common fixture. Each fake is shared between the test and the controller, so a test can
// change a fake's answers in the middle of a take and read what the controller did to it.
struct Rig : ::testing::Test {
  std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<FakeSpeech> speech = std::make_shared<FakeSpeech>();
  std::shared_ptr<FakeText> text = std::make_shared<FakeText>();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<FakeHotkey> hotkey = std::make_shared<FakeHotkey>();
  std::shared_ptr<ManualScheduler> ui = std::make_shared<ManualScheduler>();
  // Needs ui, so it must stay declared below it.
  FakeView view{*ui};
  // These values come back in the expected strings: mode and intensity as "Note/Polish", the
  // history limit as "prune 10".
  config::Settings settings = {{"hotkey_enabled", true}, {"hotkey", "<ctrl>+<alt>+d"},
                               {"hotkey_mode", "hold"},  {"mode", "Note"},
                               {"intensity", "Polish"},  {"history_limit", 10}};
  // Declared last so that it is destroyed first: it holds a reference to view and a callback that
  // reads settings, and both must outlive it.
  std::unique_ptr<DictationController> controller;

  void SetUp() override { make(); }
  // Builds a fresh controller from whatever fakes the members now point to. The new one is
  // complete before the assignment destroys the old one, and the hotkey is armed after both, so
  // the callbacks left in the fake hotkey are the new controller's.
  void make() {
    controller = std::make_unique<DictationController>(
        Parts{recorder, store, speech, text, desktop, hotkey, nullptr, nullptr, nullptr, nullptr}, view, ui,
        [this]() -> const config::Settings& { return settings; });
    // Arms the hotkey from the settings as they are now. The controller reads other settings
    // through the callback when it needs them, but a changed hotkey mode takes effect through
    // another apply_hotkey.
    controller->apply_hotkey(settings);
  }
  // The listener's thread presses and releases; the UI thread then runs what was posted.
  void press() {
    // The callback runs on the test's thread and posts its work; without run_posted the controller
    // would still be in its former state.
    hotkey->activate();
    ui->run_posted();
  }
  void release() {
    // In toggle mode the controller installs no release callback, and calling an empty
    // std::function would throw. Letting go of the key then does nothing.
    if (hotkey->release) hotkey->release();
    ui->run_posted();
  }
  // Sets the length the recorder reports before moving the clock by the same time, so a listening
  // tick within the advance already sees the new length. record(65.9) leaves the status at 01:05.
  void record(double seconds) {
    recorder->seconds = seconds;
    ui->advance(static_cast<int>(seconds * 1000));
  }
  // The worker: a transcript arrives (or the engine fails); then the UI thread catches up.
  void transcribed(const std::string& raw) {
    speech->on_raw(raw);
    ui->run_posted();
  }
  // A whole hotkey take of 2.5 s, well over the 0.4 s minimum. It stops right after the outcome:
  // the bars are still fading, so the text is not in the box, and the outcome's reset is still
  // pending.
  void dictate(const std::string& raw = "hello there writer") {
    press();
    record(2.5);
    release();
    transcribed(raw);
  }
};

// ---- Plain functions ------------------------------------------------------------------

TEST(DictationTexts, ListeningText) {
  EXPECT_EQ(listening_text(0, std::nullopt), "Listening · 00:00");
  // Fractions are cut, not rounded: 65.9 s is 65 whole seconds, shown as 01:05.
  EXPECT_EQ(listening_text(65.9, std::nullopt), "Listening · 01:05");
  // Minutes run on past 59 with no hours field: 6000 s / 60 = 100 minutes.
  EXPECT_EQ(listening_text(6000, std::nullopt), "Listening · 100:00");
  EXPECT_EQ(listening_text(3.2, std::string("Notes")), "Listening → Notes · 00:03");
}

// Checks the pure mapping from outcome, word count and platform to what the user reads, with no
// controller involved.
TEST(DictationTexts, OutcomeTable) {
  struct Row {
    const char* outcome;
    long long words;
    const char* status;
    Tone tone;
    OutcomeView::Notice notice;
    // Defaults to Linux, so only the row for the macOS wording has to name a platform.
    Platform platform = Platform::Linux;
  };
  // Counts of 1 and 2 cover singular and plural. The two clipboard rows with 12 words differ in
  // platform alone and so show that only the hint in brackets changes. The failed row has 4 words,
  // yet its text gives no count.
  const Row rows[] = {
      {"inserted", 1, "Inserted · 1 word", Tone::Success, OutcomeView::Notice::Toast},
      {"inserted", 2, "Inserted · 2 words", Tone::Success, OutcomeView::Notice::Toast},
      {"clipboard", 12, "On clipboard · 12 words (press Ctrl+V to paste)", Tone::Warn,
       OutcomeView::Notice::Clipboard},
      {"clipboard", 1, "On clipboard · 1 word (press Ctrl+V to paste)", Tone::Warn,
       OutcomeView::Notice::Clipboard},
      {"shown", 1, "Done · 1 word (also on clipboard)", Tone::Success, OutcomeView::Notice::None},
      {"clipboard", 12, "On clipboard · 12 words (Accessibility needed for direct insert)", Tone::Warn,
       OutcomeView::Notice::Clipboard, Platform::MacOS},
      {"shown", 3, "Done · 3 words (also on clipboard)", Tone::Success, OutcomeView::Notice::None},
      {"empty", 0, "Heard nothing. Try again.", Tone::Muted, OutcomeView::Notice::None},
      {"failed", 4, "Something went wrong — your dictation is safe in History", Tone::Error,
       OutcomeView::Notice::None},
  };
  for (const Row& row : rows) {
    const OutcomeView v = outcome_view(row.outcome, row.words, row.platform);
    EXPECT_EQ(v.status, row.status) << row.outcome;
    EXPECT_EQ(v.tone, row.tone) << row.outcome;
    EXPECT_EQ(v.notice, row.notice) << row.outcome;
  }
  EXPECT_EQ(clipboard_notice(2, Platform::MacOS),
            "2 words on your clipboard — press Cmd+V to paste. (Grant Accessibility for direct insert.)");
  EXPECT_EQ(clipboard_notice(2, Platform::Linux), "Copied — press Ctrl+V to paste");
  EXPECT_EQ(word_count(""), 0);
  // A no-break space and a newline separate words like a plain space, and blanks at the ends add
  // no empty words, so this counts one, two, three.
  EXPECT_EQ(word_count("  one\u00a0two\nthree "), 3);
}

// ---- The state table --------------------------------------------------------------------

// R…: `quillory-cli dictate start|stop|toggle|cancel` arriving on the remote-control thread.
enum class Ev { Press, Release, Button, Fail, Finish, RStart, RStop, RToggle, RCancel };
// One value for the state a row ends in; the test derives it from the controller's recording() and
// processing().
enum class St { Idle, Recording, Processing };

// One row of the state table: the events run in order from idle, then the end state and the number
// of recorder starts are compared.
struct StateRow {
  const char* name;
  const char* mode;
  std::vector<Ev> events;
  St state;
  // The state alone cannot show that an event was ignored: in hold mode a second press ends in
  // Recording either way, but a restarted take would count 2 starts instead of 1.
  int starts;  // recorder starts
};

// SetUp runs again for each row, so each one begins idle with fakes of its own and a start count
// of zero.
class StateTable : public Rig, public ::testing::WithParamInterface<StateRow> {};

TEST_P(StateTable, Follows) {
  const StateRow& row = GetParam();
  // Must precede make(), because arming the hotkey is where the mode decides whether a release
  // callback exists. SetUp has already armed it once in hold mode.
  settings["hotkey_mode"] = row.mode;
  make();
  // The table never calls record(), so the length is set here. One second is above the 0.4 s
  // minimum; a shorter take would be thrown away at the stop and end in Idle instead of
  // Processing.
  recorder->seconds = 1.0;
  for (Ev ev : row.events) {
    switch (ev) {
      case Ev::Press:
        press();
        break;
      case Ev::Release:
        release();
        break;
      case Ev::Button:
        // The button acts on the UI thread directly, so nothing has to be run from the queue,
        // unlike the hotkey and the remote verbs.
        controller->toggle_record();
        break;
      case Ev::Fail:
        // The engine's callback posts its result, so the controller leaves Processing in the
        // run_posted that follows.
        speech->on_error("engine failed");
        ui->run_posted();
        break;
      case Ev::Finish:
        transcribed("some words");
        break;
      case Ev::RStart:
        // The empty second argument is the reply callback: a remote caller may ask for no answer,
        // and the verb must still work.
        controller->remote_port()(remote_control::Verb::Start, {});
        ui->run_posted();
        break;
      case Ev::RStop:
        controller->remote_port()(remote_control::Verb::Stop, {});
        ui->run_posted();
        break;
      case Ev::RToggle:
        controller->remote_port()(remote_control::Verb::Toggle, {});
        ui->run_posted();
        break;
      case Ev::RCancel:
        controller->remote_port()(remote_control::Verb::Cancel, {});
        ui->run_posted();
        break;
    }
  }
  const St now = controller->recording()    ? St::Recording
                 : controller->processing() ? St::Processing
                                            : St::Idle;
  EXPECT_EQ(now, row.state);
  EXPECT_EQ(recorder->starts, row.starts);
}

// The last argument turns each row's name into part of the test's name, so names must be unique
// and use letters, digits and underscores only. NextAfterFinish traces as: press starts take 1,
// press stops it, finish returns to idle, press starts take 2, hence Recording with 2 starts.
INSTANTIATE_TEST_SUITE_P(
    Dictation, StateTable,
    ::testing::Values(
        StateRow{"IdlePressHold", "hold", {Ev::Press}, St::Recording, 1},
        StateRow{"IdleButton", "hold", {Ev::Button}, St::Recording, 1},
        StateRow{"IdleRelease", "hold", {Ev::Release}, St::Idle, 0},
        StateRow{"RecordingReleaseHold", "hold", {Ev::Press, Ev::Release}, St::Processing, 1},
        StateRow{"RecordingPressHoldIgnored", "hold", {Ev::Press, Ev::Press}, St::Recording, 1},
        StateRow{"RecordingPressToggleStops", "toggle", {Ev::Press, Ev::Press}, St::Processing, 1},
        StateRow{"ToggleReleaseDoesNothing", "toggle", {Ev::Press, Ev::Release}, St::Recording, 1},
        StateRow{"RecordingButtonStops", "hold", {Ev::Press, Ev::Button}, St::Processing, 1},
        StateRow{"ButtonTakeStoppedByHotkey", "hold", {Ev::Button, Ev::Release}, St::Processing, 1},
        StateRow{"ProcessingPressIgnored", "hold", {Ev::Press, Ev::Release, Ev::Press}, St::Processing, 1},
        StateRow{"ProcessingButtonIgnored", "hold", {Ev::Press, Ev::Release, Ev::Button}, St::Processing, 1},
        StateRow{"ProcessingFailure", "hold", {Ev::Press, Ev::Release, Ev::Fail}, St::Idle, 1},
        StateRow{"ProcessingFinish", "hold", {Ev::Press, Ev::Release, Ev::Finish}, St::Idle, 1},
        StateRow{
            "NextAfterFinish", "toggle", {Ev::Press, Ev::Press, Ev::Finish, Ev::Press}, St::Recording, 2},
        // Remote start and stop are a hold press and release, toggle a tap, in either mode.
        StateRow{"RemoteStart", "toggle", {Ev::RStart}, St::Recording, 1},
        StateRow{"RemoteStartStop", "toggle", {Ev::RStart, Ev::RStop}, St::Processing, 1},
        StateRow{"RemoteStartTwiceKeepsRecording", "toggle", {Ev::RStart, Ev::RStart}, St::Recording, 1},
        StateRow{"RemoteStopWhileIdle", "hold", {Ev::RStop}, St::Idle, 0},
        StateRow{"RemoteToggleTwiceInHoldMode", "hold", {Ev::RToggle, Ev::RToggle}, St::Processing, 1},
        StateRow{"RemoteStopEndsAButtonTake", "hold", {Ev::Button, Ev::RStop}, St::Processing, 1},
        StateRow{"RemoteToggleWhileProcessingIgnored",
                 "hold",
                 {Ev::Press, Ev::Release, Ev::RToggle},
                 St::Processing,
                 1},
        StateRow{"RemoteCancelDropsTheTake", "hold", {Ev::RStart, Ev::RCancel}, St::Idle, 1},
        StateRow{"RemoteCancelWhileProcessingKeepsIt",
                 "hold",
                 {Ev::Press, Ev::Release, Ev::RCancel},
                 St::Processing,
                 1},
        StateRow{"NextAfterCancel", "hold", {Ev::RStart, Ev::RCancel, Ev::RStart}, St::Recording, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Outcomes end to end through the fakes ---------------------------------------------

TEST_F(Rig, HotkeyDictationIsInsertedStoredAndReported) {
  press();
  // The fake microphone has audio from the start here, so the listening text comes at once, with
  // no waiting text first. It names the application in front, Notes.
  EXPECT_EQ(view.status(), "Listening → Notes · 00:00");
  EXPECT_TRUE(view.record_look);
  EXPECT_FALSE(view.copy_enabled);
  EXPECT_TRUE(view.bars);
  record(65.9);
  EXPECT_EQ(view.status(), "Listening → Notes · 01:05");
  release();
  EXPECT_EQ(view.status(), "Transcribing…");
  EXPECT_FALSE(view.record_enabled);
  EXPECT_TRUE(view.pulsing);
  EXPECT_EQ(speech->prompt, "Quillory");
  transcribed("hello there writer");
  // The order is the promise: the audio is stored before any transcript exists, the raw text
  // before cleaning, and old records are pruned last. A failure at one step leaves the earlier
  // ones on record. 7 is the id the fake store gave the recording.
  EXPECT_EQ(store->calls,
            (std::vector<std::string>{"recording /tmp/take.wav Notes", "raw 7 hello there writer",
                                      "cleaned 7 Hello there, writer. Note/Polish inserted", "prune 10"}));
  EXPECT_EQ(view.status(), "Inserted · 3 words");
  EXPECT_EQ(desktop->events, (std::vector<std::string>{"insert Hello there, writer.", "toast 3 65."}));
  EXPECT_TRUE(view.record_enabled);
  EXPECT_EQ(view.text, "");  // only once the bars have gone
  view.bars_gone();
  EXPECT_EQ(view.text, "Hello there, writer.");
  EXPECT_TRUE(view.copy_enabled);
  // Runs the outcome's timer to its end; the line then goes back to idle by itself.
  ui->advance(OUTCOME_MS);
  EXPECT_EQ(view.status(), "Ready");
}

// Runs the kinds of outcome one after another through the same controller, so each case also shows
// that the one before left it usable.
TEST_F(Rig, OutcomesOfEachKind) {
  struct Case {
    const char* name;
    // A take begun with the record button has no other application to paste into: its text goes to
    // the window and the clipboard, and insert is not called.
    bool button;
    // A "-" fills a field the case's path does not reach: a blank transcript is never cleaned, and
    // neither an empty cleaned text nor a button take is inserted.
    std::string raw, cleaned, insert;
    std::string status, box, last_store, desktop_event;
  };
  const Case cases[] = {
      {"clipboard", false, "a b", "A b.", "clipboard", "On clipboard · 2 words (press Ctrl+V to paste)",
       "A b.", "cleaned 7 A b. Note/Polish clipboard", "notify Quillory: Copied — press Ctrl+V to paste"},
      {"shown", true, "a b c", "A b c.", "-", "Done · 3 words (also on clipboard)", "A b c.",
       "cleaned 7 A b c. Note/Polish shown", "clipboard A b c."},
      {"empty", false, " \n ", "-", "-", "Heard nothing. Try again.", "", "raw 7  \n ", ""},
      {"empty final text", false, "um", "", "-", "Something went wrong — your dictation is safe in History",
       "", "cleaned 7  Note/Polish failed", ""},
      {"clipboard write failed", false, "x y", "X y.", "failed",
       "Something went wrong — your dictation is safe in History", "X y.",
       "cleaned 7 X y. Note/Polish failed", "insert X y."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls and events pile up across cases, and the checks below go by position, so both lists
    // start empty each time.
    store->calls.clear();
    desktop->events.clear();
    text->result = c.cleaned;
    desktop->insert_result = c.insert;
    if (c.button) {
      controller->toggle_record();
      record(1);
      controller->toggle_record();
    } else {
      press();
      record(1);
      release();
    }
    transcribed(c.raw);
    // The text lands in the box when the fade ends, so the box must not be read before this.
    view.bars_gone();
    EXPECT_EQ(view.status(), c.status);
    EXPECT_EQ(view.text, c.box);
    EXPECT_EQ(view.copy_enabled, !c.box.empty());
    // A take that gets as far as cleaning stores recording, raw, cleaned and possibly a prune
    // after that, so the cleaned entry is looked up at index 2. A blank transcript ends at the raw
    // entry, which is then the last.
    if (c.last_store.rfind("cleaned", 0) == 0)
      EXPECT_EQ(store->calls.at(2), c.last_store);
    else
      EXPECT_EQ(store->calls.back(), c.last_store);
    EXPECT_EQ(desktop->events.empty() ? "" : desktop->events.back(), c.desktop_event);
    // Lets this outcome's reset run out now, so that it cannot fall into the next case.
    ui->advance(OUTCOME_MS);
  }
}

TEST_F(Rig, WorkerFailureAfterThePasteKeepsWhatWasDone) {
  text->throws = false;
  // The paste happens, then the store fails.
  struct FailingStore : FakeStore {
    // Fails after the raw text was stored and the cleaned text inserted, the latest point at which
    // a worker can still lose something.
    void save_cleaned(std::int64_t, const std::string&, const std::string&, const std::string&,
                      const std::string&) override {
      throw std::runtime_error("disk I/O error");
    }
  };
  // The controller took its own pointer to the old store when it was built, so swapping the member
  // does nothing until make().
  store = std::make_shared<FailingStore>();
  make();
  dictate("hello there writer");
  view.bars_gone();
  // The paste has already reached the other application and is not undone; what the failure
  // changes is the status and the text in the box.
  EXPECT_EQ(desktop->events.front(), "insert Hello there, writer.");
  EXPECT_EQ(view.status(), "Something went wrong — your dictation is safe in History");
  EXPECT_EQ(view.text, "hello there writer");  // the raw transcript
  EXPECT_FALSE(controller->processing());
}

TEST_F(Rig, TranscriptionFailureBeforeTheModelLoaded) {
  press();
  record(1);
  release();
  // The engine may fail before it was ever able to run. The take was stored before transcription
  // was asked for, so the message can point to History.
  speech->on_error("Model not loaded yet");
  ui->run_posted();
  EXPECT_EQ(view.status(), "Transcription failed: Model not loaded yet — audio saved in History");
  EXPECT_EQ(view.statuses.back().second, Tone::Error);
  EXPECT_TRUE(view.record_enabled);
  EXPECT_FALSE(view.copy_enabled);
  EXPECT_EQ(store->calls, (std::vector<std::string>{"recording /tmp/take.wav Notes"}));
  // An error is set without a time limit, so even ten times an outcome's life must not bring the
  // idle text back.
  ui->advance(10 * OUTCOME_MS);
  EXPECT_EQ(view.status(),
            "Transcription failed: Model not loaded yet — audio saved in History");  // no reset
}

// The voice-activity check found no speech: nothing made up, nothing pasted, the take kept.
TEST_F(Rig, ATakeWithoutSpeechIsKeptAsRecordedAndNothingIsPasted) {
  press();
  record(3);
  release();
  // The callbacks used next belong to a transcription request, so the test stops here if none was
  // made.
  ASSERT_EQ(speech->calls, 1);
  speech->on_no_speech();
  ui->run_posted();
  EXPECT_EQ(store->calls, (std::vector<std::string>{"recording /tmp/take.wav Notes"}))
      << "no transcript stored: the record stays \"recorded\", ready for Retry";
  EXPECT_TRUE(desktop->events.empty());
  EXPECT_EQ(view.status(), "No speech heard");
  EXPECT_EQ(view.statuses.back().second, Tone::Muted);
  EXPECT_FALSE(view.pulsing);
  view.bars_gone();
  EXPECT_EQ(view.text, "");
  EXPECT_FALSE(view.copy_enabled);
  EXPECT_TRUE(view.record_enabled);
  EXPECT_FALSE(controller->busy());
  // This status is an outcome and not an error, so it gives way to the idle text, and the next
  // press must be accepted.
  ui->advance(OUTCOME_MS);
  EXPECT_EQ(view.status(), "Ready");
  press();
  EXPECT_TRUE(controller->recording());
}

// Kept ready, the microphone never closes; otherwise it closes LINGER_MS after a take,
// unless the next take has begun by then.
TEST_F(Rig, MicrophoneKeptReadyOrLingeringAfterATake) {
  // With keep_microphone_ready not set, applying the setting leaves the microphone closed.
  controller->apply_microphone(settings);
  EXPECT_EQ(recorder->microphone, "closed");
  press();
  record(1);
  release();
  recorder->microphone = "open";  // what a stop leaves
  // Checks both sides of the limit: still open one millisecond before LINGER_MS, closed exactly at
  // it.
  ui->advance(LINGER_MS - 1);
  EXPECT_EQ(recorder->microphone, "open");
  ui->advance(1);
  EXPECT_EQ(recorder->microphone, "closed");

  // The first take must be finished before the next press, since a press during processing is
  // ignored.
  transcribed("one");
  press();
  record(1);
  release();
  recorder->microphone = "open";
  transcribed("two");
  ui->advance(LINGER_MS / 2);
  press();  // a quick next take: the earlier take's close does not cut it
  // One and a half LINGER_MS have now passed since the earlier stop, so its close would have
  // struck by now had the new take not called it off.
  ui->advance(LINGER_MS);
  EXPECT_EQ(recorder->microphone, "open");
  EXPECT_TRUE(controller->recording());
  release();

  settings["keep_microphone_ready"] = true;
  controller->apply_microphone(settings);
  EXPECT_EQ(recorder->microphone, "ready");
  // Long enough to also cover the close that would follow the release above: with the microphone
  // kept ready, that close must not happen either.
  ui->advance(2 * LINGER_MS);
  EXPECT_EQ(recorder->microphone, "ready");
  settings["keep_microphone_ready"] = false;
  // Switching the setting off closes the microphone at once, without the linger that follows a
  // take.
  controller->apply_microphone(settings);
  EXPECT_EQ(recorder->microphone, "closed");
}

TEST_F(Rig, MinimumLength) {
  press();
  // Just below the minimum: the take is dropped before anything is stored or transcribed, and the
  // window goes straight back to idle.
  record(0.39);
  release();
  EXPECT_EQ(view.status(), "Ready");
  EXPECT_TRUE(store->calls.empty());
  EXPECT_EQ(speech->calls, 0);
  EXPECT_TRUE(view.record_enabled);
  EXPECT_FALSE(view.pulsing);

  press();
  // The limit itself counts as long enough, so 0.4 s is kept where 0.39 s was not.
  record(0.4);
  release();
  EXPECT_EQ(view.status(), "Transcribing…");
  EXPECT_EQ(store->calls.back().rfind("recording", 0), 0u);  // stored, not transcribed

  recorder->has_audio = false;  // a take without audio is discarded like a short one
  // Ends the 0.4 s take, which is still processing; otherwise the next press would be ignored and
  // the case would prove nothing.
  transcribed("x");
  ui->advance(OUTCOME_MS);
  press();
  record(3);
  release();
  EXPECT_EQ(view.status(), "Ready");
  EXPECT_EQ(speech->calls, 1);
}

TEST_F(Rig, MicrophoneThatDoesNotOpen) {
  // The start fails at the recorder, so the controller must stay idle with the button's look
  // unchanged and say why.
  recorder->opens = false;
  controller->toggle_record();
  EXPECT_EQ(view.status(), "Could not open microphone. Check permissions.");
  EXPECT_FALSE(view.record_look);
  EXPECT_FALSE(controller->recording());
}

// A sound server that has just started delivers the first block late: nothing claims the
// writer is heard until it does.
TEST_F(Rig, ListeningWaitsForTheFirstAudio) {
  recorder->audio_at_start = false;
  press();
  // The button changes at the press, so the writer sees it was taken; the bars and the listening
  // text are what wait for audio.
  EXPECT_TRUE(view.record_look);
  EXPECT_FALSE(view.bars);
  EXPECT_TRUE(view.statuses.empty());
  ui->advance(AUDIO_WAIT_MS - 1);
  EXPECT_TRUE(view.statuses.empty());  // a prompt microphone never shows the wait
  ui->advance(1);
  EXPECT_EQ(view.status(), WAITING_TEXT);
  EXPECT_EQ(view.statuses.back().second, Tone::Muted);
  // The waiting text has no time limit of its own; it stays until audio arrives or the take ends.
  ui->advance(2000);
  EXPECT_EQ(view.status(), WAITING_TEXT);

  recorder->seconds = 0.02;
  // The recorder reports its first block through a callback that posts, so bars and status change
  // in run_posted and not here.
  recorder->deliver_first_audio();
  ui->run_posted();
  EXPECT_TRUE(view.bars);
  EXPECT_EQ(view.status(), "Listening → Notes · 00:00");
  record(1.5);
  EXPECT_EQ(view.status(), "Listening → Notes · 00:01");

  // Released before any audio: no take, nothing stored, and a late first block of it changes nothing.
  release();
  transcribed("words");
  ui->advance(OUTCOME_MS);
  press();
  // Takes the callback out of the recorder before the stop, so that it can be called after the
  // take has ended, as a slow sound thread would.
  auto late = std::exchange(recorder->first_audio, nullptr);
  recorder->has_audio = false;
  release();
  EXPECT_EQ(view.status(), "Ready");
  // The callback still works but belongs to a finished take. If it were accepted, the bars and the
  // listening timer would start with no recording behind them.
  late();
  ui->run_posted();
  // Gives a listening timer started by mistake the time to show its text.
  ui->advance(1000);
  EXPECT_EQ(view.status(), "Ready");
  EXPECT_FALSE(view.record_look);
  EXPECT_EQ(speech->calls, 1);
}

TEST_F(Rig, ARecordingTheHistoryCannotTakeIsKeptAndTheWindowStaysUsable) {
  store->broken = true;
  press();
  record(2);
  release();
  EXPECT_EQ(
      view.status(),
      "Could not save the recording — database is locked — audio kept in /support/recovered/take-1.wav");
  EXPECT_EQ(view.statuses.back().second, Tone::Error);
  EXPECT_FALSE(view.pulsing);
  // The bars were told to fade even though the take failed; left up, they would suggest that work
  // is still going on.
  EXPECT_EQ(view.fading.size(), 1u);
  EXPECT_TRUE(view.record_enabled);
  EXPECT_FALSE(controller->processing());
  EXPECT_EQ(speech->calls, 0);
  // The error must not stick to the controller: once the store works again, the same controller
  // starts a new take.
  store->broken = false;
  press();  // the next dictation starts normally
  EXPECT_TRUE(controller->recording());
}

// A take whose file cannot be written is not a take without audio: its samples are kept.
TEST_F(Rig, AStopThatCannotWriteItsFileKeepsTheSamples) {
  struct Case {
    const char* name;
    bool has_audio;
    double seconds;
    // Whether the recorder finds space to keep the take elsewhere after the normal write failed;
    // without it the samples stay in memory and count as held.
    bool room;
    std::string status;
  } cases[] = {
      {"kept in recovered", true, 2, true,
       "Could not save the recording — No space left on device — audio kept in "
       "/support/recovered/take-2.wav"},
      {"no audio arrived", false, 2, true, "Ready"},
      {"too short to keep", true, 0.3, true, "Ready"},
      {"no room anywhere", true, 2, false,
       "Could not save the recording — No space left on device — kept in memory until there is room"},
  };
  // The case without room must stay last: it leaves one held take, which the retries below the
  // loop work on.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    recorder->has_audio = c.has_audio;
    // The stop reports this error in all the cases, yet a take without audio or under the minimum
    // still ends as "Ready": there is nothing worth keeping, so the failed write is not reported.
    recorder->stop_error = "No space left on device";
    recorder->room = c.room;
    press();
    record(c.seconds);
    release();
    EXPECT_EQ(view.status(), c.status);
    EXPECT_EQ(view.statuses.back().second, c.status == "Ready" ? Tone::Muted : Tone::Error);
    EXPECT_TRUE(view.record_enabled);
    EXPECT_FALSE(controller->busy());
    // Without a written file there is nothing to hand to the history, so the store is not called
    // at all.
    EXPECT_TRUE(store->calls.empty());
    EXPECT_EQ(speech->calls, 0);
    EXPECT_EQ(recorder->held, c.room ? 0 : 1);
  }
  // Held takes try again while the app runs, until a disk has room.
  ui->advance(HELD_RETRY_MS);
  EXPECT_EQ(recorder->held, 1);
  recorder->room = true;
  ui->advance(HELD_RETRY_MS);
  EXPECT_EQ(recorder->held, 0);
}

TEST_F(Rig, AnOutcomesResetNeverReplacesALaterText) {
  dictate();
  ui->advance(1000);
  press();  // a new recording within 4000 ms of the outcome
  // 1000 ms plus 3100 ms passes the 4000 ms at which the first outcome would reset, while the take
  // is still being recorded.
  record(3.1);
  const std::pair<std::string, Tone> ready("Ready", Tone::Muted);
  // Searches the whole list, since the listening timer would quickly draw over a stray "Ready" and
  // the last status would not show it.
  EXPECT_EQ(std::find(view.statuses.begin(), view.statuses.end(), ready), view.statuses.end());
  EXPECT_EQ(view.status(), "Listening → Notes · 00:03");
  ui->advance(2000);
  release();
  transcribed("first");
  ui->advance(1000);  // this outcome's reset is still 3 s away
  press();
  record(1);
  release();
  EXPECT_EQ(view.status(), "Transcribing…");
  // Five seconds after the outcome "first", so its reset time falls inside this wait; the
  // transcribing text must survive it.
  ui->advance(3000);
  EXPECT_EQ(view.status(), "Transcribing…");
  transcribed("second take");
  EXPECT_EQ(view.status(), "Inserted · 3 words");
  // The newest outcome still has a working reset of its own, so cancelling old resets has not
  // disabled later ones.
  ui->advance(OUTCOME_MS);
  EXPECT_EQ(view.status(), "Ready");
}

// An error 1.6 s after an outcome stays: the outcome's reset, scheduled before it, is void.
TEST_F(Rig, AnErrorAfterAnOutcomeStays) {
  const struct Case {
    const char* name;
    // Brings about the error on the fixture it is given; both cases record for 1 s, which with the
    // 600 ms before them makes the 1.6 s.
    std::function<void(Rig&)> fail;
    const char* status;
  } cases[] = {
      {"the history cannot take the take",
       [](Rig& r) {
         r.store->broken = true;
         r.press();
         r.record(1);
         r.release();
       },
       "Could not save the recording — database is locked — audio kept in /support/recovered/take-1.wav"},
      {"the transcription fails",
       [](Rig& r) {
         r.press();
         r.record(1);
         r.release();
         r.speech->on_error("engine failed");
         r.ui->run_posted();
       },
       "Transcription failed: engine failed — audio saved in History"},
  };
  for (const Case& c : cases) {
    make();
    dictate();
    ASSERT_EQ(view.status(), "Inserted · 3 words") << c.name;
    ui->advance(600);
    c.fail(*this);  // 1.6 s after the outcome
    EXPECT_EQ(view.status(), c.status) << c.name;
    // Runs far past the moment when the first outcome's reset was due, and shows that the error
    // has no reset either.
    ui->advance(10 * OUTCOME_MS);
    EXPECT_EQ(view.status(), c.status) << c.name;
    EXPECT_EQ(view.statuses.back().second, Tone::Error) << c.name;
    // The next case begins with a dictation that must succeed, so the store has to work again.
    store->broken = false;
  }
}

// A take begun while the last one's bars fade out: the old text never lands in its box, even
// when the new take's first audio comes after the fade.
TEST_F(Rig, TheLastTextNeverLandsInANewTake) {
  dictate();
  EXPECT_EQ(view.text, "");  // the bars are still fading
  // Opens a gap between the press and the first audio, so that the old fade can end inside it.
  recorder->audio_at_start = false;
  press();
  EXPECT_TRUE(controller->recording());
  view.bars_gone();  // the fade ends before the new take's first audio
  EXPECT_EQ(view.text, "");
  recorder->deliver_first_audio();
  ui->run_posted();
  EXPECT_EQ(view.text, "");
  record(1);
  release();
  transcribed("second take");
  view.bars_gone();
  // The fake cleaner gives the same text whatever the transcript, so what counts is when it
  // appears: the box was empty until the second take's own fade ended.
  EXPECT_EQ(view.text, "Hello there, writer.");
}

// The listener's thread is still naming the application in front when the window closes:
// what it posts later finds nothing.
TEST_F(Rig, APressStillRunningWhenTheControllerGoesIsDropped) {
  // Holds the listener's thread inside frontmost_app until the test lets it go. One condition
  // variable serves both directions: entered tells the test that the press is under way, answer
  // lets it finish.
  struct SlowDesktop : FakeDesktop {
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false, answer = false;
    std::optional<std::string> frontmost_app() override {
      std::unique_lock lock(mutex);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return answer; });
      return "Notes";
    }
  };
  auto slow = std::make_shared<SlowDesktop>();
  desktop = slow;
  make();
  // Works on a copy of the callback, so the thread keeps a live one even if the controller clears
  // the hotkey's own while going away.
  std::thread listener([press = hotkey->activate] { press(); });
  {
    std::unique_lock lock(slow->mutex);
    // Without this wait the controller could be gone before the press had begun, and the case
    // under test would not occur.
    slow->cv.wait(lock, [&] { return slow->entered; });
  }
  // The listener is still blocked and is released only further down, so a destructor that waited
  // for it would hang here.
  controller.reset();  // the window closes
  {
    const std::lock_guard lock(slow->mutex);
    slow->answer = true;
  }
  slow->cv.notify_all();
  // After the join, whatever the press posted is in the queue, so run_posted really gives it the
  // chance to do harm.
  listener.join();
  ui->run_posted();
  EXPECT_EQ(recorder->starts, 0);
  EXPECT_TRUE(view.statuses.empty());
}

// Workers hold no reference on the scheduler: its last one goes with the window, on the UI
// thread, even when a transcription outlives the window.
TEST_F(Rig, TheSchedulerEndsOnTheUiThread) {
  // Passes its work on to a ManualScheduler and notes the thread on which its destructor runs,
  // which is the thread that dropped the last reference.
  struct Tracked final : Scheduler {
    ManualScheduler inner;
    std::thread::id* ended_on;
    explicit Tracked(std::thread::id* ended) : ended_on(ended) {}
    ~Tracked() override { *ended_on = std::this_thread::get_id(); }
    void post(std::function<void()> work) override { inner.post(std::move(work)); }
    Post poster() override { return inner.poster(); }
    Job after(int ms, std::function<void()> work) override { return inner.after(ms, std::move(work)); }
    void cancel(Job job) override { inner.cancel(job); }
  };
  std::thread::id ended_on;
  auto tracked = std::make_shared<Tracked>(&ended_on);
  {
    // Declared before the controller, so it is destroyed after it; the controller draws on it by
    // reference.
    FakeView window_view(*tracked);
    DictationController c(
        Parts{recorder, store, speech, text, desktop, hotkey, nullptr, nullptr, nullptr, nullptr},
        window_view, tracked, [this]() -> const config::Settings& { return settings; });
    c.toggle_record();
    // Set directly, because record() would move the fixture's own scheduler and not this one.
    recorder->seconds = 2;
    c.toggle_record();
    ASSERT_EQ(speech->calls, 1);
  }
  // Drops the test's reference. Should the pending speech callbacks hold another, the destructor
  // would not have run yet and ended_on would still be the empty id at the next check.
  tracked.reset();  // the window is gone
  EXPECT_EQ(ended_on, std::this_thread::get_id());
  std::thread worker([speech = speech] {
    // Moves the callbacks out of the fake so that the last copies die on this worker thread; a
    // scheduler reference hidden in them would end here and overwrite ended_on with the worker's
    // id.
    auto done = std::exchange(speech->on_raw, nullptr);
    std::exchange(speech->on_error, nullptr);
    done("late words");
  });
  worker.join();
  EXPECT_EQ(ended_on, std::this_thread::get_id());
}

TEST_F(Rig, HotkeyWiring) {
  EXPECT_TRUE(hotkey->running);
  // The mode and the release callback go together: hold mode needs to know when the key is let go.
  EXPECT_EQ(hotkey->mode, "hold");
  EXPECT_TRUE(static_cast<bool>(hotkey->release));

  settings["hotkey_mode"] = "toggle";
  EXPECT_TRUE(controller->apply_hotkey(settings));
  EXPECT_FALSE(static_cast<bool>(hotkey->release));  // toggle: no release callback

  hotkey->starts = false;
  EXPECT_FALSE(controller->apply_hotkey(settings));
  EXPECT_EQ(view.status(), "Hotkey failed — check format in Settings");

  // The start still fails as well, but the permission message must win, since granting access is
  // the step the user can take.
  hotkey->trusted = false;
  EXPECT_FALSE(controller->apply_hotkey(settings));
  EXPECT_EQ(view.status(), "Hotkey off — grant Accessibility, then relaunch");
  EXPECT_EQ(view.banners, 1);
  EXPECT_FALSE(hotkey->running);

  // Pretends the listener runs, so that switching the hotkey off has something to stop.
  hotkey->starts = hotkey->running = true;
  view.statuses.clear();
  settings["hotkey_enabled"] = false;
  // True means the setting was carried out, not that a hotkey is active, so switching it off
  // counts as success and says nothing.
  EXPECT_TRUE(controller->apply_hotkey(settings));  // off as asked
  EXPECT_FALSE(hotkey->running);
  EXPECT_TRUE(view.statuses.empty());
}

// What `quillory-cli dictate` prints: what the verb did, for idle, listening, processing and
// a model that failed to load.
TEST_F(Rig, RemoteVerbsAnswerWhatHappened) {
  using remote_control::Verb;
  const auto port = controller->remote_port();
  const auto ask = [&](Verb verb) {
    // A start value no verb answers with, so a reply that never came shows up as such. The reply
    // must arrive within run_posted, because the callback refers to this local.
    std::string answer = "(none)";
    port(verb, [&answer](const std::string& a) { answer = a; });
    ui->run_posted();
    return answer;
  };
  EXPECT_EQ(ask(Verb::Stop), "ok: not listening");
  EXPECT_EQ(ask(Verb::Start), "ok: listening");
  record(1);
  // Start is safe to repeat and keeps the running take; Toggle on the same take ends it, as the
  // next line shows.
  EXPECT_EQ(ask(Verb::Start), "ok: already listening");
  EXPECT_EQ(ask(Verb::Toggle), "ok: transcribing");
  // During processing both Toggle and Start are refused with "busy", so a caller can tell a
  // refusal from a verb that simply had nothing to do, which answers "ok".
  EXPECT_EQ(ask(Verb::Toggle), "busy: transcribing");
  EXPECT_EQ(ask(Verb::Start), "busy: transcribing");
  transcribed("some words");
  EXPECT_EQ(ask(Verb::Toggle), "ok: listening");
  EXPECT_EQ(ask(Verb::Cancel), "ok: cancelled");

  // A load that failed: neither the remote verbs nor the hotkey record, and both say why.
  controller->set_model_failure("model.bin is cut short");
  EXPECT_EQ(ask(Verb::Start), "not ready: no model — model.bin is cut short");
  EXPECT_FALSE(controller->recording());
  EXPECT_EQ(view.status(), "No model — model.bin is cut short");
  press();
  EXPECT_FALSE(controller->recording());
  EXPECT_EQ(ask(Verb::Stop), "ok: not listening");

  // A take recorded while a load ran that then failed says so, and where the take is.
  controller->set_model_failure(std::nullopt);
  EXPECT_EQ(ask(Verb::Start), "ok: listening");
  record(1);
  EXPECT_EQ(ask(Verb::Stop), "ok: transcribing");
  // The failure becomes known only while the take is processing, so the start check could not
  // catch it. The engine's NO_MODEL_ERROR then makes the controller show this reason in place of
  // the general transcription error.
  controller->set_model_failure("the file is not a model");
  speech->on_error(dictation::NO_MODEL_ERROR);
  ui->run_posted();
  EXPECT_EQ(view.status(), "No model — the file is not a model; the recording is kept in History");
  EXPECT_EQ(store->calls.back().rfind("recording", 0), 0u);  // stored, not transcribed
}

// ---- The end of a take ----------------------------------------------------------------

// Every way a take ends, through the one end: what becomes of the microphone, the take's
// audio and the view. The fake recorder lingers as the real one does.
TEST_F(Rig, EndOfTakeTable) {
  // The ways a take can end. CloseUnstorable differs from Close only in a store that refuses the
  // recording.
  enum class Way { Release, Short, Cancel, Close, CloseUnstorable, Fail, NoSpeech, Finish, CloseProcessing };
  struct Row {
    const char* name;
    Way way;
    // "open" directly after the end means the microphone lingers; closing the window skips the
    // linger, so those rows read "closed" in both columns.
    std::string mic_now, mic_later;  // right after the end, and LINGER_MS later
    // A take that is too short still counts 1, since stopping writes the file before the take is
    // dropped; a cancel ends without a file.
    int wavs;                        // temporary WAVs written
    int transcriptions;
    std::vector<std::string> stored;
    Phase phase;
    // For the rows that close the window this is the text from before the close, because a closed
    // controller draws nothing more.
    std::string status;
  };
  const std::string listening = "Listening → Notes · 00:02";
  const std::string rec = "recording /tmp/take.wav Notes";
  const Row rows[] = {
      {"released", Way::Release, "open", "closed", 1, 1, {rec}, Phase::Processing, "Transcribing…"},
      {"too short", Way::Short, "open", "closed", 1, 0, {}, Phase::Idle, "Ready"},
      {"cancelled: never written", Way::Cancel, "open", "closed", 0, 0, {}, Phase::Idle, "Ready"},
      {"window closed: stored first", Way::Close, "closed", "closed", 1, 0, {rec}, Phase::Idle, listening},
      {"window closed, history locked: kept in recovered/",
       Way::CloseUnstorable,
       "closed",
       "closed",
       1,
       0,
       {"kept /tmp/take.wav"},
       Phase::Idle,
       listening},
      {"transcription failed",
       Way::Fail,
       "open",
       "closed",
       1,
       1,
       {rec},
       Phase::Idle,
       "Transcription failed: engine failed — audio saved in History"},
      {"no speech", Way::NoSpeech, "open", "closed", 1, 1, {rec}, Phase::Idle, "No speech heard"},
      {"finished",
       Way::Finish,
       "open",
       "closed",
       1,
       1,
       {rec, "raw 7 hello", "cleaned 7 Hello there, writer. Note/Polish inserted", "prune 10"},
       Phase::Idle,
       "Inserted · 3 words"},
      // The worker goes on and stores its texts; nothing reaches the closed window.
      {"window closed while processing",
       Way::CloseProcessing,
       "closed",
       "closed",
       1,
       1,
       {rec, "raw 7 hello", "cleaned 7 Hello there, writer. Note/Polish inserted", "prune 10"},
       Phase::Idle,
       "Transcribing…"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // New fakes for each row, so the counts and call lists compared below belong to this take
    // alone. The view is shared, so its statuses are cleared by hand.
    recorder = std::make_shared<FakeRecorder>();
    store = std::make_shared<FakeStore>();
    speech = std::make_shared<FakeSpeech>();
    view.statuses.clear();
    make();
    press();
    EXPECT_EQ(controller->phase(), Phase::Listening);
    // 0.3 s is below the 0.4 s minimum; 2.5 s is kept and leaves the listening text at 00:02.
    record(row.way == Way::Short ? 0.3 : 2.5);
    EXPECT_EQ(recorder->microphone, "open");
    switch (row.way) {
      case Way::Release:
      case Way::Short:
        release();
        break;
      case Way::Cancel:
        controller->remote_port()(remote_control::Verb::Cancel, {});
        ui->run_posted();
        break;
      case Way::CloseUnstorable:
        store->broken = true;
        [[fallthrough]];
      case Way::Close:
        // Called on the UI thread and finished when it returns: a take still being recorded is
        // stored or kept before the window goes.
        controller->close();
        break;
      case Way::Fail:
        release();
        speech->on_error("engine failed");
        ui->run_posted();
        break;
      case Way::NoSpeech:
        release();
        speech->on_no_speech();
        ui->run_posted();
        break;
      case Way::Finish:
        release();
        transcribed("hello");
        break;
      case Way::CloseProcessing:
        release();
        controller->close();
        // The transcript comes after the close. The worker part still stores its texts, while the
        // part meant for the window must be dropped.
        transcribed("hello");
        break;
    }
    EXPECT_EQ(recorder->microphone, row.mic_now);
    EXPECT_EQ(recorder->wavs_written, row.wavs);
    EXPECT_EQ(store->calls, row.stored);
    EXPECT_EQ(controller->phase(), row.phase);
    EXPECT_EQ(view.record_look, false);
    // The button comes back as soon as the controller is not processing, which includes a window
    // closed in the middle of it.
    EXPECT_EQ(view.record_enabled, row.phase != Phase::Processing);
    EXPECT_EQ(view.status(), row.status);
    EXPECT_EQ(speech->calls, row.transcriptions);
    ui->advance(LINGER_MS);
    EXPECT_EQ(recorder->microphone, row.mic_later);
    EXPECT_EQ(ui->pending(), 0u) << "no timer left behind";
    // Empties the queue of fades, so no callback of this take is left for the next row.
    view.bars_gone();
  }
}

// A cancelled take leaves nothing behind: no file, no record, no timer, the listening text gone.
TEST_F(Rig, CancelledTakeIsNeitherStoredNorTranscribed) {
  controller->remote_port()(remote_control::Verb::Start, {});
  ui->run_posted();
  record(3);
  EXPECT_EQ(view.status(), "Listening → Notes · 00:03");
  controller->remote_port()(remote_control::Verb::Cancel, {});
  ui->run_posted();
  EXPECT_EQ(view.status(), "Ready");
  EXPECT_EQ(recorder->wavs_written, 0);
  EXPECT_TRUE(store->calls.empty());
  EXPECT_EQ(speech->calls, 0);
  EXPECT_FALSE(view.record_look);
  EXPECT_TRUE(view.record_enabled);
  // A listening tick left alive would draw its text over "Ready" within this second.
  ui->advance(1000);  // the listening timer is gone too
  EXPECT_EQ(view.status(), "Ready");
}

// Once closed, the controller starts nothing and draws nothing: a late press is dropped.
TEST_F(Rig, AClosedControllerStartsNoTake) {
  controller->close();
  EXPECT_FALSE(hotkey->running);
  // The fake still holds the callback after the listener stopped, like a key press already on its
  // way at the close.
  hotkey->activate();
  ui->run_posted();
  controller->toggle_record();
  EXPECT_EQ(recorder->starts, 0);
  // A closed controller refuses a retry by returning false, so the caller is not left waiting for
  // progress.
  EXPECT_FALSE(controller->retry(1, "/history/take.wav", 1.0, {}));
  controller->close();  // again: nothing more
  EXPECT_EQ(controller->phase(), Phase::Idle);
}

// ---- Live preview ---------------------------------------------------------------------

struct PreviewDictation : Rig {
  // Builds the controller with a preview engine, so it replaces the base SetUp instead of calling
  // it: make() passes no preview.
  std::shared_ptr<FakePreview> preview = std::make_shared<FakePreview>();
  void SetUp() override {
    settings["live_preview"] = "overlay";
    // These tests move the clock directly and not through record(), so the length is fixed here,
    // above the minimum, or the release would throw the take away.
    recorder->seconds = 2;
    controller = std::make_unique<DictationController>(
        Parts{recorder, store, speech, text, desktop, hotkey, preview, nullptr, nullptr, nullptr}, view, ui,
        [this]() -> const config::Settings& { return settings; });
    controller->apply_hotkey(settings);
  }
  // A pass's text comes back through a post from its worker.
  bool shown(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (view.previews.size() < n && std::chrono::steady_clock::now() < until) {
      ui->run_posted();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return view.previews.size() >= n;
  }
  // Waits until the engine has been given at least n passes; answering before that would find no
  // pass to answer.
  bool started(std::size_t n) {
    return preview->wait([n](const FakePreview::Gate& g) { return g.heard.size() >= n; });
  }
};

// The words show while the writer speaks; the release takes them away, and the text pasted,
// stored and shown is the final transcription's alone.
TEST_F(PreviewDictation, ThePreviewShowsWhileListeningAndNeverBecomesTheText) {
  press();
  ui->advance(1000);
  ASSERT_TRUE(started(1));
  preview->answer("send the draft");
  ASSERT_TRUE(shown(1));
  EXPECT_EQ(view.previews.back(), std::make_pair(PreviewText{"", "send the draft"}, true));
  EXPECT_TRUE(view.bars);
  ui->advance(1000);
  ASSERT_TRUE(started(2));
  preview->answer("send the draft to Maria");
  ASSERT_TRUE(shown(2));
  // The part both passes agree on moves to the first field: "send the draft" was heard twice and
  // is settled, "to Maria" is new and may still change. After a single pass the first field was
  // empty.
  EXPECT_EQ(view.previews.back().first, (PreviewText{"send the draft", "to Maria"}));
  EXPECT_EQ(view.status(), "Listening → Notes · 00:02");  // the timer's text stays the status

  release();
  EXPECT_EQ(view.preview_ends, 1);
  EXPECT_EQ(speech->calls, 1);
  // Differs from the preview in one name on purpose, so any preview text that slipped into the
  // store shows up as "Maria".
  text->result = "Send the draft to Marie.";
  transcribed("send the draft to marie");
  view.bars_gone();
  EXPECT_EQ(view.text, "Send the draft to Marie.");
  EXPECT_EQ(desktop->events.at(0), "insert Send the draft to Marie.");
  for (const std::string& call : store->calls) EXPECT_EQ(call.find("Maria"), std::string::npos) << call;
  ui->advance(5000);  // no pass after the release
  EXPECT_EQ(preview->started(), 2u);
}

// Release always wins: the pass in flight is aborted, the final transcription starts at
// once, and whatever the aborted pass would have said never shows.
TEST_F(PreviewDictation, ReleaseAbortsThePassInFlight) {
  press();
  ui->advance(1000);
  ASSERT_TRUE(started(1));
  // The pass has not been answered, so the release must go ahead without waiting for it.
  release();
  EXPECT_EQ(speech->calls, 1);  // asked before the pass has even noticed
  // Waits for the worker to notice the abort, which happens on its own thread some time after the
  // release.
  ASSERT_TRUE(preview->wait([](const FakePreview::Gate& g) { return g.aborted == 1; }));
  // The aborted pass's worker posts before it ends: once no worker runs, its post is queued.
  ASSERT_TRUE(quillory::testing::wait_until([] { return workers::running() == 0; }));
  ui->run_posted();
  EXPECT_TRUE(view.previews.empty());
  EXPECT_EQ(view.preview_ends, 0);  // nothing was shown, nothing to take away
  transcribed("hello there writer");
  EXPECT_EQ(view.status(), "Inserted · 3 words");
}

TEST_F(PreviewDictation, TheSettingChoosesWhereThePreviewShows) {
  // A missing second value means no preview is expected; an unknown setting such as "sideways"
  // counts as off.
  const std::pair<const char*, std::optional<bool>> rows[] = {
      {"window", false}, {"overlay", true}, {"off", std::nullopt}, {"sideways", std::nullopt}};
  for (const auto& [place, overlay] : rows) {
    // Takes effect at the next press without a new controller, because the settings are read
    // through the callback.
    settings["live_preview"] = place;
    view.previews.clear();
    // The engine's count runs on over all rows, so each row waits for one more pass than it found.
    const std::size_t before = preview->started();
    press();
    ui->advance(1000);
    if (overlay) {
      ASSERT_TRUE(started(before + 1)) << place;
      preview->answer("words");
      ASSERT_TRUE(shown(1)) << place;
      EXPECT_EQ(view.previews.back().second, *overlay) << place;
    } else {
      // Asks the preview itself whether it runs, since waiting for a pass that should not come
      // would prove little and take time.
      EXPECT_EQ(controller->preview()->running(), false) << place;
    }
    // Ends the take without a transcription, so the next row can start from idle.
    controller->cancel_record();
  }
}

// A listener's notice (the desktop bound another key, has no shortcut service) reaches the
// status line through the UI thread and stands in for the idle text until the next arming.
TEST_F(Rig, ListenerNoticeIsShownAndKeptUntilTheHotkeyIsArmedAgain) {
  ASSERT_TRUE(static_cast<bool>(hotkey->notice));
  const size_t before = view.statuses.size();
  hotkey->notice("Hotkey: the desktop bound Dictate to Ctrl+Alt+X");
  EXPECT_EQ(view.statuses.size(), before);  // nothing before the UI thread runs it
  ui->run_posted();
  EXPECT_EQ(view.statuses.back(),
            std::make_pair(std::string("Hotkey: the desktop bound Dictate to Ctrl+Alt+X"), Tone::Warn));
  EXPECT_EQ(controller->hotkey_notice(), "Hotkey: the desktop bound Dictate to Ctrl+Alt+X");
  // Arming again may bind another key, so the old notice no longer holds and is cleared.
  EXPECT_TRUE(controller->apply_hotkey(settings));
  EXPECT_EQ(controller->hotkey_notice(), "");
}

// ---- Retry from the history -------------------------------------------------------------

struct Retried {
  std::vector<std::string> stages;
  // One entry for each time the retry reports its end, so a size of 1 proves it ended exactly
  // once. nullopt means success, a string is the error.
  std::vector<std::optional<std::string>> done;
  // The callbacks point to this object, so it must outlive the retry. Clearing it by assignment is
  // fine, as its address stays the same.
  RetryProgress progress() {
    return {[this](const std::string& s) { stages.push_back(s); },
            [this](const std::optional<std::string>& e) { done.push_back(e); }};
  }
};

struct RetryRig : Rig {
  Retried retried;
  std::vector<bool> busy;
  void SetUp() override {
    // The controller must exist before the callback is registered on it, and a later make() would
    // build one without it.
    Rig::SetUp();
    controller->on_busy_changed([this](bool b) { busy.push_back(b); });
  }
  // Uses id 42, unlike the 7 the fake store hands out, so a call that stored a new record would
  // stand out.
  bool retry() { return controller->retry(42, "/history/take.wav", 3.0, retried.progress()); }
};

TEST_F(RetryRig, UpdatesTheSameRecordAndShowsTheTextLikeARecordButtonDictation) {
  ASSERT_TRUE(retry());
  EXPECT_EQ(speech->wav, "/history/take.wav");
  EXPECT_EQ(speech->prompt, "Quillory");
  EXPECT_EQ(retried.stages, (std::vector<std::string>{"Transcribing…"}));
  EXPECT_EQ(view.status(), "Transcribing…");
  EXPECT_FALSE(view.record_enabled);
  EXPECT_TRUE(view.pulsing);
  // Busy is reported as soon as the retry is accepted, before any transcript arrives.
  EXPECT_EQ(busy, (std::vector<bool>{true}));

  transcribed("hello there writer");
  EXPECT_EQ(retried.stages, (std::vector<std::string>{"Transcribing…", "Cleaning draft…"}));
  EXPECT_EQ(store->calls,
            (std::vector<std::string>{"raw 42 hello there writer",
                                      "cleaned 42 Hello there, writer. Note/Polish shown", "prune 10"}))
      << "no new record, no second audio copy";
  EXPECT_EQ(desktop->events, (std::vector<std::string>{"clipboard Hello there, writer."}));
  EXPECT_EQ(view.status(), "Done · 3 words (also on clipboard)");
  view.bars_gone();
  EXPECT_EQ(view.text, "Hello there, writer.");
  EXPECT_TRUE(view.record_enabled);
  ASSERT_EQ(retried.done.size(), 1u);
  EXPECT_EQ(retried.done[0], std::nullopt);
  EXPECT_EQ(busy, (std::vector<bool>{true, false}));
}

TEST_F(RetryRig, OneDictationAtATime) {
  press();  // recording
  EXPECT_FALSE(retry());
  record(1);
  release();  // processing
  EXPECT_FALSE(retry());
  EXPECT_EQ(speech->calls, 1);
  transcribed("first");
  // One pair for the whole take: busy does not drop to false between recording and processing.
  EXPECT_EQ(busy, (std::vector<bool>{true, false}));

  ASSERT_TRUE(retry());
  EXPECT_FALSE(retry()) << "a second retry while the first runs";
  // Neither the hotkey nor the button may begin a take over a running retry; the start count of 1
  // is the earlier take's.
  press();
  controller->toggle_record();
  EXPECT_EQ(recorder->starts, 1) << "neither the hotkey nor the record button starts a recording";
  EXPECT_FALSE(controller->recording());
  EXPECT_EQ(speech->calls, 2);
  transcribed("second");
  // The refused second retry must not report an end: its false return value is the whole answer.
  EXPECT_EQ(retried.done.size(), 1u);
  press();
  EXPECT_TRUE(controller->recording()) << "free again once the retry has finished";
  EXPECT_EQ(busy, (std::vector<bool>{true, false, true, false, true}));
}

TEST_F(RetryRig, FailuresLeaveTheRecordAndSayWhy) {
  struct Case {
    const char* name;
    std::function<void(RetryRig&)> worker;
    std::vector<std::string> store_calls;
    std::string error, status;
  };
  const Case cases[] = {
      {"transcription fails",
       [](RetryRig& r) { r.speech->on_error("Model not loaded yet"); },
       {},
       "Transcription failed: Model not loaded yet",
       "Transcription failed: Model not loaded yet — audio saved in History"},
      {"hears nothing",
       [](RetryRig& r) { r.speech->on_raw(" \n"); },
       {},
       "Heard nothing. Try again.",
       "Heard nothing. Try again."},
      {"no speech in the take",
       [](RetryRig& r) { r.speech->on_no_speech(); },
       {},
       "No speech heard",
       "No speech heard"},
      {"pipeline throws",
       [](RetryRig& r) {
         // The cleaner throws after the raw text was stored, so the record keeps the new
         // transcript, and that one call is what the case expects.
         r.text->throws = true;
         r.speech->on_raw("some words");
       },
       {"raw 42 some words"},
       "Something went wrong — your dictation is safe in History",
       "Something went wrong — your dictation is safe in History"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store->calls.clear();
    retried = {};
    ASSERT_TRUE(retry());
    c.worker(*this);
    ui->run_posted();
    EXPECT_EQ(store->calls, c.store_calls);
    ASSERT_EQ(retried.done.size(), 1u);
    // The history's caller gets the reason alone; the status line may add where the audio is, as
    // in the transcription failure.
    EXPECT_EQ(retried.done[0], c.error);
    EXPECT_EQ(view.status(), c.status);
    EXPECT_FALSE(controller->busy());
    EXPECT_TRUE(view.record_enabled);
    text->throws = false;
  }
}

// ---- With the real history store ---------------------------------------------------------

struct StoreRig : RetryRig {
  void SetUp() override {
    store_ = real_store();
    // The base SetUp builds a controller on the fake store; the one made next replaces it, so the
    // hotkey and the busy callback have to be set up again.
    RetryRig::SetUp();
    controller = std::make_unique<DictationController>(
        Parts{recorder, store_, speech, text, desktop, hotkey, nullptr, nullptr, nullptr, nullptr}, view, ui,
        [this]() -> const config::Settings& { return settings; });
    controller->apply_hotkey(settings);
    controller->on_busy_changed([this](bool b) { busy.push_back(b); });
    // Starts from an empty history, so the record counts below are not upset by an earlier test.
    fs::remove_all(paths::SUPPORT_DIR());
    // The real store needs a real file to take in, where the fake was content with a path.
    recorder->wav = history::testing::recording();
  }
  void TearDown() override {
    // The time-out lives outside the fixture, so a test that changes it must not leave it behind
    // for the next one.
    history::detail::set_busy_timeout(std::chrono::milliseconds(history::BUSY_TIMEOUT_MS));
  }
  std::shared_ptr<Store> store_;
};

// Clear All while a retry runs: the retry stores nothing, touches no clipboard and says so.
TEST_F(StoreRig, ARetryWhoseRecordWasClearedSaysSoAndKeepsNothing) {
  struct Case {
    const char* name;
    bool while_cleaning;  // cleared after the raw transcript was stored, else before it
  } cases[] = {{"cleared while transcribing", false}, {"cleared while cleaning", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    retried = {};
    desktop->events.clear();
    const std::int64_t id = history::save_recording(recorder->wav, std::nullopt, 2.0);
    const fs::path wav = history::recent(1)[0]["audio_path"].get<std::string>();
    // The retry has to be accepted while the record still exists; the record is cleared afterwards
    // in both cases.
    ASSERT_TRUE(controller->retry(id, wav, 2.0, retried.progress()));
    // The fake cleaner runs this hook in the middle of its work, which puts the clearing between
    // storing the raw text and storing the cleaned one.
    text->while_cleaning = c.while_cleaning ? std::function<void()>([] { history::purge_all(); }) : nullptr;
    if (!c.while_cleaning) history::purge_all();
    transcribed("hello there writer");
    ASSERT_EQ(retried.done.size(), 1u);
    EXPECT_EQ(retried.done[0], std::string(CLEARED_TEXT));
    EXPECT_EQ(view.status(), CLEARED_TEXT);
    EXPECT_TRUE(desktop->events.empty()) << "the clipboard is left as it was";
    // The late texts must not bring a record back after the user cleared the history.
    EXPECT_TRUE(history::recent(100).empty()) << "no record comes back";
    EXPECT_FALSE(controller->busy());
  }
}

// A database another program holds locked costs the UI thread a short wait, not the busy
// time-out: the take is kept for the import and the window goes on.
TEST_F(StoreRig, ALockedHistoryKeepsTheTakeAfterAShortWait) {
  // Opening the history creates its database, which must happen before the lock is taken.
  history::recent(1);  // the database exists
  // Makes the two waits easy to tell apart: with the general time-out the save would wait until
  // the lock goes at 3 s and then succeed, so the status would read as transcribing and not as an
  // error.
  history::detail::set_busy_timeout(std::chrono::seconds(60));
  history::testing::WriteLock lock;
  // Let go well after the UI thread's wait, well before the long time-out.
  std::thread unlock([&lock] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    lock.release();
  });
  press();
  record(2);
  release();
  // The lock is a local that the thread refers to, and the import below needs it released, so the
  // thread is joined first.
  unlock.join();
  const std::string status = view.status();
  EXPECT_EQ(status.rfind("Could not save the recording — database is locked — audio kept in ", 0), 0u)
      << status;
  // The status ends with the path of the kept file, so everything after its last slash is the file
  // name to look for.
  EXPECT_TRUE(fs::exists(paths::RECOVERED_DIR() / fs::path(status).filename())) << status;
  EXPECT_FALSE(controller->busy());
  // Closes the loop: the take kept aside is found by the import and becomes exactly one record.
  const Result<int> imported = history::import_recovered();
  ASSERT_TRUE(imported) << imported.error();
  EXPECT_EQ(*imported, 1);
}

}  // namespace
}  // namespace quillory::dictation
