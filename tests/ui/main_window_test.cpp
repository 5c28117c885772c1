/*
 * Drives a real QuilloryApp on the test thread and checks what a writer would see: texts, colours,
 * layout, the settings file, the clipboard and the secondary windows. Most tests get their window
 * from the fixture's settled_window(), which fills in fake parts and a hand-moved clock, then act
 * through the window's controls or ports. Workers answer by posting to the UI thread, so a test
 * has to pump events before such a result can show. The last tests leave the window out and check
 * that the poster and scheduler beneath it run work once, on the right thread, and drop it when
 * their target is gone.
 */
#include "ui/main_window.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QWindow>
#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "core/frame/paths.h"
#include "speech/fake_hub.h"
#include "support/dictation_fakes.h"
#include "support/test_support.h"
#include "ui/appearance.h"
#include "ui/controls.h"
#include "ui/voice_bars.h"
#include "ui_support.h"

namespace quillory::ui {
namespace {

using namespace std::chrono_literals;
using namespace theme;

// Parses the file afresh on each call, so a test compares what reached the disk and not the
// window's own map, which changes earlier.
config::Settings saved_settings() {
  return config::Settings::parse(testing::read_file(paths::SETTINGS_PATH()));
}
// Settings are saved on a worker: waits until the file holds `value` under `key`.
bool saved_eventually(const char* key, const char* value) {
  // Pumping events inside the wait lets results posted to the UI thread arrive while the worker
  // writes.
  return testing::wait_until([&] {
    QCoreApplication::processEvents();
    // The existence check comes first and short-circuits: before the first save there may be no
    // file for saved_settings() to read.
    return std::filesystem::exists(paths::SETTINGS_PATH()) && saved_settings()[key] == value;
  });
}

// Fixture for the tests below. The clock is a member, so a test can move time or run posted work
// after the window has taken its own share of the pointer. The `desktop` used by the tests comes
// from the base class and is not the FakeDesktop that fake_parts() makes.
class MainWindow : public testing::UiTest {
 protected:
  // The window once its start-up model load has ended (no model here, so it failed).
  std::unique_ptr<QuilloryApp> settled_window(QuilloryApp::Options options = {}) {
    // Only what the caller left out is filled in. Options of {factory, nullptr, std::nullopt}
    // therefore keep their factory and still get the fixture's clock and a fresh set of fakes.
    if (!options.scheduler) options.scheduler = scheduler;
    if (!options.parts) options.parts = fake_parts();
    auto window = std::make_unique<QuilloryApp>(std::move(options));
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void and this
    // one returns the window. A wait that runs out is reported, yet the test goes on with the
    // unsettled window.
    EXPECT_TRUE(testing::wait_until([&] {
      QCoreApplication::processEvents();
      return window->status_text() != "Warming up…";
    }));
    return window;
  }

  // Time stands still until a test calls advance(), so delays of seconds are checked to the
  // millisecond without waiting.
  std::shared_ptr<testing::ManualScheduler> scheduler = std::make_shared<testing::ManualScheduler>();
  // A hotkey that arms without a keyboard, so the window's own texts stay in view.
  static dictation::Parts fake_parts() {
    using namespace testing::fakes;
    // New fakes on each call, so two windows in one test share no state. A test that has to steer
    // one of them builds the same list itself, in this order, and keeps its own pointer to that
    // one.
    return parts_of(std::make_shared<FakeRecorder>(), std::make_shared<FakeStore>(),
                    std::make_shared<FakeSpeech>(), std::make_shared<FakeText>(),
                    std::make_shared<FakeDesktop>(), std::make_shared<FakeHotkey>());
  }
};

// Builds the window directly, since settled_window() waits until the first status has gone. No
// event is processed before the status checks, so they see what construction alone leaves behind.
TEST_F(MainWindow, ConstructionBuildsTheWindowInItsFirstState) {
  testing::write_file(paths::SETTINGS_PATH(),
                      R"({"mode": "Reply", "model_size": "tiny", "appearance": "dark"})");

  QuilloryApp window(QuilloryApp::Options{{}, nullptr, fake_parts()});
  EXPECT_EQ(window.windowTitle(), "Quillory");
  // 680×580 as far as the screen allows (the offscreen one is 800×600).
  const QSize room = window.screen()->availableGeometry().size() - QSize(16, 48);
  // Worked through for a fully available 800×600 screen: room is 784×552, so the expected size is
  // 680×552. The width fits and the height is cut by 28. On a larger screen the full 680×580 is
  // expected.
  EXPECT_EQ(window.size(), QSize(680, 580).boundedTo(room));
  EXPECT_EQ(window.minimumSize(), QSize(560, 500));
  EXPECT_TRUE(std::filesystem::is_directory(paths::MODELS_DIR()));
  EXPECT_TRUE(std::filesystem::is_directory(paths::HISTORY_DIR()));
  EXPECT_EQ(window.settings()["mode"], "Reply");
  EXPECT_EQ(Appearance::instance().mode(), "dark");

  // "Loading model…" is replaced before the window is ever drawn.
  EXPECT_EQ(window.status_text(), "Warming up…");
  EXPECT_EQ(window.status_colour(), MUTED);
  EXPECT_EQ(window.controls().mode_seg->get(), "Reply");
  // The file written above holds no intensity, so "Polish" has to come from the defaults, while
  // "Reply" comes from the file.
  EXPECT_EQ(window.controls().intensity_seg->get(), "Polish");
  EXPECT_EQ(window.controls().mode_seg->count(), 4);
  EXPECT_EQ(window.controls().intensity_seg->count(), 3);

  // One row per button. Recording is off because no model has loaded yet, and copying is off in a
  // new window; the other four work from the start.
  struct Button {
    QPushButton* button;
    const char* text;
    QSize size;
    bool enabled;
  } buttons[] = {
      {window.controls().record_btn, "●", {64, 64}, false},
      {window.controls().copy_btn, "⧉", {52, 52}, false},
      {window.controls().history_btn, "↺", {52, 52}, true},
      {window.controls().settings_btn, "⚙", {52, 52}, true},
      {window.controls().theme_btn, "☾", {52, 52}, true},
      {window.controls().create_voice_btn, "Create My Voice", {140, 52}, true},
  };
  for (const auto& b : buttons) {
    EXPECT_EQ(b.button->text(), b.text);
    EXPECT_EQ(b.button->size(), b.size) << b.text;
    EXPECT_EQ(b.button->isEnabled(), b.enabled) << b.text;
  }
  // The record button has a fill of its own, SURFACE_HI, where the copy button has the plain
  // SURFACE.
  EXPECT_EQ(colour_of(window.controls().record_btn, "fill"), SURFACE_HI);
  EXPECT_EQ(colour_of(window.controls().record_btn, "text"), RECORD);
  EXPECT_EQ(colour_of(window.controls().copy_btn, "fill"), SURFACE);

  EXPECT_EQ(window.controls().footer->text(),
            "Quillory v0.1.0 · local-first · your words never leave this computer unless you say so");
  EXPECT_EQ(window.controls().voice_bars->parentWidget(), window.controls().text_box);
  EXPECT_TRUE(window.controls().voice_bars->isHidden()) << "placed only while a dictation runs";
  EXPECT_FALSE(window.controls().text_box->isReadOnly());
  EXPECT_FALSE(window.controls().ax_banner);

  // Showing the window makes Qt activate its layout; before that the children's geometry would not
  // yet be the laid-out one that the row checks compare.
  window.show();
  struct Font {
    QWidget* widget;
    int px;
  } fonts[] = {{window.controls().status_label, 13},
               {window.controls().text_box, 14},
               {window.controls().footer, 10},
               {window.controls().record_btn, 22},
               {window.controls().copy_btn, 18}};
  for (const auto& f : fonts)
    EXPECT_EQ(f.widget->font().pixelSize(), f.px) << f.widget->metaObject()->className();
  // Rows top to bottom, the text box taking the extra height.
  EXPECT_LT(window.controls().status_label->geometry().bottom(),
            window.controls().mode_seg->geometry().top());
  EXPECT_LT(window.controls().mode_seg->geometry().bottom(), window.controls().text_box->geometry().top());
  // geometry() is relative to a widget's direct parent. The button's corner is mapped to the
  // window first, so that both sides of the comparison use the window's coordinates.
  EXPECT_LT(window.controls().text_box->geometry().bottom(),
            window.controls().record_btn->mapTo(&window, QPoint(0, 0)).y());
  EXPECT_GT(window.controls().text_box->height(), 250);
  EXPECT_EQ(window.controls().text_box->geometry().left(), 24);
  // The point (5, 5) lies in the margin, left of the text box that starts at 24, so it shows bare
  // background and no control.
  EXPECT_EQ(testing::pixel(testing::render(&window), 5, 5), "#20262E") << "BG in dark mode";
}

// Checks the fitting twice: first fit_status() alone with fixed metrics and width, then through a
// shown window, where label, tooltip and stored text have to differ in the right way.
TEST_F(MainWindow, TheStatusLineFitsLongTextsAndKeepsWhatMatters) {
  QFont font;
  // The same pixel size that the status label is expected to have in the window, so the text is
  // measured at a realistic size.
  font.setPixelSize(13);
  const QFontMetrics metrics(font);
  const int width = 400;
  const QString long_app =
      "Notes — a very long document title that goes on and on about many things — Firefox";
  // Each case carries its own check, as the rules differ by kind of text: a listening text is
  // elided in the middle, a text with a path is broken before the path, and a long error without a
  // path keeps its end.
  struct Case {
    const char* name;
    QString text;
    std::function<void(const QString&)> check;
  } cases[] = {
      {"short text as it is", "Inserted · 12 words",
       [](const QString& shown) { EXPECT_EQ(shown, "Inserted · 12 words"); }},
      {"listening keeps its timer", "Listening → " + long_app + " · 01:07",
       [&](const QString& shown) {
         EXPECT_TRUE(shown.startsWith("Listening → Notes")) << shown.toStdString();
         EXPECT_TRUE(shown.endsWith("Firefox · 01:07")) << "the name is shortened in the middle";
         EXPECT_TRUE(shown.contains("…"));
         EXPECT_LE(metrics.horizontalAdvance(shown), width);
       }},
      {"a path gets a line of its own",
       "Could not save the recording — disk full — audio kept in "
       "/home/writer/.local/share/Quillory/audio/x.wav",
       [](const QString& shown) {
         EXPECT_EQ(shown,
                   "Could not save the recording — disk full — audio kept in\n"
                   "/home/writer/.local/share/Quillory/audio/x.wav");
       }},
      {"a long error is left whole for the line to wrap",
       "Model load failed: the tiny model is not downloaded and the hub could not be reached (offline)",
       [](const QString& shown) { EXPECT_TRUE(shown.endsWith("(offline)")); }},
  };
  for (const Case& c : cases) {
    // The checks inside the lambdas don't know which case they belong to; the trace adds its name
    // to a failure.
    SCOPED_TRACE(c.name);
    c.check(fit_status(c.text, metrics, width));
  }
  // The result is the folder that holds the file, not the file itself. A text without a path gives
  // an empty string, so there is no folder to open.
  EXPECT_EQ(status_folder("audio kept in /home/writer/audio/x.wav"), "/home/writer/audio");
  EXPECT_EQ(status_folder("Inserted · 12 words"), "");

  auto window = settled_window();
  window->show();
  // Taken after show(), as the size to hold: a long status must be shortened to fit the window and
  // must not push it wider.
  const QSize size = window->size();
  // The title is used twice so that the text is too long for the window's whole width, not just
  // for the 400 pixels used above.
  const QString listening = "Listening → " + long_app + long_app + " · 00:03";
  window->set_status(listening, RECORD);
  QCoreApplication::processEvents();
  EXPECT_EQ(window->size(), size);
  // status_text() keeps the whole text while the label shows the shortened one. Other code
  // compares and restores statuses by the whole text, and the tooltip lets the writer read it.
  EXPECT_EQ(window->status_text(), listening);
  EXPECT_TRUE(window->controls().status_label->text().endsWith(" · 00:03"));
  EXPECT_EQ(window->controls().status_label->toolTip(), listening);
  // A path's folder opens on a click.
  window->set_status("Could not save the recording — disk full — audio kept in /tmp/q/take.wav", ERROR);
  // The click goes to the label itself. The fixture's desktop records the request, so the path
  // /tmp/q/take.wav has to arrive there as its folder, /tmp/q, exactly once.
  QTest::mouseClick(window->controls().status_label, Qt::LeftButton);
  EXPECT_EQ(desktop->edited_files(), std::vector<std::filesystem::path>{"/tmp/q"});
}

TEST_F(MainWindow, AFailedModelLoadSaysWhyAndKeepsRecordingOff) {
  // The size is set explicitly because the hint checked below names it twice, once for Settings
  // and once for the command line.
  testing::write_file(paths::SETTINGS_PATH(), R"({"model_size": "tiny"})");
  // Nothing in the cache and no hub within reach (the tests' endpoint is a dead port).
  auto window = settled_window();
  EXPECT_TRUE(window->status_text().startsWith("Model load failed: ")) << window->status_text().toStdString();
  EXPECT_EQ(window->status_colour(), ERROR);
  // Offline on a first start, the writer learns how to get the model.
  EXPECT_TRUE(window->status_text().endsWith(
      " — download the tiny model in Settings, or run \"quillory-cli download tiny\""))
      << window->status_text().toStdString();
  EXPECT_FALSE(window->controls().record_btn->isEnabled());
}

// A first start: the size is not cached, so the window shows the download's progress and
// then the idle text once the downloaded model has loaded.
TEST_F(MainWindow, FirstStartDownloadsTheModelWithProgressThenIsReady) {
  const auto generated = testing::test_dir() / "generated";
  const auto made = testing::run_process(
      {"/usr/bin/python3", QUILLORY_SOURCE_DIR "/tests/speech/tools/fw_model.py", generated.string()});
  // The skip returns from the test here, so a machine without the tools reports a skipped test and
  // not a failed download.
  if (made.exit_code != 0) GTEST_SKIP() << "fw_model.py needs Debian's python3 with numpy: " << made.err;
  testing::FakeHub hub;
  std::vector<testing::FakeHub::File> files;
  for (const auto& e : std::filesystem::directory_iterator(generated)) {
    const std::string name = e.path().filename().string();
    files.push_back({name, testing::read_file(e.path()), name == "model.bin"});
  }
  hub.set_repo("Systran/faster-whisper-tiny", "d90ca5fe260221311c53c58e660288d3deb8d356", files);
  // Has to be set before the window is built, because building it starts the model load that asks
  // this endpoint.
  setenv("HF_ENDPOINT", hub.endpoint().c_str(), 1);
  // No hotkey: this binary has no keyboard listener, and its failure would be the idle text.
  testing::write_file(paths::SETTINGS_PATH(), R"({"model_size": "tiny", "hotkey_enabled": false})");

  // Built without options: neither the manual clock nor the fake parts are used, so the load runs
  // through the real transcriber.
  QuilloryApp window;
  QStringList seen;
  // Connected before any event is processed, so the progress texts that the loader posts are still
  // waiting and end up in `seen`.
  QObject::connect(&window, &QuilloryApp::statusChanged, [&](const QString& text) { seen << text; });
  // A failed load ends the wait too, so the failure shows in the next check with its reason
  // instead of using up the long time limit.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        QCoreApplication::processEvents();
        return window.status_text().startsWith("Ready") ||
               window.status_text().startsWith("Model load failed");
      },
      120));
  EXPECT_EQ(window.status_text(), "Ready");
  EXPECT_EQ(window.status_colour(), MUTED);
  EXPECT_TRUE(window.controls().record_btn->isEnabled());
  ASSERT_FALSE(seen.isEmpty());
  EXPECT_TRUE(seen.first().startsWith("Downloading tiny model… ")) << seen.join(" | ").toStdString();
  // The last text seen is "Ready", so the one before it has to be the finished download: progress
  // must reach 100% and nothing may come between the two.
  EXPECT_EQ(seen[seen.size() - 2], "Downloading tiny model… 100%") << seen.join(" | ").toStdString();
  EXPECT_TRUE(window.transcriber.ready());

  // The size already loaded: the load ends at once, still by way of a post; the model that
  // works keeps recording on meanwhile.
  window.load_model("tiny");
  // Read before any event is processed: load_model() sets this text at once, while the end of the
  // load is still queued even though there is nothing to fetch.
  EXPECT_EQ(window.status_text(), "Loading tiny model…");
  EXPECT_TRUE(window.controls().record_btn->isEnabled());
  ASSERT_TRUE(testing::wait_until([&] {
    QCoreApplication::processEvents();
    return window.status_text() != "Loading tiny model…";
  }));
  EXPECT_TRUE(window.status_text().startsWith("Ready"));
  EXPECT_TRUE(window.controls().record_btn->isEnabled());
}

// Covers how the idle text is put together from three settings. "<ctrl>+d" is shown as "Ctrl+D",
// "hold" gives "hold" and any other string gives "tap". A hotkey that is disabled or empty leaves
// plain "Ready".
TEST_F(MainWindow, IdleStatusNamesTheHotkeyAndItsMode) {
  auto window = settled_window();
  // Each map replaces the one before it entirely, so a key missing from a case takes its default
  // and not the last case's value. Absent and unknown differ: no mode, or null, means hold, while
  // the string "press" means tap. Likewise 0 disables the hotkey, but the string "yes" is of the
  // wrong kind and falls back to the default, enabled.
  struct Case {
    const char* name;
    config::Settings settings;
    const char* expected;
  } cases[] = {
      {"defaults", config::DEFAULT_CONFIG, "Ready · Ctrl+Alt+D — hold to dictate anywhere"},
      {"macOS default, toggle",
       {{"hotkey_enabled", true}, {"hotkey", "<cmd>+<option>+d"}, {"hotkey_mode", "toggle"}},
       "Ready · Cmd+Option+D — tap to dictate anywhere"},
      {"mode absent",
       {{"hotkey_enabled", true}, {"hotkey", "<ctrl>+d"}},
       "Ready · Ctrl+D — hold to dictate anywhere"},
      {"unknown mode taps",
       {{"hotkey_enabled", true}, {"hotkey", "<ctrl>+d"}, {"hotkey_mode", "press"}},
       "Ready · Ctrl+D — tap to dictate anywhere"},
      {"disabled", {{"hotkey_enabled", false}, {"hotkey", "<ctrl>+d"}}, "Ready"},
      {"disabled by a false value", {{"hotkey_enabled", 0}, {"hotkey", "<ctrl>+d"}}, "Ready"},
      {"empty hotkey", {{"hotkey_enabled", true}, {"hotkey", ""}}, "Ready"},
      // Values of the wrong kind read as their defaults.
      {"enabled absent", {{"hotkey", "<ctrl>+d"}}, "Ready · Ctrl+D — hold to dictate anywhere"},
      {"wrong kinds",
       {{"hotkey_enabled", "yes"}, {"hotkey", 4}, {"hotkey_mode", nullptr}},
       "Ready · Ctrl+Alt+D — hold to dictate anywhere"},
  };
  window->on_model_loaded(true, std::nullopt);  // as after a model load
  for (const auto& c : cases) {
    // Map and armed hotkey are changed together from the same settings, because the idle text has
    // to describe the combination that is in effect.
    window->live_settings() = c.settings;
    window->apply_hotkey(c.settings);
    EXPECT_EQ(window->idle_status(), c.expected) << c.name;
  }
}

TEST_F(MainWindow, AppearanceCyclesSavingEachStep) {
  auto window = settled_window();
  // Starts from "system", so the first click gives "light". The fourth step repeats the first to
  // prove that the cycle wraps round.
  const struct Step {
    const char* appearance;
    const char* glyph;
  } steps[] = {{"light", "☀"}, {"dark", "☾"}, {"system", "◐"}, {"light", "☀"}};
  EXPECT_EQ(window->controls().theme_btn->text(), "◐");
  for (const auto& step : steps) {
    window->controls().theme_btn->click();
    EXPECT_EQ(window->controls().theme_btn->text(), step.glyph);
    EXPECT_EQ(window->settings()["appearance"], step.appearance);
    // Waiting for the file at every step also keeps a later save from hiding one that never came.
    EXPECT_TRUE(saved_eventually("appearance", step.appearance)) << step.appearance;
    EXPECT_EQ(Appearance::instance().mode(), step.appearance);
  }
  // The loop ended on "light", so one click gives "dark" and its background.
  window->controls().theme_btn->click();
  EXPECT_EQ(testing::pixel(testing::render(window.get()), 5, 5), "#20262E");
  // Two clicks from "dark" pass through "system" and come back to "light"; the render then has to
  // show the light background, so the colours really follow the mode.
  window->controls().theme_btn->click();
  window->controls().theme_btn->click();
  EXPECT_EQ(testing::pixel(testing::render(window.get()), 5, 5), "#EDE8DE");
}

TEST_F(MainWindow, PickersSaveTheWritersChoiceAtOnce) {
  // With the file removed, its mere existence later proves that something was saved.
  std::filesystem::remove(paths::SETTINGS_PATH());
  auto window = settled_window();
  EXPECT_FALSE(std::filesystem::exists(paths::SETTINGS_PATH())) << "showing the map's values saves nothing";
  window->controls().mode_seg->segment(0)->click();
  EXPECT_TRUE(saved_eventually("mode", "Article"));
  // The picker has three segments, so index 2 is the last one, "Shape".
  window->controls().intensity_seg->segment(2)->click();
  EXPECT_TRUE(saved_eventually("intensity", "Shape"));
  EXPECT_EQ(window->settings()["intensity"], "Shape");
}

TEST_F(MainWindow, CopyPutsTheTrimmedTextOnTheClipboard) {
  auto window = settled_window();
  const QString before = window->status_text();
  // The second text mixes ASCII white space with an ideographic space (U+3000), so the trimming
  // has to know Unicode white space and not just the ASCII kind.
  for (const char* nothing : {"", "  \n\t \u3000"}) {
    window->controls().text_box->setPlainText(QString::fromUtf8(nothing));
    // Called directly: the button is disabled in a new window and a click on it would do nothing,
    // which would pass this check without testing copy().
    window->copy();
    EXPECT_EQ(window->status_text(), before) << "nothing to copy: nothing happens";
    // An empty copy must not schedule a reset either, or the status could change two seconds later
    // for no visible reason.
    EXPECT_EQ(scheduler->pending(), 0u);
  }
  EXPECT_TRUE(desktop->clipboard_writes().empty());

  window->controls().text_box->setPlainText("  Dear Sam,\n\nthanks — café at 5?  \n");
  // Enabled by hand because text set by the test does not come from a dictation, and click() has
  // no effect on a disabled button.
  window->controls().copy_btn->setEnabled(true);
  window->controls().copy_btn->click();
  // On a worker; the status says what the clipboard tool answered once it has.
  const auto status_becomes = [&](const QString& text) {
    return testing::wait_until([&] {
      QCoreApplication::processEvents();
      return window->status_text() == text;
    });
  };
  EXPECT_TRUE(status_becomes("Copied.")) << window->status_text().toStdString();
  // Only the ends are trimmed. The blank line inside the letter stays, and the text arrives as
  // UTF-8.
  EXPECT_EQ(desktop->clipboard_writes(), std::vector<std::string>{"Dear Sam,\n\nthanks — café at 5?"});
  EXPECT_EQ(window->status_colour(), SUCCESS);
  // One millisecond short of the 2000 after which the reset is due, so the text must still stand.
  scheduler->advance(1999);
  EXPECT_EQ(window->status_text(), "Copied.");
  // A text written meanwhile stands: the reset was scheduled before it.
  window->model().status().show("Transcribing…", dictation::Tone::Muted);
  // Completes the 2000 milliseconds: the reset now fires, finds a text other than "Copied." and
  // has to leave it alone.
  scheduler->advance(1);
  EXPECT_EQ(window->status_text(), "Transcribing…");
  // Otherwise the idle text returns: here the failed load's, which stays until a load works.
  window->controls().copy_btn->click();
  ASSERT_TRUE(status_becomes("Copied."));
  scheduler->advance(2000);
  EXPECT_TRUE(window->status_text().startsWith("Model load failed: ")) << window->status_text().toStdString();
  EXPECT_EQ(window->status_colour(), ERROR);
  // Reports a successful load without a model. This ends the failed state, so the next reset has
  // to return to the ready text instead of the error.
  window->on_model_loaded(true, std::nullopt);
  window->controls().copy_btn->click();
  ASSERT_TRUE(status_becomes("Copied."));
  scheduler->advance(2000);
  EXPECT_EQ(window->status_text(), "Ready · Ctrl+Alt+D — hold to dictate anywhere");
  EXPECT_EQ(window->status_colour(), MUTED);

  // A clipboard tool that refused is said, not "Copied.".
  desktop->refuse_clipboard("xclip: cannot open display");
  window->controls().copy_btn->click();
  EXPECT_TRUE(status_becomes("Copy failed: xclip: cannot open display"))
      << window->status_text().toStdString();
  EXPECT_EQ(window->status_colour(), ERROR);
}

// Calls the offer directly, so the banner's content and its single appearance are checked on any
// platform.
TEST_F(MainWindow, TheAccessibilityBannerIsOfferedOnce) {
  auto window = settled_window();
  window->show();
  window->offer_accessibility_help();
  // A guarded pointer: it would turn null if the second offer destroyed the banner and built
  // another, and the comparison below would then fail.
  QPointer<QWidget> banner = window->controls().ax_banner;
  ASSERT_TRUE(banner);
  window->offer_accessibility_help();
  EXPECT_EQ(window->controls().ax_banner, banner);
  // Counting the frames by object name also catches a second banner that was added to the window
  // without being stored in the controls.
  EXPECT_EQ(window->findChildren<QFrame*>("ax_banner").size(), 1);

  const auto labels = banner->findChildren<QLabel*>();
  ASSERT_EQ(labels.size(), 1);
  EXPECT_EQ(labels[0]->text(),
            "To dictate anywhere, allow Quillory under\n"
            "System Settings → Privacy & Security → Accessibility, then relaunch.");
  auto* open = banner->findChild<QPushButton*>();
  ASSERT_TRUE(open);
  EXPECT_EQ(open->text(), "Open Settings");
  EXPECT_EQ(open->size(), QSize(110, 30));
  EXPECT_EQ(colour_of(open, "fill"), INK);
  open->click();
  EXPECT_EQ(desktop->settings_opened(), 1);

  // The banner was added to a window already shown; the pending layout request has to be processed
  // before its position means anything.
  QCoreApplication::processEvents();
  EXPECT_GT(banner->geometry().top(), window->controls().footer->geometry().bottom()) << "below the footer";
}

// Records what the factories below were asked for. They hold it by reference, so it has to outlive
// the window; the tests declare it first for that reason.
struct Made {
  int settings = 0, history = 0, create_voice = 0;
  // Starts at -1 so that a factory that was never called cannot be mistaken for one that was given
  // a real limit.
  int history_limit = -1;
  config::Settings voice_settings;
  transcribe::Transcriber* transcriber = nullptr;
  WindowFactory::ApplySettings on_apply;
};

// Qt::Dialog makes the widget a window of its own although it has a parent, and the parent still
// owns it. WA_DeleteOnClose makes closing it end in its deletion, which the reopening test relies
// on.
QWidget* new_window(QWidget* parent) {
  auto* w = new QWidget(parent, Qt::Dialog);
  w->setAttribute(Qt::WA_DeleteOnClose);
  return w;
}

// The factories come in the order settings, history, create voice. Each returns an empty window,
// so the tests see how often and with what the main window calls them, without building the real
// dialogs.
WindowFactory counting_factory(Made& made) {
  return {
      [&made](QWidget* parent, const config::Settings&, WindowFactory::ApplySettings on_apply) {
        ++made.settings;
        // Kept so that a test can apply settings at a moment of its choosing, as if the writer had
        // pressed Apply.
        made.on_apply = std::move(on_apply);
        return new_window(parent);
      },
      [&made](QWidget* parent, int limit, RetryPort) {
        ++made.history;
        made.history_limit = limit;
        return new_window(parent);
      },
      [&made](QWidget* parent, transcribe::Transcriber& transcriber, config::Settings settings) {
        ++made.create_voice;
        made.transcriber = &transcriber;
        made.voice_settings = std::move(settings);
        return new_window(parent);
      },
  };
}

TEST_F(MainWindow, EachSecondaryWindowOpensOnceAndIsRaisedAfterwards) {
  testing::write_file(paths::SETTINGS_PATH(), R"({"history_limit": 10})");
  Made made;
  auto window = settled_window({counting_factory(made), nullptr, std::nullopt});
  window->show();

  window->controls().history_btn->click();
  window->controls().history_btn->click();
  EXPECT_EQ(made.history, 1);
  EXPECT_EQ(made.history_limit, 10);
  ASSERT_TRUE(window->controls().history_win);
  EXPECT_TRUE(window->controls().history_win->isVisible());
  EXPECT_EQ(window->controls().history_win->parentWidget(), window.get());
  // Kept above the main window: a click there never hides it.
  EXPECT_EQ(window->controls().history_win->windowHandle()->transientParent(), window->windowHandle());

  window->controls().history_win->close();
  // Closing only queues the deletion. Delivering the deferred deletes by hand destroys the window
  // now, so that the stored pointer can be seen to be null.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(window->controls().history_win);
  window->controls().history_btn->click();
  EXPECT_EQ(made.history, 2) << "closed by the writer: the next click makes a new one";

  window->controls().settings_btn->click();
  window->controls().settings_btn->click();
  EXPECT_EQ(made.settings, 1);
  EXPECT_EQ(window->controls().settings_win->windowHandle()->transientParent(), window->windowHandle());

  // Changed in the live map only, without a save, to show that the factory is handed the current
  // map and not what the file holds.
  window->live_settings()["mode"] = "Article";
  window->controls().create_voice_btn->click();
  window->controls().create_voice_btn->click();
  EXPECT_EQ(made.create_voice, 1);
  EXPECT_EQ(window->controls().create_voice_win->windowHandle()->transientParent(), window->windowHandle());
  // The addresses are compared: the voice window has to work with the main window's own
  // transcriber, whose model is already loaded or loading, and not with a second one.
  EXPECT_EQ(made.transcriber, &window->transcriber);
  EXPECT_EQ(made.voice_settings["mode"], "Article");
  window->live_settings()["mode"] = "Reply";
  EXPECT_EQ(made.voice_settings["mode"], "Article") << "a copy taken at that moment";

  // Without factories the buttons do nothing.
  auto bare = settled_window();
  // The default options hold empty factories, so the click must neither call one nor leave a
  // window pointer behind.
  bare->controls().settings_btn->click();
  EXPECT_FALSE(bare->controls().settings_win);
}

TEST_F(MainWindow, TheHistoryWindowRetriesThroughTheControllerAndHearsWhenItIsFree) {
  using namespace testing::fakes;
  // Kept by the test so that it can play the engine and report an error when it wants to.
  auto speech = std::make_shared<FakeSpeech>();
  auto window = settled_window({{},
                                nullptr,
                                parts_of(std::make_shared<FakeRecorder>(), std::make_shared<FakeStore>(),
                                         speech, std::make_shared<FakeText>(),
                                         std::make_shared<FakeDesktop>(), std::make_shared<FakeHotkey>())});
  window->on_model_loaded(true, std::nullopt);  // as after a model load
  RetryPort port = window->retry_port();
  QObject receiver;
  std::vector<bool> changes;
  port.watch(&receiver, [&](bool busy) { changes.push_back(busy); });

  // A start value that no callback gives, so a callback that never ran is told apart from one that
  // ran with no error.
  std::optional<std::string> error = "not called";
  ASSERT_TRUE(
      port.start(7, "/history/take.wav", 2.0, {{}, [&](const std::optional<std::string>& e) { error = e; }}));
  // Checked before any posted work has run: a retry takes the controller and turns recording off
  // at once, so a dictation cannot start beside it.
  EXPECT_TRUE(port.busy());
  EXPECT_FALSE(window->controls().record_btn->isEnabled());
  EXPECT_EQ(window->status_text(), "Transcribing…");
  EXPECT_FALSE(port.start(7, "/history/take.wav", 2.0, {})) << "one at a time";

  speech->on_error("engine failed");
  // The engine's error is handled as work posted to the scheduler, so its effects are checked only
  // after that work has run.
  scheduler->run_posted();
  EXPECT_EQ(error, "Transcription failed: engine failed");
  EXPECT_FALSE(port.busy());
  EXPECT_TRUE(window->controls().record_btn->isEnabled());
  // One change to busy and one back: the refused second start must not have told the watcher
  // anything.
  EXPECT_EQ(changes, (std::vector<bool>{true, false}));
}

TEST_F(MainWindow, AppliedSettingsUpdatePickersAndReloadOnlyANewModel) {
  Made made;
  auto window = settled_window({counting_factory(made), nullptr, std::nullopt});
  // The click is needed only to make the window hand its apply callback to the factory.
  window->controls().settings_btn->click();
  ASSERT_TRUE(made.on_apply);
  window->on_model_loaded(true, std::nullopt);  // as after a model load

  config::Settings same_model = window->settings();
  same_model["mode"] = "Article";
  same_model["intensity"] = "Shape";
  same_model["hotkey_mode"] = "toggle";
  // Puts an old error in view. Applying arms the hotkey anew, which succeeds here, so the idle
  // text has to replace it, now with "tap" for the toggle mode. As the model size is unchanged, no
  // loading text may appear.
  window->set_status("Hotkey failed — check format in Settings", ERROR);
  made.on_apply(same_model);
  EXPECT_EQ(window->controls().mode_seg->get(), "Article");
  EXPECT_EQ(window->controls().intensity_seg->get(), "Shape");
  EXPECT_EQ(window->status_text(), "Ready · Ctrl+Alt+D — tap to dictate anywhere");
  EXPECT_EQ(window->status_colour(), MUTED);

  config::Settings new_model = same_model;
  new_model.erase("mode");
  // A new size that cannot load (offline): the size that works stays in effect throughout,
  // recording stays on, and settings.json goes back to it, so a restart does not fail.
  const std::string working = window->view().model_size();
  new_model["model_size"] = "base";
  // Waits through both kinds of progress text, since a size that is not cached may show either
  // before it fails.
  const auto loaded_base = [&] {
    return testing::wait_until([&] {
      QCoreApplication::processEvents();
      return !window->status_text().startsWith("Loading") && !window->status_text().startsWith("Downloading");
    });
  };
  // After the first failure the map holds the working size again, so asking for "base" once more
  // still counts as a change and starts a new load.
  for (int attempt = 0; attempt < 2; ++attempt) {  // the same size asked again: tried again
    made.on_apply(new_model);
    EXPECT_EQ(window->controls().mode_seg->get(), "Note") << "the default when the map has none";
    EXPECT_EQ(window->status_text(), "Loading base model…");
    EXPECT_TRUE(window->controls().record_btn->isEnabled());
    ASSERT_TRUE(loaded_base());
    EXPECT_TRUE(window->status_text().startsWith("Could not load the base model: "))
        << window->status_text().toStdString();
    EXPECT_TRUE(window->status_text().endsWith(" — still using " + QString::fromStdString(working)));
    EXPECT_EQ(window->status_colour(), ERROR);
    EXPECT_TRUE(window->controls().record_btn->isEnabled());
    EXPECT_EQ(window->settings()["model_size"], working);
    EXPECT_TRUE(saved_eventually("model_size", working.c_str()));
  }
}

// The key store may take seconds: the window opens without it and the key joins its map
// when the store answers. Saves meanwhile leave the store alone, and an Apply with the key
// box left empty keeps the key however the two cross.
TEST_F(MainWindow, TheStoredKeyIsReadOffTheUiThread) {
  // A store whose read() blocks until the test opens the gate, which stands in for a slow key
  // store. `open` has to be declared before `gate`, because members are initialised in that order
  // and the gate is made from the promise. The count is atomic because saves run on a worker.
  struct GatedStore final : CredentialStore {
    std::string read() override {
      gate.wait();
      return "sk-or-stored";
    }
    void write(const std::string&) override { ++writes; }
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    std::atomic<int> writes{0};
  };
  auto store = std::make_shared<GatedStore>();
  // Installed before the window is built, so that the window's first read of the key already meets
  // the closed gate.
  install_credential_store(store);
  Made made;
  auto window = settled_window({counting_factory(made), nullptr, std::nullopt});
  EXPECT_TRUE(window->settings()["openrouter_api_key"].is_null()) << "not read yet";
  window->controls().mode_seg->segment(0)->click();
  ASSERT_TRUE(saved_eventually("mode", "Article"));
  window->controls().settings_btn->click();
  // This copy is taken while the key is still null, and it is applied twice: now, and again after
  // the key has arrived.
  config::Settings applied = window->settings();
  applied["mode"] = "Reply";
  made.on_apply(applied);  // the key box was empty: the key stays unread

  // Lets the blocked read() return. The key then reaches the map through a post, hence the wait
  // that pumps events.
  store->open.set_value();
  ASSERT_TRUE(testing::wait_until([&] {
    QCoreApplication::processEvents();
    return window->settings()["openrouter_api_key"] == "sk-or-stored";
  }));
  made.on_apply(applied);  // an Apply from a window opened before the key came
  // The null in the old copy must not wipe the key, while the mode from the same copy still takes
  // effect.
  EXPECT_EQ(window->settings()["openrouter_api_key"], "sk-or-stored");
  EXPECT_EQ(window->settings()["mode"], "Reply");
  // Neither the picker's save nor the two Applies changed the key, so none of them may write to
  // the store.
  EXPECT_EQ(store->writes, 0);
}

TEST_F(MainWindow, AHotkeyThatCannotBeArmedKeepsItsMessage) {
  using namespace testing::fakes;
  auto hotkey = std::make_shared<FakeHotkey>();
  Made made;
  auto window = settled_window({counting_factory(made), nullptr,
                                parts_of(std::make_shared<FakeRecorder>(), std::make_shared<FakeStore>(),
                                         std::make_shared<FakeSpeech>(), std::make_shared<FakeText>(),
                                         std::make_shared<FakeDesktop>(), hotkey)});
  window->controls().settings_btn->click();
  ASSERT_TRUE(made.on_apply);
  window->on_model_loaded(true, std::nullopt);  // as after a model load
  // Switched off only now: the window armed its first hotkey without trouble, so the failure
  // belongs to the combination applied next.
  hotkey->starts = false;
  config::Settings settings = window->settings();
  settings["hotkey"] = "<ctrl>+<bogus>";
  made.on_apply(settings);
  EXPECT_EQ(window->status_text(), "Hotkey failed — check format in Settings") << "not the idle text";
  EXPECT_EQ(window->status_colour(), ERROR);
  // The idle text names no combination that is not armed: it keeps the hint.
  window->model().status().show_idle();
  EXPECT_EQ(window->status_text(), "Hotkey failed — check format in Settings");

  // At start-up too: the model's load, which ends after the wiring, leaves the hint.
  testing::write_file(paths::SETTINGS_PATH(), R"({"hotkey": "<ctrl>+<bogus>"})");
  auto refused = std::make_shared<FakeHotkey>();
  // Set before the window exists, so this time the very first arming fails.
  refused->starts = false;
  auto started = settled_window({{},
                                 nullptr,
                                 parts_of(std::make_shared<FakeRecorder>(), std::make_shared<FakeStore>(),
                                          std::make_shared<FakeSpeech>(), std::make_shared<FakeText>(),
                                          std::make_shared<FakeDesktop>(), refused)});
  // A finished load normally brings the idle text, which would cover the hint if the failed hotkey
  // were not remembered.
  started->on_model_loaded(true, std::nullopt);
  EXPECT_EQ(started->status_text(), "Hotkey failed — check format in Settings");
}

// A listener that hears nothing and only counts how often it is stopped. The counter is shared
// because the listener goes with the window, while the test reads the count afterwards.
class RecordingKeyboard final : public KeyboardListener {
 public:
  explicit RecordingKeyboard(std::shared_ptr<int> stops) : stops_(std::move(stops)) {}
  void start(Handler, Handler) override {}
  void stop() override { ++*stops_; }

 private:
  std::shared_ptr<int> stops_;
};

// The window closes while its model still downloads: the listener is stopped, the windows
// go, and the load's late completion finds nothing to update.
TEST_F(MainWindow, ClosingWhileTheModelStillLoads) {
  auto stops = std::make_shared<int>(0);
  install_keyboard_listener_factory([stops] { return std::make_unique<RecordingKeyboard>(stops); });
  auto hub = std::make_unique<testing::FakeHub>();
  // The model file is 1,048,576 bytes (1 << 20) and the hub stalls at 1000, so the download has
  // begun but cannot end by itself before the window closes.
  hub->set_repo("Systran/faster-whisper-base", "d90ca5fe260221311c53c58e660288d3deb8d356",
                {{"config.json", "{}", false}, {"model.bin", testing::random_bytes(1 << 20, 7), true}});
  hub->stall_at = 1000;
  setenv("HF_ENDPOINT", hub->endpoint().c_str(), 1);
  testing::write_file(paths::SETTINGS_PATH(), R"({"model_size": "base"})");

  Made made;
  // Made with new because WA_DeleteOnClose has the window delete itself; the guarded pointer then
  // shows that it did. The parts are left out, so the window uses the listener from the factory
  // installed above.
  QPointer<QuilloryApp> window = new QuilloryApp({counting_factory(made), scheduler, std::nullopt});
  window->setAttribute(Qt::WA_DeleteOnClose);
  window->show();
  ASSERT_TRUE(testing::wait_until([&] {
    QCoreApplication::processEvents();
    return window->status_text().startsWith("Downloading");
  }));
  ASSERT_TRUE(window->hotkey_listener.start(
      "<ctrl>+d", "hold", [] {}, [] {}));
  *stops = 0;  // the listener the window armed itself was stopped by this start
  window->controls().history_btn->click();
  QPointer<QWidget> history = window->controls().history_win;
  ASSERT_TRUE(history);
  // A copy that stays with the test, as a loader thread would hold one, so it can still be called
  // when the window is gone.
  const Poster::Handle post = window->poster();

  EXPECT_TRUE(window->close());
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(window) << "the window is destroyed";
  EXPECT_FALSE(history);
  // Exactly one: closing stops the running listener, and destroying the window must not stop it a
  // second time.
  EXPECT_EQ(*stops, 1);

  // The stalled download now fails on the loader thread, which posts to the window's end.
  bool ran = false;
  post([&] { ran = true; });
  hub.reset();
  // Fifty rounds of 10 ms give the loader about half a second to fail and post; a completion that
  // still reached for the window would show itself here.
  for (int i = 0; i < 50; ++i) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(ran);
  // The factory is global, so it is taken out again; otherwise later tests would get this test's
  // listener.
  install_keyboard_listener_factory(nullptr);
}

TEST_F(MainWindow, PostsRunLaterOnTheUiThreadAndNeverAfterTheTarget) {
  auto target = std::make_unique<QObject>();
  auto poster = std::make_unique<Poster>(target.get());
  const auto handle = poster->handle();
  std::thread::id ran_on;
  int runs = 0;
  // The thread is joined before the count is read, so the post is surely queued by then. The
  // lambda itself runs on the test's thread, which is why `runs` needs no lock.
  std::thread([&] {
    handle([&] {
      ++runs;
      ran_on = std::this_thread::get_id();
    });
  }).join();
  (*poster)([&] { ++runs; });
  EXPECT_EQ(runs, 0) << "queued, never run in place";
  QCoreApplication::processEvents();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(ran_on, std::this_thread::get_id());

  // Covers a post already waiting when the target goes; the one made below, from another thread,
  // comes after the target's end. Neither may run, so the count stays at 2.
  handle([&] { ++runs; });  // queued, then the target goes
  poster.reset();
  target.reset();
  std::thread([&] { handle([&] { ++runs; }); }).join();
  QCoreApplication::processEvents();
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace quillory::ui

namespace quillory::ui {
namespace {

TEST_F(MainWindow, QtSchedulerRunsTimersOnceUnlessCancelledAndDropsWorkAfterTheWindow) {
  auto window = std::make_unique<QObject>();
  auto poster = std::make_unique<Poster>(window.get());
  // Hides the fixture's manual clock: this one uses real Qt timers, and a plain QObject serves as
  // the window they depend on.
  auto scheduler = std::make_shared<QtScheduler>(window.get(), poster->handle());
  std::vector<int> ran;
  scheduler->after(0, [&] { ran.push_back(1); });
  const auto cancelled = scheduler->after(0, [&] { ran.push_back(2); });
  std::thread([&] { scheduler->post([&] { ran.push_back(3); }); }).join();
  // No event has been processed since after(), so even a timer of 0 ms is still waiting and can be
  // cancelled in time.
  scheduler->cancel(cancelled);
  // An id that was not handed out above: cancelling it must disturb neither of the other two.
  scheduler->cancel(12345);
  ASSERT_TRUE(testing::wait_until([&] {
    QCoreApplication::processEvents();
    return ran.size() >= 2;
  }));
  // The wait ends as soon as two entries are in. These extra rounds give the cancelled timer, or a
  // second run of the others, the chance to show up.
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  // A timer and a post from another thread have no fixed order between them, so only the set {1,
  // 3} is compared.
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));

  // The window goes; the scheduler, held by a worker, lives on and does nothing.
  scheduler->after(0, [&] { ran.push_back(4); });
  // Entry 4 is still waiting as a timer when the window goes, and entry 5 is posted afterwards
  // from a thread. The size has to stay at 2, so both were dropped.
  poster.reset();
  window.reset();
  std::thread([&] { scheduler->post([&] { ran.push_back(5); }); }).join();
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(ran.size(), 2u);
}

}  // namespace
}  // namespace quillory::ui
