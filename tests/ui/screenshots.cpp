// Saves PNGs of the windows in light and dark mode (and once in system mode) into the directory given as the
// only argument, drawn with the display's real fonts (run by scripts/screenshots inside the
// test harness, which gives it a private HOME and an X display).

#include <QApplication>
#include <QElapsedTimer>
#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "core/frame/credentials.h"
#include "core/frame/paths.h"
#include "core/history/history.h"
#include "platform/platform.h"
#include "support/dictation_fakes.h"
#include "support/fake_streams.h"
#include "ui/app_windows.h"
#include "ui/appearance.h"
#include "ui/controls.h"
#include "ui/create_voice.h"
#include "ui/history_window.h"
#include "ui/main_window.h"
#include "ui/preview_overlay.h"
#include "ui/settings_window.h"
#include "ui/voice_bars.h"

namespace {

using namespace quillory;

// Settings are read without the writer's key store.
struct NoKey final : CredentialStore {
  std::string read() override { return ""; }
  void write(const std::string&) override {}
};

void pump(int ms) {
  QElapsedTimer clock;
  clock.start();
  while (clock.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

bool save(QWidget& window, const std::filesystem::path& dir, const std::string& name, int settle_ms = 150) {
  window.layout()->activate();
  pump(settle_ms);
  const auto path = dir / (name + ".png");
  const bool ok = window.grab().save(QString::fromStdString(path.string()));
  std::printf("%s %s\n", ok ? "saved" : "FAILED", path.c_str());
  return ok;
}

// What the X server shows where `window` is, with what lies over it (a render of the
// widgets would hide a window that stopped repainting).
bool save_screen(QWidget& window, const std::filesystem::path& dir, const std::string& name) {
  pump(300);
  const auto path = dir / (name + ".png");
  const QRect area = window.geometry();
  const bool ok = window.screen()
                      ->grabWindow(0, area.x(), area.y(), area.width(), area.height())
                      .save(QString::fromStdString(path.string()));
  std::printf("%s %s\n", ok ? "saved" : "FAILED", path.c_str());
  return ok;
}

// The frontmost window a writer dictates into, with a title long enough to need fitting.
struct LongTitleDesktop final : testing::fakes::FakeDesktop {
  std::optional<std::string> frontmost_app() override {
    return "Quarterly report — draft 3 (shared with the whole editorial team) — LibreOffice Writer";
  }
};

const char* const SPOKEN =
    "Quick note for Sam — the draft is ready for review. I moved the intro up and cut the second "
    "example, which repeated the first.\n\nCan we talk on Thursday?";

// Every state below is reached through the calls the app makes for the writer's actions
// (the loader's completion, the hotkey's callbacks, the buttons' handlers), with the
// recorder, recogniser and desktop as fakes, so no picture shows a state the app never does.
bool shoot(const std::filesystem::path& dir, const char* mode) {
  std::ofstream(paths::SETTINGS_PATH())
      << R"({"model_size": "tiny", "live_preview": "overlay", "appearance": ")" << mode << R"("})";
  bool ok = true;
  {
    // A first start: the model is still warming up.
    ui::QuilloryApp window;
    window.show();
    ok &= save(window, dir, std::string("main-") + mode, 0);
  }
  {
    // Recording with the record button after Settings was opened and closed once.
    using namespace testing::fakes;
    auto recorder = std::make_shared<FakeRecorder>();
    ui::QuilloryApp::Options options;
    options.windows = ui::app_windows();
    options.parts = parts_of(recorder, std::make_shared<FakeStore>(), std::make_shared<FakeSpeech>(),
                             std::make_shared<FakeText>(), std::make_shared<FakeDesktop>(),
                             std::make_shared<FakeHotkey>());
    ui::QuilloryApp window(std::move(options));
    window.show();
    pump(300);
    window.on_model_loaded(true, std::nullopt);
    window.controls().settings_btn->click();
    pump(300);
    if (window.controls().settings_win) window.controls().settings_win->close();
    pump(300);
    window.controls().record_btn->click();
    ok &= save_screen(window, dir, std::string("main-") + mode + "-recording-after-settings");
    window.controls().record_btn->click();  // too short to keep
  }
  {
    using namespace testing::fakes;
    auto recorder = std::make_shared<FakeRecorder>();
    auto speech = std::make_shared<FakeSpeech>();
    auto text = std::make_shared<FakeText>();
    auto hotkey = std::make_shared<FakeHotkey>();
    text->result = SPOKEN;
    recorder->seconds = 14;
    ui::QuilloryApp::Options options;
    auto preview = std::make_shared<FakePreview>();
    options.parts = parts_of(recorder, std::make_shared<FakeStore>(), speech, text,
                             std::make_shared<LongTitleDesktop>(), hotkey);
    options.parts->preview = preview;
    ui::QuilloryApp window(std::move(options));
    window.show();
    pump(300);
    window.on_model_loaded(true, std::nullopt);  // as the loader reports a loaded model

    // The hotkey held over a window with a long title: the bars and the fitted status.
    hotkey->activate();
    pump(3200);
    ok &= save(window, dir, std::string("voice-bars-") + mode);
    // The live preview: a first pass, then one that agrees with it on its first words.
    preview->answer("Quick note for Sam the draft is");
    pump(1100);
    preview->answer("Quick note for Sam, the draft is ready for review. I moved the intro");
    pump(300);
    ok &= save(window, dir, std::string("main-") + mode + "-preview");
    ok &= save(window.preview_overlay(), dir, std::string("overlay-") + mode);
    // Released: the take is transcribed and inserted.
    hotkey->release();
    pump(300);
    if (speech->on_raw) speech->on_raw(SPOKEN);
    pump(1500);
    ok &= save(window, dir, std::string("main-") + mode + "-in-use");
    // The Accessibility banner, which only macOS ever shows.
    window.offer_accessibility_help();
    ok &= save(window, dir, std::string("main-") + mode + "-banner");

    // Create My Voice, first as it opens, then recording a second take, then with a skill.
    ui::CreateVoiceWindow::Ports ports;
    ports.transcribe = [](const std::filesystem::path&, const config::Settings&,
                          windows::CreateVoiceModel::TextDone done, windows::CreateVoiceModel::ErrorFn) {
      done(
          "So the thing I keep coming back to is that most teams don't have a speed problem, they have a "
          "finishing problem. We start five things and ship one. Here's what changed it for us: one question "
          "every Monday. What would we be embarrassed not to have shipped by Friday? That one question did "
          "more for us than any process we ever bought.");
    };
    ports.build_skill = [](const std::string&, const config::Settings&) {
      return std::pair<std::string, std::string>{
          "---\nname: my-voice\ndescription: Write the way I talk about work.\n---\n\n# My voice\n\n"
          "Short sentences. Questions that make the reader stop. Concrete numbers over adjectives.\n",
          "basic"};
    };
    ports.make_stream = [] { return std::make_unique<testing::QuietStream>(); };
    auto* voice = new ui::CreateVoiceWindow(&window, window.settings(), std::move(ports));
    voice->show();
    ok &= save(*voice, dir, std::string("create-voice-") + mode);
    voice->model().toggle_record();
    const std::vector<float> block(1600, 0.2f);
    voice->model().recorder().on_block(block.data(), block.size());
    voice->model().toggle_record();  // the first take, transcribed at once
    pump(300);
    voice->model().toggle_record();  // the second take under way
    for (int i = 0; i < 30; ++i) voice->findChild<ui::VoiceBars*>()->frame();
    ok &= save(*voice, dir, std::string("create-voice-") + mode + "-in-use");
    voice->model().toggle_record();
    pump(300);
    voice->model().generate();
    for (int i = 0; i < 100 && !voice->findChild<QPushButton*>("copy")->isEnabled(); ++i) pump(50);
    ok &= save(*voice, dir, std::string("create-voice-") + mode + "-skill");
    delete voice;
  }
  {
    // Settings as it opens, after a failed download (no hub within reach), and scrolled to the end.
    ui::QuilloryApp window;
    auto* settings = new ui::SettingsWindow(&window, window.settings(), {});
    settings->controls().openrouter_key->setText("sk-or-v1-example");
    settings->controls().dict_box->setPlainText("bee high = Beehiiv\nk eights = K8s\nquill ory = Quillory");
    settings->show();
    ok &= save(*settings, dir, std::string("settings-") + mode);
    settings->controls().model_seg->segment(3)->click();  // medium: not downloaded
    settings->controls().download_btn->click();
    for (int i = 0; i < 200 && settings->downloading(); ++i) pump(50);
    ok &= save(*settings, dir, std::string("settings-") + mode + "-download-failed");
    auto* scroll = settings->findChild<QScrollArea*>();
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    ok &= save(*settings, dir, std::string("settings-") + mode + "-end");
    // The focus ring on a switch that is on (its track is INK, like the ring's edge).
    scroll->verticalScrollBar()->setValue(0);
    settings->activateWindow();
    settings->controls().hotkey_enabled->setFocus(Qt::TabFocusReason);
    ok &= save(*settings, dir, std::string("settings-") + mode + "-focus");
    // The daily controls, filled in as a writer of two languages would.
    settings->controls().languages->setText("en, de, auto");
    settings->controls().language_hotkey->setText("<ctrl>+<alt>+l");
    settings->controls().paste_last_hotkey->setText("<ctrl>+<alt>+v");
    settings->controls().sound_cues->setChecked(true);
    scroll->ensureWidgetVisible(settings->findChild<QFrame*>("daily_card"), 0, 40);
    ok &= save(*settings, dir, std::string("settings-") + mode + "-daily");
    delete settings;
  }
  {
    // A writer of two languages: German chosen with the language hotkey, then a take.
    using namespace testing::fakes;
    std::ofstream(paths::SETTINGS_PATH())
        << R"({"model_size": "tiny", "languages": ["en", "de", "auto"], "language_hotkey": "<ctrl>+<alt>+l",)"
        << R"( "appearance": ")" << mode << R"("})";
    auto recorder = std::make_shared<FakeRecorder>();
    recorder->seconds = 4;
    ui::QuilloryApp::Options options;
    options.parts = parts_of(recorder, std::make_shared<FakeStore>(), std::make_shared<FakeSpeech>(),
                             std::make_shared<FakeText>(), std::make_shared<FakeDesktop>(),
                             std::make_shared<FakeHotkey>());
    ui::QuilloryApp window(std::move(options));
    window.show();
    pump(300);
    window.on_model_loaded(true, std::nullopt);
    (void)window.controller().next_language();  // the language hotkey: en → de
    ok &= save(window, dir, std::string("main-") + mode + "-language");
    window.controls().record_btn->click();
    ok &= save(window, dir, std::string("main-") + mode + "-language-listening");
    window.controls().record_btn->click();
    std::ofstream(paths::SETTINGS_PATH())
        << R"({"model_size": "tiny", "live_preview": "overlay", "appearance": ")" << mode << R"("})";
  }
  return ok;
}

// The History window with a few records: a long inserted text, a take whose transcription
// failed (offering Retry), a short record-button dictation; then a retry under way.
bool shoot_history(const std::filesystem::path& dir, const char* mode) {
  ui::Appearance::instance().set_mode(mode);
  history::purge_all();
  const auto take = std::filesystem::temp_directory_path() / "screenshot_take.wav";
  std::ofstream(take, std::ios::binary) << std::string(44 + 3200, '\0');
  const auto inserted = history::save_recording(take, std::string("Mail — Draft to Sam"), 41.0);
  const std::string long_text =
      "Quick note for Sam — the draft is ready for review. I moved the intro up and cut the second example, "
      "which repeated the first.\n\nCan we talk on Thursday about the launch plan and who owns the "
      "follow-up?";
  history::save_raw(inserted, long_text);
  history::save_cleaned(inserted, long_text, "Note", "Polish", "inserted");
  history::save_recording(take, std::string("Notes"), 6.0);  // its transcription failed
  const auto shown = history::save_recording(take, std::nullopt, 3.0);
  history::save_raw(shown, "remember to water the plants");
  history::save_cleaned(shown, "Remember to water the plants.", "Note", "Polish", "shown");

  bool ok = true;
  QWidget parent;
  dictation::RetryProgress progress;
  std::function<void(bool)> busy_changed;
  ui::RetryPort retry{[&](std::int64_t, const std::filesystem::path&, double, dictation::RetryProgress p) {
                        progress = std::move(p);
                        progress.stage("Transcribing…");
                        busy_changed(true);
                        return true;
                      },
                      [] { return false; },
                      [&](QObject*, std::function<void(bool)> changed) { busy_changed = std::move(changed); },
                      [](const std::filesystem::path&) {}};
  ui::HistoryWindow window(
      &parent, 25,
      {[](const std::string&) { return std::optional<std::string>(); },
       [](const std::string&) { return std::pair<std::string, std::string>("inserted", ""); },
       [](const std::filesystem::path&) {}, retry});
  window.show();
  while (window.loading()) pump(10);  // the rows come from a worker
  ok &= save(window, dir, std::string("history-") + mode);
  // The focus ring inside a filled button: Tab on the first card's "Copy Cleaned".
  for (QPushButton* button : window.findChildren<QPushButton*>()) {
    if (button->text() != "Copy Cleaned") continue;
    window.activateWindow();
    button->setFocus(Qt::TabFocusReason);
    ok &= save(window, dir, std::string("history-") + mode + "-focus");
    break;
  }
  // Clear All asks first.
  window.controls().clear_btn->click();
  for (int i = 0; i < 200 && !(window.question() && window.question()->isVisible()); ++i) pump(10);
  if (window.question()) {
    ok &= save_screen(window, dir, std::string("history-") + mode + "-clear-all");
    ok &= save(*window.question(), dir, std::string("history-") + mode + "-clear-all-question");
    window.question()->reject();
  } else {
    ok = false;
  }
  window._retry(history::row_fields(history::recent(25).at(1)));
  ok &= save(window, dir, std::string("history-") + mode + "-retrying");
  history::purge_all();
  ui::HistoryWindow empty(&parent, 25, {});
  empty.show();
  while (empty.loading()) pump(10);
  ok &= save(empty, dir, std::string("history-") + mode + "-empty");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);  // never download a model for a picture
  QApplication application(argc, argv);
  QApplication::setApplicationName("Quillory");
  install_credential_store(std::make_shared<NoKey>());
  // This platform's desktop services, so the windows show what they show there (no
  // Accessibility banner on Linux, where no permission is asked for).
  desktop::install_desktop_services(platform::make_desktop_services(THIS_PLATFORM));
  paths::ensure_dirs();
  bool ok = true;
  for (const char* mode : {"light", "dark"}) ok &= shoot(dir, mode);
  for (const char* mode : {"light", "dark"}) ok &= shoot_history(dir, mode);
  // "system" follows the desktop (light under the harness); it shows the ◐ glyph.
  std::ofstream(paths::SETTINGS_PATH()) << R"({"model_size": "tiny", "appearance": "system"})";
  ui::QuilloryApp window;
  window.show();
  ok &= save(window, dir, "main-system", 0);
  return ok ? 0 : 1;
}
