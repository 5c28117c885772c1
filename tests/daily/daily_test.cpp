// A writer's daily controls decided in core: the language cycle and the "auto among listed"
// choice, the remote commands that carry them, and the language and paste-last hotkeys
// through the controller (fakes, a manual clock).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>

#include "core/dictation/dictation.h"
#include "core/frame/config.h"
#include "core/frame/paths.h"
#include "core/frame/remote_control.h"
#include "core/speech/languages.h"
#include "core/speech/transcribe.h"
#include "support/dictation_fakes.h"
#include "support/manual_scheduler.h"

namespace quillory {
namespace {

using languages::AUTO;
using Probs = std::vector<std::pair<std::string, float>>;
using List = std::vector<std::string>;

TEST(Languages, CycleTable) {
  struct Row {
    List list;
    std::string active, next;
  };
  // "auto" is a stop in the cycle like any code: from "de" to "auto", then back to "en". A list of
  // one leads back to itself.
  const Row rows[] = {
      {{"en", "de"}, "en", "de"},
      {{"en", "de"}, "de", "en"},  // wraps round
      {{"en", "de", "auto"}, "de", "auto"},
      {{"en", "de", "auto"}, "auto", "en"},
      {{"en", "de"}, "fr", "en"},  // not listed: the first
      {{}, "fr", "fr"},            // no list: the single language stays
      {{"de"}, "de", "de"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(languages::next_language(row.list, row.active), row.next) << row.active;
}

// The pick is the highest probability among the listed codes, with AUTO left out of the contest.
// In the second row nl (0.6) is skipped as unlisted and de (0.3) beats en (0.1).
TEST(Languages, AutoAmongListedTakesTheMostProbableListedOne) {
  struct Row {
    const char* name;
    Probs probs;
    List list;
    std::optional<std::string> chosen;
  };
  // The fallback skips AUTO as well: {AUTO, "es", "it"} with only French detected gives "es". When
  // AUTO is all there is, no code can be named and the result is nullopt.
  const Row rows[] = {
      {"listed wins", {{"en", 0.2f}, {"de", 0.7f}, {"nl", 0.1f}}, {"en", "de", AUTO}, "de"},
      // Dutch is most probable overall, but the writer speaks English or German only.
      {"unlisted ignored", {{"nl", 0.6f}, {"de", 0.3f}, {"en", 0.1f}}, {"en", "de", AUTO}, "de"},
      {"order of the list does not matter", {{"en", 0.5f}, {"de", 0.4f}}, {"de", AUTO, "en"}, "en"},
      {"none of them detected: the first listed", {{"fr", 0.9f}}, {AUTO, "es", "it"}, "es"},
      {"no probabilities at all", {}, {"en", "de"}, "en"},
      {"only auto listed", {{"en", 0.9f}}, {AUTO}, std::nullopt},
  };
  for (const Row& row : rows)
    EXPECT_EQ(languages::most_probable_listed(row.probs, row.list), row.chosen) << row.name;
}

TEST(Languages, WhatTheRecogniserGetsFromTheSettings) {
  // `language` is nullopt when the recogniser should detect, and `choices` then narrows the
  // detection to the listed codes. A fixed language leaves `choices` empty. `tag` is the text for
  // the status line, empty when no list is set and one language is fixed.
  struct Row {
    config::Settings settings;
    std::optional<std::string> language;
    List choices;
    std::string tag;
  };
  // Codes are lower-cased and AUTO is dropped on the way to the choices: {"en", "DE", AUTO}
  // becomes {"en", "de"}. An empty language also means detection but takes no choices from the
  // list. A plain string in place of a list is split at commas and trimmed.
  const Row rows[] = {
      {{{"language", "de"}}, "de", {}, ""},                                 // today's single language
      {{{"language", "de"}, {"languages", {"en", "de"}}}, "de", {}, "DE"},  // listed, active shown
      {{{"language", AUTO}, {"languages", {"en", "DE", AUTO}}}, std::nullopt, {"en", "de"}, "AUTO"},
      {{{"language", ""}, {"languages", {"en"}}}, std::nullopt, {}, "AUTO"},  // detect any language
      {{{"language", AUTO}, {"languages", " en, de "}}, std::nullopt, {"en", "de"}, "AUTO"},  // hand-written
  };
  for (const Row& row : rows) {
    const speech::TranscribeOptions options = transcribe::options_from(row.settings, std::nullopt);
    EXPECT_EQ(options.language, row.language) << row.settings.dump();
    EXPECT_EQ(options.language_choices, row.choices) << row.settings.dump();
    EXPECT_EQ(languages::status_tag(row.settings), row.tag) << row.settings.dump();
  }
}

// The ".en" ending marks the model, also in a directory path with a trailing slash. "en" and AUTO
// are never named in the refusal, the other codes keep their list order, and an empty string means
// the model is accepted.
TEST(Languages, EnglishOnlyModelsRefuseOtherLanguages) {
  EXPECT_EQ(languages::english_only_refusal("small.en", {"en", "de", AUTO, "fr"}),
            "This model knows English only — choose a model without \".en\" for de, fr");
  EXPECT_EQ(languages::english_only_refusal("/models/faster-whisper-base.en/", {"de"}),
            "This model knows English only — choose a model without \".en\" for de");
  EXPECT_EQ(languages::english_only_refusal("small.en", {"en", AUTO}), "");
  EXPECT_EQ(languages::english_only_refusal("small", {"de"}), "");
}

TEST(RemoteCommands, LinesBothWays) {
  using remote_control::Verb;
  struct Row {
    const char* line;
    std::optional<Verb> verb;
    std::string argument;
  };
  // The argument is trimmed and lower-cased, so "DE " arrives as "de". "language" is valid only
  // after "dictate" and needs a code, while "paste-last" stands on its own and is refused after
  // "dictate".
  const Row rows[] = {
      {"dictate start", Verb::Start, ""},
      {"dictate language next", Verb::Language, "next"},
      {"dictate language DE ", Verb::Language, "de"},
      {"paste-last", Verb::PasteLast, ""},
      {"dictate language ", std::nullopt, ""},
      {"dictate paste-last", std::nullopt, ""},
      {"language de", std::nullopt, ""},
  };
  for (const Row& row : rows) {
    const auto command = remote_control::parse_command(row.line);
    ASSERT_EQ(command.has_value(), row.verb.has_value()) << row.line;
    // A refused line has no verb or argument to compare, and reading `row.verb` would be invalid
    // for it.
    if (!command) continue;
    EXPECT_EQ(command->verb, *row.verb) << row.line;
    EXPECT_EQ(command->argument, row.argument) << row.line;
    // What is sent parses back to the same command.
    const auto again = remote_control::parse_command(remote_control::command_line(*command));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->argument, command->argument);
  }
}

TEST(DailySettings, NewKeysRoundTripAndOldFilesKeepWorking) {
  config::Settings settings = config::load_config(config::KeyStore::Later);
  // These three pin the values before the new keys are set: no languages, no named microphone,
  // cues off.
  EXPECT_EQ(config::View(settings).languages(), List{});
  EXPECT_EQ(config::View(settings).microphone(), "");
  EXPECT_FALSE(config::View(settings).sound_cues());
  settings["languages"] = {"en", "de", AUTO};
  settings["language_hotkey"] = "<ctrl>+<alt>+l";
  settings["paste_last_hotkey"] = "<ctrl>+<alt>+v";
  settings["microphone"] = "USB Mic";
  settings["sound_cues"] = true;
  ASSERT_TRUE(config::save_config(settings).ok());
  // Loaded into a second object, so the values checked below have been through the saved file and
  // not just through memory.
  const config::Settings loaded = config::load_config(config::KeyStore::Later);
  const config::View view(loaded);
  EXPECT_EQ(view.languages(), (List{"en", "de", AUTO}));
  EXPECT_EQ(view.language_hotkey(), "<ctrl>+<alt>+l");
  EXPECT_EQ(view.paste_last_hotkey(), "<ctrl>+<alt>+v");
  EXPECT_EQ(view.microphone(), "USB Mic");
  EXPECT_TRUE(view.sound_cues());
}

// ---- The hotkeys through the controller -----------------------------------------------

using namespace testing::fakes;

// Status lines and outcomes go into one list, so status() gives the latest of either kind.
// `settings` has to point at the fixture's settings before the first language switch, because
// set_language writes through it without a check.
struct RecordingView : QuietView {
  std::vector<std::string> statuses;
  std::vector<std::string> languages;
  config::Settings* settings = nullptr;
  void set_status(const std::string& t, Tone) override { statuses.push_back(t); }
  void show_outcome(const std::string& t, Tone) override { statuses.push_back(t); }
  // The write-back matters: the controller reads its settings through a callback, so without it
  // each press would start from "en" again and the cycle would stick at "de".
  void set_language(const std::string& code) override {
    languages.push_back(code);
    (*settings)["language"] = code;  // as the window keeps it
  }
  std::string status() const { return statuses.empty() ? "" : statuses.back(); }
};

// The fakes are shared with the controller, so a test can press a key or set a recording length
// from outside and read back what was done. The three hotkeys are separate objects so that each
// can be pressed by itself.
struct Controls : ::testing::Test {
  std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<FakeHotkey> hotkey = std::make_shared<FakeHotkey>();
  std::shared_ptr<FakeHotkey> language_key = std::make_shared<FakeHotkey>();
  std::shared_ptr<FakeHotkey> paste_key = std::make_shared<FakeHotkey>();
  std::shared_ptr<testing::ManualScheduler> ui = std::make_shared<testing::ManualScheduler>();
  RecordingView view;
  config::Settings settings = {{"hotkey_enabled", true},
                               {"hotkey", "<ctrl>+<alt>+d"},
                               {"hotkey_mode", "hold"},
                               {"language", "en"},
                               {"languages", {"en", "de", AUTO}},
                               {"language_hotkey", "<ctrl>+<alt>+l"},
                               {"paste_last_hotkey", "<ctrl>+<alt>+v"}};
  // Declared last and so destroyed first, while the view and settings it was given access to still
  // exist.
  std::unique_ptr<dictation::DictationController> controller;

  void SetUp() override {
    view.settings = &settings;
    controller = std::make_unique<dictation::DictationController>(
        dictation::Parts{recorder, store, std::make_shared<FakeSpeech>(), std::make_shared<FakeText>(),
                         desktop, hotkey, nullptr, nullptr, language_key, paste_key},
        view, ui, [this]() -> const config::Settings& { return settings; });
    controller->apply_hotkey(settings);
  }
  // Posts from a worker reach the UI thread a little later.
  void run_until(const std::function<bool()>& done) {
    // Waits at most 500 × 5 ms, about 2.5 seconds, and returns without sleeping if the condition
    // already holds. The condition is evaluated many times, so it must not change anything. A
    // failed ASSERT leaves only this helper; the calling test goes on.
    for (int i = 0; i < 500 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ui->run_posted();
    }
    ASSERT_TRUE(done());
  }
};

TEST_F(Controls, LanguageHotkeyCyclesAndTheTakeShowsIt) {
  EXPECT_EQ(language_key->combination, "<ctrl>+<alt>+l");
  // The language key is a toggle even though the fixture sets the dictation key to "hold".
  EXPECT_EQ(language_key->mode, "toggle");
  // Starting from "en", four presses go once round the list of three and one step further, which
  // covers the wrap. Each press only posts work, so the posted queue has to run before the setting
  // is read.
  for (const char* expected : {"de", AUTO, "en", "de"}) {
    language_key->activate();
    ui->run_posted();
    EXPECT_EQ(settings["language"], expected);
  }
  EXPECT_EQ(view.status(), "Language · DE");
  // The fake reports this fixed length, hence 00:03 in the status both before and after the clock
  // is advanced.
  recorder->seconds = 3;
  hotkey->activate();
  ui->run_posted();
  EXPECT_EQ(view.status(), "Listening → Notes · 00:03 · DE");
  // Switching during the take shows at the next tick.
  language_key->activate();
  ui->run_posted();
  // The language change alone does not redraw the listening line; the timer does, so the clock has
  // to move by one tick.
  ui->advance(dictation::TIMER_MS);
  EXPECT_EQ(view.status(), "Listening → Notes · 00:03 · AUTO");
}

TEST_F(Controls, LanguageByRemoteControl) {
  // The reply callback holds a reference to the local `answer`, so the reply has to come while
  // run_posted() runs, before the lambda returns.
  const auto send = [&](const std::string& argument) {
    std::string answer;
    controller->remote_port()(remote_control::Command(remote_control::Verb::Language, argument),
                              [&](const std::string& a) { answer = a; });
    ui->run_posted();
    return answer;
  };
  EXPECT_EQ(send("next"), "ok: language de");
  EXPECT_EQ(send("fr"), "ok: language fr");  // any code, listed or not
  EXPECT_EQ(settings["language"], "fr");
  // A refused code must leave the setting as it was, which the next line checks against the "fr"
  // set before.
  EXPECT_EQ(send("français"), "error: \"français\" is no language code (en, de, …, or auto)");
  EXPECT_EQ(settings["language"], "fr");
  // With an empty list "next" is answered with an error, although next_language() itself would
  // just hand back the active code.
  settings["languages"] = config::Settings::array();
  EXPECT_EQ(send("next"), "error: the languages setting lists none to switch between");
}

TEST_F(Controls, PasteLastInsertsTheNewestTextAgain) {
  store->last = "Hello again.";
  paste_key->activate();
  ui->run_posted();
  // The text comes back from a worker thread, so one run of the posted queue may be too early.
  run_until([&] { return !view.statuses.empty(); });
  EXPECT_EQ(desktop->events, std::vector<std::string>{"insert Hello again."});
  EXPECT_EQ(view.status(), "Inserted · 2 words");

  // By remote control, with nothing to insert, and while a take records.
  std::string answer;
  const auto remote = [&] {
    // Clearing comes first: a reply left from the previous call would satisfy run_until() at once
    // and be checked as the new one.
    answer.clear();
    controller->remote_port()(remote_control::Verb::PasteLast, [&](const std::string& a) { answer = a; });
    ui->run_posted();
    run_until([&] { return !answer.empty(); });
  };
  // Text that ends up on the clipboard is still a success for the sender, with its own wording,
  // and the fake logs it as an insert.
  desktop->insert_result = "clipboard";
  remote();
  EXPECT_EQ(answer, "ok: on clipboard");
  store->last.reset();
  remote();
  EXPECT_EQ(answer, std::string("error: ") + dictation::NO_LAST_TEXT);
  EXPECT_EQ(view.status(), dictation::NO_LAST_TEXT);
  // Starts a take, during which paste-last is refused and the reply names the state instead.
  controller->toggle_record();
  remote();
  EXPECT_EQ(answer, "busy: listening");
  // The two inserts are the hotkey press and the clipboard case; the empty store and the running
  // take add none.
  EXPECT_EQ(std::count_if(desktop->events.begin(), desktop->events.end(),
                          [](const std::string& e) { return e.starts_with("insert"); }),
            2);  // nothing more was inserted
}

// Start, stop, done and error, each once, and only with the setting on; the start cue's
// sound is kept out of the take.
TEST_F(Controls, SoundCuesFollowTheTake) {
  // The fixture keeps no handle on its speech fake, so this test builds its own controller around
  // one it can make succeed or fail. The recorder and desktop are the fixture's, which is why
  // their logs are cleared for each pass.
  auto speech = std::make_shared<FakeSpeech>();
  auto text = std::make_shared<FakeText>();
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on);
    settings["sound_cues"] = on;
    desktop->events.clear();
    recorder->hushes.clear();
    dictation::DictationController c(
        dictation::Parts{recorder, store, speech, text, desktop, hotkey, nullptr, nullptr, nullptr, nullptr},
        view, ui, [this]() -> const config::Settings& { return settings; });
    c.apply_hotkey(settings);
    recorder->seconds = 2;
    c.toggle_record();
    ui->run_posted();  // the first audio
    c.toggle_record();
    // The first take ends with text and so with the done cue; the second, below, ends with an
    // engine error and the error cue.
    speech->on_raw("hello");
    ui->run_posted();
    c.toggle_record();
    ui->run_posted();
    c.toggle_record();
    speech->on_error("engine failed");
    ui->run_posted();
    const auto cue = [](cues::Cue q) { return "cue " + std::to_string(static_cast<int>(q)); };
    const std::vector<std::string> cued =
        on ? std::vector<std::string>{cue(cues::Cue::Start), cue(cues::Cue::Stop), cue(cues::Cue::Done),
                                      cue(cues::Cue::Start), cue(cues::Cue::Stop), cue(cues::Cue::Error)}
           : std::vector<std::string>{};
    // The desktop fake logs other events too, such as inserts, so only the cue entries are
    // compared, in order.
    std::vector<std::string> got;
    std::copy_if(desktop->events.begin(), desktop->events.end(), std::back_inserter(got),
                 [](const std::string& e) { return e.starts_with("cue"); });
    EXPECT_EQ(got, cued);
    // Parentheses choose the count-and-value constructor: two copies of the hush length, one for
    // each take started, or none with cues off. Braces would make a list of two numbers instead.
    const std::vector<double> hushed(on ? 2 : 0, cues::START_HUSH_SECONDS);
    EXPECT_EQ(recorder->hushes, hushed);
  }
}

TEST_F(Controls, UnsetHotkeysListenForNothing) {
  settings["language_hotkey"] = "";
  settings["paste_last_hotkey"] = "";
  // Applies the settings again over the call in SetUp. An empty combination switches off just that
  // key, and the dictation key has to keep running.
  controller->apply_hotkey(settings);
  EXPECT_FALSE(language_key->running);
  EXPECT_FALSE(paste_key->running);
  EXPECT_TRUE(hotkey->running);
}

}  // namespace
}  // namespace quillory
