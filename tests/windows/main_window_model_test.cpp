/*
 * Checks what the main window's status line shows and when its record button is enabled, as model
 * loads, hotkey changes and dictation texts arrive in different orders. Window joins the model to
 * a manual scheduler and keeps the last status drawn and each write to the record button. Beneath
 * passing texts lies an idle text that the model derives from the state of the load and the
 * hotkey; a timed text falls back to it. Time moves only when a test calls advance(), so each
 * reset can be placed to the millisecond.
 */
#include "core/windows/main_window_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "support/manual_scheduler.h"

namespace quillory::windows {
namespace {

using Shown = StatusLine::Shown;

// `ui`, `drawn` and `record` are declared before `model` because it is built with the scheduler
// and with callbacks that write the other two.
struct Window {
  testing::ManualScheduler ui;
  Shown drawn;
  // Keeps the whole sequence of writes; back() is the button's present state and needs at least
  // one write to have happened.
  std::vector<bool> record;
  MainWindowModel model{{[this](const std::string& t, Tone tone) {
                           drawn = {t, tone};
                         },
                         [this](bool on) { record.push_back(on); },
                         {},
                         {}},
                        ui};
  // Starts with an armed hotkey in hold mode, which is what READY describes.
  Window() { model.set_hotkey(true, "<ctrl>+<alt>+d", "hold"); }
  // The last argument of load_finished() tells whether a dictation is under way; here none is, so
  // the idle text may be drawn.
  void loaded() {
    model.load_started("small");
    model.load_finished(true, std::nullopt, false);
  }
};

const Shown READY{"Ready · Ctrl+Alt+D — hold to dictate anywhere", Tone::Muted};
const Shown OUTCOME{"Inserted · 3 words", Tone::Success};
const std::string NO_MODEL =
    "Model load failed: no model — download the small model in Settings, or run \"quillory-cli download "
    "small\"";
const Shown ERROR_TEXT{"Transcription failed: engine failed — audio saved in History", Tone::Error};

// Which text the status line shows after each sequence of writes.
TEST(StatusPrecedence, Table) {
  // Each case runs on a Window of its own, so no timer or failure carries over to the next.
  const struct Case {
    const char* name;
    std::function<void(Window&)> steps;
    Shown expected;
  } cases[] = {
      {"an outcome gives way to the idle text",
       [](Window& w) {
         // No load was started in this case, and the idle text is READY all the same.
         w.model.status().show_for(OUTCOME.text, OUTCOME.tone, 4000);
         w.ui.advance(4000);
       },
       READY},
      {"an outcome shows until its time is up",
       [](Window& w) {
         w.model.status().show_for(OUTCOME.text, OUTCOME.tone, 4000);
         // One millisecond short of the reset, against exactly 4000 in the case above.
         w.ui.advance(3999);
       },
       OUTCOME},
      {"an error after an outcome outlives the outcome's reset",
       [](Window& w) {
         w.model.status().show_for(OUTCOME.text, OUTCOME.tone, 4000);
         w.ui.advance(1600);
         // A text shown without a time cancels the pending reset. Otherwise the one due at 4000
         // would wipe the error during the long advance.
         w.model.status().show(ERROR_TEXT.text, ERROR_TEXT.tone);
         w.ui.advance(60000);
       },
       ERROR_TEXT},
      {"a copy after an outcome resets on its own time",
       [](Window& w) {
         w.model.status().show_for(OUTCOME.text, OUTCOME.tone, 4000);
         w.ui.advance(3000);
         w.model.status().show_for("Copied.", Tone::Success, 2000);
         // The clock stands at 4500: past the outcome's reset at 4000, but before the copy's at
         // 3000 + 2000 = 5000. Only the newer reset may count.
         w.ui.advance(1500);
       },
       {"Copied.", Tone::Success}},
      {"the copy's reset then lands",
       [](Window& w) {
         w.model.status().show_for(OUTCOME.text, OUTCOME.tone, 4000);
         w.model.status().show_for("Copied.", Tone::Success, 2000);
         // The line goes to the idle text, not back to the outcome, although the outcome's own
         // 4000 are not over.
         w.ui.advance(2000);
       },
       READY},
      {"a failed load is the idle text",
       [](Window& w) {
         w.model.load_started("small");
         w.model.load_finished(false, "no model", false);
         // The outcome covers the failure for its time only; the failure is the idle text beneath
         // and comes back.
         w.model.status().show_for(OUTCOME.text, OUTCOME.tone, 4000);
         w.ui.advance(4000);
       },
       {NO_MODEL, Tone::Error}},
      {"the failure goes once a load succeeds",
       [](Window& w) {
         w.model.load_started("small");
         w.model.load_finished(false, "no model", false);
         w.loaded();
       },
       READY},
      {"a load that ends during a dictation leaves its text",
       [](Window& w) {
         w.model.load_started("small");
         w.model.status().show("Listening · 00:01", Tone::Record);
         // The load succeeded, but `true` says a dictation owns the line, so nothing is drawn over
         // it.
         w.model.load_finished(true, std::nullopt, true);
       },
       {"Listening · 00:01", Tone::Record}},
      {"a failed load says so even during a dictation",
       [](Window& w) {
         w.model.load_started("small");
         w.model.status().show("Listening · 00:01", Tone::Record);
         // Unlike a success, a failure is drawn even though a dictation is running.
         w.model.load_finished(false, "no model", true);
       },
       {NO_MODEL, Tone::Error}},
      {"download progress",
       [](Window& w) {
         w.model.load_started("base");
         w.model.load_progress(42);
       },
       {"Downloading base model… 42%", Tone::Muted}},
      {"a hotkey that is not armed is not claimed",
       [](Window& w) {
         w.loaded();
         w.model.set_hotkey(false, "<ctrl>+<bogus>", "hold");
         // Changing the hotkey is followed by show_idle() so that the line is drawn from the new
         // state.
         w.model.status().show_idle();
       },
       {"Ready", Tone::Muted}},
      {"toggle mode taps",
       [](Window& w) {
         w.loaded();
         w.model.set_hotkey(true, "<cmd>+<option>+d", "toggle");
         w.model.status().show_idle();
       },
       {"Ready · Cmd+Option+D — tap to dictate anywhere", Tone::Muted}},
      {"a hotkey that could not be armed stays in view after the load",
       [](Window& w) {
         w.model.set_hotkey(false, "<ctrl>+<bogus>", "hold");
         // Set before the load ends, so a success must not cover the problem with "Ready".
         w.model.set_hotkey_problem({"Hotkey failed — check format in Settings", Tone::Error});
         w.loaded();
       },
       {"Hotkey failed — check format in Settings", Tone::Error}},
      {"and goes once the hotkey is armed",
       [](Window& w) {
         w.model.set_hotkey_problem({"Hotkey failed — check format in Settings", Tone::Error});
         w.loaded();
         w.model.set_hotkey(true, "<ctrl>+<alt>+d", "hold");
         // An empty Shown clears the problem, after which the idle text names the hotkey again.
         w.model.set_hotkey_problem({});
         w.model.status().show_idle();
       },
       READY},
      {"an empty hotkey is not claimed",
       [](Window& w) {
         w.loaded();
         // Reported as armed, yet with no keys to name; the text leaves the hotkey out rather than
         // showing an empty one.
         w.model.set_hotkey(true, "", "hold");
         w.model.status().show_idle();
       },
       {"Ready", Tone::Muted}},
  };
  for (const Case& c : cases) {
    Window w;
    c.steps(w);
    EXPECT_EQ(w.drawn.text, c.expected.text) << c.name;
    EXPECT_EQ(w.drawn.tone, c.expected.tone) << c.name;
  }
}

// The button needs both a model that works and the controller's consent, so the test changes one
// at a time and checks that the other still holds it back.
TEST(MainWindowModel, RecordButtonNeedsALoadedModelAndAFreeController) {
  Window w;
  w.model.load_started("small");
  EXPECT_FALSE(w.model.record_enabled());
  w.model.dictation_allows_record(false);  // a hotkey take during the load is processed
  w.model.dictation_allows_record(true);   // and ends: the model is still loading
  EXPECT_EQ(w.record.back(), false);
  w.model.load_finished(true, std::nullopt, false);
  EXPECT_EQ(w.record.back(), true);
  w.model.dictation_allows_record(false);
  EXPECT_EQ(w.record.back(), false);
  w.model.dictation_allows_record(true);
  // A change of size: dictation goes on with the model that works until the new one loads.
  w.model.load_started("base");
  // Starting to load a second size does not disable the button, as "small" still works.
  EXPECT_EQ(w.record.back(), true);
  EXPECT_EQ(w.drawn.text, "Loading base model…");
  w.model.load_progress(10);
  EXPECT_EQ(w.drawn.text, "Downloading base model… 10%");
  // A take meanwhile: its texts stand against the download's progress.
  w.model.status().show("Listening · 00:01", Tone::Record);
  w.model.load_progress(11);
  // The progress is not drawn while a dictation's text is up.
  EXPECT_EQ(w.drawn.text, "Listening · 00:01");
  w.model.status().show_for(OUTCOME.text, OUTCOME.tone, 4000);
  w.model.load_progress(12);
  EXPECT_EQ(w.drawn, OUTCOME);
  w.ui.advance(4000);
  // Once the outcome's time is over the line is free, and the next progress report shows again.
  w.model.load_progress(13);
  EXPECT_EQ(w.drawn.text, "Downloading base model… 13%");
  w.model.load_finished(true, std::nullopt, false);
  EXPECT_EQ(w.record.back(), true);
  EXPECT_EQ(w.drawn, READY);
}

// A size that cannot load leaves the last one that works in effect, and says why.
TEST(MainWindowModel, AFailedChangeKeepsTheWorkingSize) {
  Window w;
  w.loaded();
  w.model.load_started("medium");
  // load_finished() returns the size in effect afterwards: "small" here, since "medium" failed,
  // and an empty string when no size has ever loaded.
  EXPECT_EQ(w.model.load_finished(false, "not downloaded", false), "small");
  EXPECT_EQ(w.model.model(), MainWindowModel::Model::Ready);
  EXPECT_TRUE(w.model.record_enabled());
  EXPECT_EQ(w.drawn,
            (Shown{"Could not load the medium model: not downloaded — still using small", Tone::Error}));
  EXPECT_FALSE(w.model.needs_load("small"));
  EXPECT_TRUE(w.model.needs_load("medium")) << "asked again: tried again";
  // With a working model the failure is only a passing text, so show_idle() brings back READY; a
  // failed first load would have stayed as the idle text.
  w.model.status().show_idle();
  EXPECT_EQ(w.drawn, READY);

  // Without a model that works, a failure is the idle text and recording stays off.
  Window first;
  first.model.load_started("base");
  EXPECT_EQ(first.model.load_finished(false, "offline", false), "");
  EXPECT_EQ(first.model.model(), MainWindowModel::Model::Failed);
  EXPECT_FALSE(first.model.record_enabled());
}

TEST(MainWindowModel, ApplyLoadsANewSizeOrAfterAFailure) {
  Window w;
  w.model.load_started("small");
  // Asked while "small" is still loading: another size needs a load of its own.
  EXPECT_TRUE(w.model.needs_load("base"));
  w.model.load_finished(true, std::nullopt, false);
  EXPECT_FALSE(w.model.needs_load("small"));
  EXPECT_TRUE(w.model.needs_load("base"));
  Window first;
  first.model.load_started("base");
  first.model.load_finished(false, "offline", false);
  EXPECT_EQ(first.model.model(), MainWindowModel::Model::Failed);
  EXPECT_TRUE(first.model.needs_load("base")) << "the same size, failed: tried again";
}

}  // namespace
}  // namespace quillory::windows
