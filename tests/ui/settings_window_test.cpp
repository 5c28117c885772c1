/*
 * Drives a Settings window through its own controls and checks what it displays and what it leaves
 * behind in the settings file, the dictionary, the credential stores and the login item. A test
 * typically opens the window from a settings map, edits or clicks, and then either applies or
 * closes; Apply hands the new map to a callback that records it. Saves, downloads and the server
 * test finish outside the click that starts them, so the tests keep processing Qt events until a
 * visible sign of completion appears. Model downloads are steered to a fake hub through
 * HF_ENDPOINT, which has to be set before the download starts.
 */
#include "ui/settings_window.h"

#include <httplib.h>

#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QTest>
#include <cstdlib>
#include <thread>

#include "core/frame/credentials.h"
#include "core/frame/files.h"
#include "core/frame/paths.h"
#include "core/speech/model_manager.h"
#include "core/text/dictionary.h"
#include "core/text/profile.h"
#include "speech/fake_hub.h"
#include "support/test_support.h"
#include "ui/controls.h"
#include "ui_support.h"

namespace quillory::ui {
namespace {

namespace fs = std::filesystem;
using namespace theme;
using config::DEFAULT_CONFIG;
using config::Settings;
using testing::read_file;

// The revision under which the fake hub publishes its repositories; no expectation depends on its
// value.
constexpr const char* COMMIT = "d90ca5fe260221311c53c58e660288d3deb8d356";

// The model itself is 3 << 20 = 3145728 random bytes, large enough to be held up partway, while
// the other files are a few bytes each. The seed lets two repositories have different model
// contents.
std::vector<testing::FakeHub::File> model_files(unsigned seed) {
  return {{"config.json", "{}"},
          {"model.bin", testing::random_bytes(3 << 20, seed), true},
          {"tokenizer.json", "{}"},
          {"vocabulary.txt", "a\nb\n"}};
}

// Googletest builds a new fixture for each test, so the window pointer and the recorded maps start
// out empty. The `keys` and `desktop` members that the tests use are inherited from UiTest.
class SettingsWin : public testing::UiTest {
 protected:
  // Removes what an earlier test left in the support directory, then puts the directories back so
  // that a test can write its files before any window opens.
  SettingsWin() {
    fs::remove_all(paths::SUPPORT_DIR());
    paths::ensure_dirs();
  }
  // Runs after the test's locals are gone, including a fake hub, so HF_ENDPOINT must stop naming
  // that hub's port. Deleting through the QPointer works in both cases: it is null if Qt has
  // already deleted the window, and deleting null does nothing. The window goes before the members
  // its callback writes to.
  ~SettingsWin() override {
    delete window.data();
    setenv("HF_ENDPOINT", "http://127.0.0.1:9", 1);
  }

  // The window gets no parent, so unless it deletes itself on closing, the destructor above has to
  // do it. The callback captures the fixture and stores a copy of each applied map.
  SettingsWindow* open(const Settings& settings) {
    // The pointer follows one window at a time. A test that opens a second one has to close the
    // first beforehand, or nothing here would delete it.
    window = new SettingsWindow(nullptr, settings, [this](const Settings& s) { applied.push_back(s); });
    window->show();
    return window;
  }
  // Apply, then the saves' answer from their worker: closed, or open again for another try.
  void apply() {
    // The wait below takes a re-enabled button as the sign of a failed save, so it relies on this
    // click having disabled the button.
    window->controls().apply_btn->click();
    // Three endings count: the window is deleted, hidden, or offers Apply again. The null check
    // comes first because the other two dereference the pointer. A timeout here returns from
    // apply() only and the test carries on, which is why callers check `applied` afterwards.
    ASSERT_TRUE(testing::wait_until([&] {
      QCoreApplication::processEvents();
      return !window || !window->isVisible() || window->controls().apply_btn->isEnabled();
    }));
  }
  // The hub has to outlive the download it serves; the destructor later replaces its address.
  void serve(testing::FakeHub& hub) { setenv("HF_ENDPOINT", hub.endpoint().c_str(), 1); }
  // Returns false on a timeout, so callers can assert on it. It dereferences the window without a
  // null check and therefore suits only tests that keep the window open during the download.
  bool download_ends(double timeout_s = 60) {
    return testing::wait_until(
        [&] {
          // The window's state changes as its events are handled on this thread; without this call
          // the wait would run into its timeout.
          QCoreApplication::processEvents();
          return !window->downloading();
        },
        timeout_s);
  }
  // Stored settings unlike the defaults in every shown key, and one key the window hides.
  static Settings stored() {
    // Starting from a copy of the defaults keeps the keys not listed here valid. "mode" is the key
    // without a control, which lets a test see whether it survives Reset and Apply.
    Settings s = DEFAULT_CONFIG;
    s["model_size"] = "base";
    s["hotkey_enabled"] = false;
    s["hotkey"] = "<ctrl>+<shift>+k";
    s["hotkey_mode"] = "toggle";
    s["cleaner_backend"] = "off";
    s["voice_profile_enabled"] = false;
    s["ollama_url"] = "http://127.0.0.1:9999";
    s["openrouter_api_key"] = "sk-or-1";
    s["language"] = "fr";
    s["vad_filter"] = true;
    s["keep_microphone_ready"] = true;
    s["beam_size"] = 3;
    s["temperature"] = 0.4;
    s["fitted_window"] = false;
    s["finish_while_speaking"] = false;
    s["auto_stop_silence_s"] = 4;
    s["mode"] = "Reply";
    return s;
  }

  // Turns null when Qt destroys the window, which is how the tests tell "closed and deleted" from
  // "merely hidden".
  QPointer<SettingsWindow> window;
  // One entry for each time Apply reached the callback, oldest first. It stays empty if the window
  // was closed without applying.
  std::vector<Settings> applied;
};

TEST_F(SettingsWin, OpensFromTheMapAndApplyKeepsAnUnknownModelSize) {
  Settings settings = DEFAULT_CONFIG;
  // These keys are missing when the window opens, so each control needs its own fallback: the mode
  // becomes "hold" and the backend "auto", while the hotkey and the model name stay blank. The
  // Ollama address, language and beam size are not erased and show the values from the map.
  for (const char* key : {"hotkey_enabled", "hotkey", "hotkey_mode", "cleaner_backend", "ollama_model",
                          "voice_profile_enabled"})
    settings.erase(key);
  settings["model_size"] = "huge";
  settings["openrouter_api_key"] = "sk-or-secret";
  settings["mode"] = "Reply";
  const dictionary::Dictionary words{{"bee high", "Beehiiv"}, {"AI", "A.I."}};
  ASSERT_TRUE(dictionary::save_dictionary(words));
  open(settings);

  EXPECT_EQ(window->windowTitle(), "Settings");
  // 520×760 as far as the screen allows (the offscreen one is 800×600): the body scrolls.
  EXPECT_EQ(window->size(),
            QSize(520, 760).boundedTo(window->screen()->availableGeometry().size() - QSize(16, 48)));
  EXPECT_EQ(window->windowModality(), Qt::ApplicationModal);
  EXPECT_EQ(window->controls().model_seg->get(), "") << "no segment for a size outside the list";
  EXPECT_EQ(window->controls().model_desc->text(), "");
  // With no segment selected there is no size to download.
  EXPECT_FALSE(window->controls().download_btn->isEnabled());
  EXPECT_TRUE(window->controls().hotkey_enabled->isChecked());
  EXPECT_EQ(window->controls().hotkey->text(), "");
  EXPECT_EQ(window->controls().hotkey_mode->get(), "hold");
  EXPECT_EQ(window->controls().backend->get(), "auto");
  EXPECT_EQ(window->controls().ollama_model->text(), "");
  EXPECT_EQ(window->controls().ollama_url->text(), "http://127.0.0.1:11434");
  EXPECT_TRUE(window->controls().voice_profile->isChecked());
  EXPECT_EQ(window->controls().openrouter_key->text(), "sk-or-secret");
  EXPECT_EQ(window->controls().openrouter_key->echoMode(), QLineEdit::Password);
  EXPECT_EQ(window->controls().dict_box->toPlainText(), "bee high = Beehiiv\nAI = A.I.");
  EXPECT_EQ(window->controls().language->text(), "en");
  EXPECT_EQ(window->controls().beam_size->text(), "5");
  EXPECT_EQ(window->controls().temperature->text(), "0.0");
  EXPECT_EQ(window->controls().download_progress->text(), "");

  apply();
  ASSERT_EQ(applied.size(), 1u);
  const Settings& out = applied[0];
  // The size control reports an empty string here, so Apply must take the size from the map the
  // window was opened with.
  EXPECT_EQ(out["model_size"], "huge") << "kept, not emptied";
  EXPECT_EQ(out["hotkey"], DEFAULT_CONFIG["hotkey"]) << "a blank hotkey entry stores the default";
  EXPECT_EQ(out["mode"], "Reply");
  EXPECT_EQ(read_file(paths::SETTINGS_PATH()), config::detail::serialize(out));
  EXPECT_EQ(keys->key, "sk-or-secret");
  EXPECT_EQ(dictionary::load_dictionary(), words);
  EXPECT_FALSE(window->isVisible());
  // A deferred deletion is a posted event that processEvents() need not deliver, so it is sent by
  // hand before the pointer is checked.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(window) << "closed and deleted";
}

TEST_F(SettingsWin, ResetShowsTheDefaultsAndClosingDiscardsIt) {
  ASSERT_TRUE(config::save_config(stored()));
  ASSERT_TRUE(dictionary::save_dictionary({{"a", "b"}}));
  // Both files are copied before the window opens, so the comparison at the end covers opening,
  // Reset and closing together.
  const std::string settings_bytes = read_file(paths::SETTINGS_PATH());
  const std::string dictionary_bytes = read_file(paths::DICTIONARY_PATH());
  open(config::load_config());
  EXPECT_EQ(window->controls().openrouter_key->text(), "sk-or-1") << "the key from the store";
  EXPECT_EQ(window->controls().beam_size->text(), "3");
  EXPECT_TRUE(window->controls().keep_microphone_ready->isChecked());
  EXPECT_EQ(window->controls().keep_microphone_ready->text(),
            "Keep the microphone ready — the first word is never cut");
  EXPECT_FALSE(window->controls().fitted_window->isChecked());
  EXPECT_FALSE(window->controls().finish_while_speaking->isChecked());
  EXPECT_EQ(window->controls().auto_stop->text(), "4");

  // Reset changes the controls and nothing else. The size goes from "base" to "small", and the
  // description and download status have to follow it.
  window->controls().reset_btn->click();
  EXPECT_EQ(window->controls().model_seg->get(), "small");
  EXPECT_EQ(window->controls().model_desc->text(), "~465 MB · the sweet spot (default)");
  EXPECT_EQ(window->controls().model_status->text(), "● Not downloaded");
  EXPECT_TRUE(window->controls().hotkey_enabled->isChecked());
  EXPECT_EQ(window->controls().hotkey->text().toStdString(), DEFAULT_CONFIG["hotkey"].get<std::string>());
  EXPECT_EQ(window->controls().hotkey_mode->get(), "hold");
  EXPECT_EQ(window->controls().backend->get(), "auto");
  EXPECT_TRUE(window->controls().voice_profile->isChecked());
  EXPECT_EQ(window->controls().ollama_url->text(), "http://127.0.0.1:11434");
  EXPECT_EQ(window->controls().openrouter_key->text(), "");
  EXPECT_EQ(window->controls().language->text(), "en");
  EXPECT_FALSE(window->controls().vad_filter->isChecked());
  EXPECT_FALSE(window->controls().keep_microphone_ready->isChecked());
  EXPECT_EQ(window->controls().beam_size->text(), "5");
  EXPECT_EQ(window->controls().temperature->text(), "0.0");
  EXPECT_TRUE(window->controls().fitted_window->isChecked());
  EXPECT_TRUE(window->controls().finish_while_speaking->isChecked());
  EXPECT_EQ(window->controls().auto_stop->text(), "0");
  EXPECT_EQ(window->controls().dict_box->toPlainText(), "a = b") << "Reset leaves the dictionary";

  window->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(window);
  // No Apply means no callback. The files are byte for byte as before and the credential store
  // still has its key, although Reset had emptied the key field.
  EXPECT_TRUE(applied.empty());
  EXPECT_EQ(read_file(paths::SETTINGS_PATH()), settings_bytes);
  EXPECT_EQ(read_file(paths::DICTIONARY_PATH()), dictionary_bytes);
  EXPECT_EQ(keys->key, "sk-or-1");
}

TEST_F(SettingsWin, TheKeyboardAloneGetsInAndOut) {
  // Tab leaves the dictionary box without typing a tab; Escape closes like the close button.
  ASSERT_TRUE(config::save_config(stored()));
  const std::string settings_bytes = read_file(paths::SETTINGS_PATH());
  open(config::load_config());
  // A widget has the keyboard focus only while its window is active, so activation comes before
  // the focus checks.
  window->activateWindow();
  window->controls().dict_box->setFocus();
  window->controls().dict_box->setPlainText("bee high = Beehiiv");
  QTest::keyClick(window->controls().dict_box, Qt::Key_Tab);
  EXPECT_FALSE(window->controls().dict_box->hasFocus());
  EXPECT_EQ(window->controls().dict_box->toPlainText(), "bee high = Beehiiv");
  // An edit that was never applied, so that the unchanged file below shows that Escape discards
  // changes.
  window->controls().beam_size->setText("9");
  // The key goes to whichever control Tab moved the focus to, so that control has to let Escape
  // through to the window. If nothing has the focus, the window receives it directly.
  QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : window.data(), Qt::Key_Escape);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(window) << "Escape closes Settings";
  EXPECT_TRUE(applied.empty());
  EXPECT_EQ(read_file(paths::SETTINGS_PATH()), settings_bytes);
}

TEST_F(SettingsWin, FitsTheScreenAndALongMessageNeverWidensIt) {
  open(DEFAULT_CONFIG);
  const QRect screen = window->screen()->availableGeometry();
  EXPECT_LE(window->height(), screen.height());
  EXPECT_LE(window->width(), screen.width());
  // Measured before the long texts are set, as the reference for the width afterwards.
  const int width = window->width();
  window->controls().download_progress->set_status(
      "Download failed: Model repository Systran/faster-whisper-medium was not found on "
      "https://a-very-long-mirror-name.example.org/with/a/long/path — check the connection and try again");
  window->controls().model_status->setText(
      "● Not downloaded — the model cache in ~/.cache/huggingface/hub could not be read");
  // The new texts only mark the layout as outdated. Processing events and activating the layout
  // makes it recompute now; otherwise the width would be compared before the texts could affect
  // it.
  QCoreApplication::processEvents();
  window->layout()->activate();
  EXPECT_EQ(window->width(), width);
  const auto* body = window->findChild<QWidget*>("settings_body");
  const auto* scroll = window->findChild<QScrollArea*>("settings_scroll");
  // Both are looked up by object name and dereferenced below, so a renamed widget should end the
  // test here.
  ASSERT_TRUE(body && scroll);
  EXPECT_LE(body->width(), scroll->viewport()->width()) << "the body grew wider than the window";
  for (QWidget* control : std::initializer_list<QWidget*>{
           window->controls().download_btn, window->controls().hotkey, window->controls().temperature}) {
    // The control's right edge in the body's coordinates. The body may fit while a control inside
    // it sticks out, so each is compared with the visible width separately.
    const QPoint right = control->mapTo(body, QPoint(control->width(), 0));
    EXPECT_LE(right.x(), scroll->viewport()->width()) << control->metaObject()->className();
  }
  // Whatever the height, the body scrolls to its last control and Apply stays in view.
  const_cast<QScrollArea*>(scroll)->ensureWidgetVisible(window->controls().temperature);
  // Lets the scrolling take effect before positions are mapped to window coordinates.
  QCoreApplication::processEvents();
  const QPoint bottom = window->controls().temperature->mapTo(
      window.data(), QPoint(0, window->controls().temperature->height()));
  EXPECT_LE(bottom.y(), window->height());
  EXPECT_LE(window->controls()
                .apply_btn->mapTo(window.data(), QPoint(0, window->controls().apply_btn->height()))
                .y(),
            window->height());
}

TEST_F(SettingsWin, ResetThenApplyStoresTheDefaultsAndTheDictionaryAsShown) {
  ASSERT_TRUE(config::save_config(stored()));
  ASSERT_TRUE(dictionary::save_dictionary({{"a", "b"}}));
  open(config::load_config());
  window->controls().reset_btn->click();
  // Five lines with two survivors. "x = y" is kept, the line without a sign and the one with both
  // sides empty are dropped, and the second "AI" line replaces the first, leaving x → y and AI →
  // AI.
  window->controls().dict_box->setPlainText("x = y\nno sign here\nAI = A.I.\n = \nAI = AI");
  apply();

  Settings expected = DEFAULT_CONFIG;
  expected["mode"] = "Reply";  // not shown: passes through
  ASSERT_EQ(applied.size(), 1u);
  // Comparing the whole map catches a control that Reset forgot, since stored() differs from the
  // defaults in many keys.
  EXPECT_EQ(applied[0], expected);
  EXPECT_EQ(read_file(paths::SETTINGS_PATH()), config::detail::serialize(expected));
  EXPECT_EQ(keys->key, "") << "the empty default key removes the stored one";
  EXPECT_EQ(dictionary::load_dictionary(), (dictionary::Dictionary{{"x", "y"}, {"AI", "AI"}}));
}

// Settings that cannot be stored would be gone at the next start: the window says so and
// stays, while the main window already works with them.
TEST_F(SettingsWin, ApplyThatCannotSaveSaysSoAndStaysOpen) {
  open(DEFAULT_CONFIG);
  window->controls().language->setText("de");
  window->controls().dict_box->setPlainText("bee high = Beehiiv");
  // A directory in the file's place makes the write fail whatever permissions the test runs with.
  fs::create_directories(paths::SETTINGS_PATH());  // settings.json cannot be written
  fs::create_directories(paths::DICTIONARY_PATH());
  apply();

  // The callback received the new language even though neither file could be written.
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0]["language"], "de");
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->isVisible());
  const std::string problem = window->controls().save_problem->text().toStdString();
  EXPECT_FALSE(window->controls().save_problem->isHidden());
  // The two failures share one line: the settings error first, the dictionary error after " ·
  // Dictionary: ", and the closing remark once at the end. The system's own wording in between is
  // not compared.
  EXPECT_TRUE(problem.starts_with("Save failed: ")) << problem;
  EXPECT_NE(problem.find(" · Dictionary: Save failed: "), std::string::npos) << problem;
  EXPECT_TRUE(problem.ends_with(" — your changes hold until Quillory quits.")) << problem;

  fs::remove_all(paths::SETTINGS_PATH());
  fs::remove_all(paths::DICTIONARY_PATH());
  apply();  // tried again once the files can be written
  EXPECT_EQ(applied.size(), 2u);
  // apply() also returns when a save fails and the button comes back, so this wait is what shows
  // that the second try closed the window.
  EXPECT_TRUE(testing::wait_until([&] {
    QCoreApplication::processEvents();
    return !window || !window->isVisible();
  }));
  EXPECT_EQ(config::load_config()["language"], "de");
  EXPECT_EQ(dictionary::load_dictionary(), (dictionary::Dictionary{{"bee high", "Beehiiv"}}));
}

// The switch shows the login item's file, whoever made it, and Apply writes or removes it.
TEST_F(SettingsWin, OpenAtLoginShowsTheFileAndApplyWritesOrRemovesIt) {
  open(DEFAULT_CONFIG);
  const fs::path entry = window->login_item().entry();
  EXPECT_EQ(entry.filename(), std::string(APP_ID) + ".desktop");
  EXPECT_FALSE(window->controls().open_at_login->isChecked()) << "off until asked for";

  window->controls().open_at_login->setChecked(true);
  apply();
  // Asserted because the file is read next.
  ASSERT_TRUE(fs::is_regular_file(entry));
  const std::string exec = "Exec=" + QCoreApplication::applicationFilePath().toStdString() + "\n";
  EXPECT_NE(read_file(entry).find(exec), std::string::npos) << "starts the running program";
  EXPECT_FALSE(config::load_config().contains("open_at_login")) << "the file is the state, not a setting";

  // Made by hand (or by the desktop's own settings): shown as it is; Reset and Apply remove it.
  fs::remove(entry);
  testing::write_file(entry, "[Desktop Entry]\nType=Application\nName=Mine\nExec=quillory\n");
  // The entry names another command than the running program and still counts as on: the switch
  // goes by the entry, not by who wrote it.
  open(DEFAULT_CONFIG);
  EXPECT_TRUE(window->controls().open_at_login->isChecked());
  // Reset only flips the switch to its default, off; the file is removed by the Apply that
  // follows.
  window->controls().reset_btn->click();
  EXPECT_FALSE(window->controls().open_at_login->isChecked());
  apply();
  EXPECT_FALSE(fs::exists(entry));

  // An entry the desktop switched off is off.
  testing::write_file(entry, "[Desktop Entry]\nType=Application\nExec=quillory\nHidden=true\n");
  // In a desktop entry, Hidden=true means it is to be treated as if it did not exist, so the
  // switch is off although the file is there.
  open(DEFAULT_CONFIG);
  EXPECT_FALSE(window->controls().open_at_login->isChecked());
  window->close();
  EXPECT_TRUE(fs::exists(entry)) << "closing changes nothing";
}

TEST_F(SettingsWin, DownloadReportsProgressAndTheStatusOfTheSizeSelectedAtTheEnd) {
  testing::FakeHub hub;
  hub.set_repo("Systran/faster-whisper-tiny", COMMIT, model_files(1));
  serve(hub);
  // The hub holds back after 1048576 of the model's 3145728 bytes, which gives the test a stable
  // moment in the middle of the download.
  hub.stall_at = 1 << 20;  // the model waits a third of the way in
  Settings settings = DEFAULT_CONFIG;
  settings["model_size"] = "tiny";
  open(settings);
  std::vector<int> bar_values;
  // The bar is hidden once the download ends, so its values are collected along the way to check
  // that it finished at 100.
  QObject::connect(window->controls().download_bar, &QProgressBar::valueChanged,
                   [&](int v) { bar_values.push_back(v); });

  EXPECT_EQ(window->controls().model_status->text(), "● Not downloaded");
  EXPECT_EQ(colour_of(window->controls().model_status, "text"), MUTED);
  EXPECT_EQ(window->controls().download_btn->text(), "Download");
  EXPECT_TRUE(window->controls().download_btn->isEnabled());
  EXPECT_EQ(colour_of(window->controls().download_btn, "fill"), INK);
  EXPECT_EQ(window->controls().model_desc->text(), "~75 MB · fastest, least accurate");

  window->controls().download_btn->click();
  EXPECT_TRUE(window->downloading());
  EXPECT_FALSE(window->controls().download_btn->isEnabled());
  // A value above zero shows that data has arrived. The stall then keeps the bar below 100 for the
  // checks that follow.
  ASSERT_TRUE(testing::wait_until([&] {
    QCoreApplication::processEvents();
    return window->controls().download_bar->value() > 0;
  }));
  EXPECT_EQ(window->controls().download_progress->text(), "Downloading tiny model…");
  EXPECT_TRUE(window->controls().download_bar->isVisible());
  EXPECT_LT(window->controls().download_bar->value(), 100);

  // Another size meanwhile: its own status, and no second download.
  window->controls().model_seg->segment(1)->click();
  EXPECT_EQ(window->controls().model_desc->text(), "~145 MB · fast, good accuracy");
  EXPECT_EQ(window->controls().model_status->text(), "● Not downloaded");
  EXPECT_FALSE(window->controls().download_btn->isEnabled());
  // A click on the disabled button would do nothing, so the handler is called directly to show
  // that it refuses by itself while a download runs. The checks for "tiny model downloaded." and
  // for a missing base model below would expose a second download.
  window->_start_download();

  // Releases the stalled transfer.
  hub.stall_at = -1;
  ASSERT_TRUE(download_ends());
  EXPECT_EQ(window->controls().download_progress->text(), "tiny model downloaded.");
  EXPECT_EQ(colour_of(window->controls().download_progress, "text"), SUCCESS);
  EXPECT_EQ(window->controls().model_status->text(), "● Not downloaded") << "base is still selected";
  EXPECT_EQ(window->controls().download_btn->text(), "Download");
  EXPECT_TRUE(window->controls().download_btn->isEnabled());
  EXPECT_FALSE(window->controls().download_bar->isVisible());
  ASSERT_FALSE(bar_values.empty());
  EXPECT_EQ(bar_values.back(), 100);
  EXPECT_FALSE(ModelManager::is_downloaded("base"));

  // Back to tiny: the status is looked up again for the selected size and now finds the finished
  // download.
  window->controls().model_seg->segment(0)->click();
  EXPECT_EQ(window->controls().model_status->text(), "● Downloaded");
  EXPECT_EQ(colour_of(window->controls().model_status, "text"), SUCCESS);
  EXPECT_EQ(window->controls().download_btn->text(), "Downloaded ✓");
  EXPECT_FALSE(window->controls().download_btn->isEnabled());
  EXPECT_EQ(colour_of(window->controls().download_btn, "fill"), SURFACE);
  // The hover colour equals the fill, so the disabled button does not react to the pointer.
  EXPECT_EQ(colour_of(window->controls().download_btn, "hover"), SURFACE);
  EXPECT_EQ(colour_of(window->controls().download_btn, "text"), MUTED);
}

TEST_F(SettingsWin, AFailedDownloadSaysWhyAndOffersTheButtonAgain) {
  testing::FakeHub hub;  // holds no repository
  serve(hub);
  Settings settings = DEFAULT_CONFIG;
  settings["model_size"] = "medium";
  open(settings);
  window->controls().download_btn->click();
  ASSERT_TRUE(download_ends());
  // The repository name is built from the selected size, and the address is the hub's own, which
  // shows that HF_ENDPOINT was followed.
  EXPECT_EQ(
      window->controls().download_progress->text().toStdString(),
      "Download failed: Model repository Systran/faster-whisper-medium was not found on " + hub.endpoint());
  EXPECT_EQ(colour_of(window->controls().download_progress, "text"), ERROR);
  EXPECT_EQ(window->controls().download_btn->text(), "Download");
  EXPECT_TRUE(window->controls().download_btn->isEnabled());
}

TEST_F(SettingsWin, ADownloadGoesOnAfterTheWindowCloses) {
  testing::FakeHub hub;
  hub.set_repo("Systran/faster-whisper-base", COMMIT, model_files(2));
  serve(hub);
  hub.stall_at = 1 << 20;
  Settings settings = DEFAULT_CONFIG;
  settings["model_size"] = "base";
  open(settings);
  window->controls().download_btn->click();
  // Makes sure the transfer is under way before the window closes; closing earlier would not test
  // a running download.
  ASSERT_TRUE(testing::wait_until([&] {
    QCoreApplication::processEvents();
    return window->controls().download_bar->value() > 0;
  }));
  window->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  // The window must really be gone while the hub is still holding the model back, or the rest
  // would prove nothing.
  ASSERT_FALSE(window);

  hub.stall_at = -1;
  // Waits for the model itself instead of using download_ends(), which would dereference the
  // deleted window.
  EXPECT_TRUE(testing::wait_until(
      [&] {
        QCoreApplication::processEvents();  // the late updates find no window
        return ModelManager::is_downloaded("base");
      },
      60));
  EXPECT_TRUE(applied.empty());

  // A window opened afterwards starts idle and sees the model.
  open(settings);
  EXPECT_FALSE(window->downloading());
  EXPECT_EQ(window->controls().model_status->text(), "● Downloaded");
}

TEST_F(SettingsWin, EditProfileCreatesTheProfileAndOpensIt) {
  open(DEFAULT_CONFIG);
  window->controls().edit_profile_btn->click();
  EXPECT_EQ(read_file(paths::VOICE_PROFILE_PATH()), std::string(profile::TEMPLATE));
  // The desktop fake records the path, so the test can check the request to edit the profile.
  EXPECT_EQ(desktop->edited_files(), std::vector<fs::path>{paths::VOICE_PROFILE_PATH()});
  EXPECT_TRUE(window->isVisible()) << "the window stays open";

  // A profile that cannot be created is reported here, and nothing opens.
  fs::remove_all(paths::SUPPORT_DIR());
  // With a plain file in place of the support directory, no path below it can be created, so
  // creating the profile has to fail.
  testing::write_file(paths::SUPPORT_DIR(), "a file where the directory belongs");
  window->controls().edit_profile_btn->click();
  EXPECT_TRUE(
      window->controls().download_progress->text().startsWith("Could not create the voice profile: "));
  EXPECT_EQ(colour_of(window->controls().download_progress, "text"), ERROR);
  // Still only the one file from the first click.
  EXPECT_EQ(desktop->edited_files().size(), 1u);
  fs::remove(paths::SUPPORT_DIR());
}

// The Transcription card's Test sends a second of silence with the typed key and shows the
// server's answer or its error; Apply keeps the key in the credential store, not the file.
TEST_F(SettingsWin, TranscriptionTestShowsTheAnswerOrTheErrorAndTheKeyGoesToTheStore) {
  // Holds the transcription server's key in memory, apart from the OpenRouter key that the other
  // tests read through `keys`.
  class MemoryKey final : public CredentialStore {
   public:
    std::string read() override { return key; }
    void write(const std::string& k) override { key = k; }
    std::string key;
  };
  const auto store = std::make_shared<MemoryKey>();
  // Installed before the window opens, because the window reads the stored key as it starts.
  install_credential_store(store, Secret::TranscriptionServerKey);
  httplib::Server server;
  // Plays the transcription server: one key gets a transcript, and any other gets a 401 with a
  // JSON error whose message the window is expected to show.
  server.Post("/v1/audio/transcriptions", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != "Bearer sk-good") {
      res.status = 401;
      res.set_content(R"({"error": {"message": "Incorrect API key provided"}})", "application/json");
    } else {
      res.set_content(R"({"text": "[BLANK_AUDIO]"})", "application/json");
    }
  });
  // Binding comes before the thread starts, so the port is known and connections can already queue
  // up.
  const int port = server.bind_to_any_port("127.0.0.1");
  // Serving blocks until stop(), while this thread has to keep Qt's events going, so the server
  // needs a thread of its own.
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string url = "http://127.0.0.1:" + std::to_string(port);

  open(DEFAULT_CONFIG);
  // The stored key arrives some time after opening. Waiting for it keeps a late answer from
  // meeting the keys typed below.
  ASSERT_TRUE(testing::wait_until([&] {
    QCoreApplication::processEvents();
    return window->server_key_read();
  }));
  // Refers to the window's own controls, so it must not be used after a successful Apply, which
  // closes the window.
  const auto& c = window->controls();
  c.transcription_seg->segment(1)->click();
  c.server_url->setText(QString::fromStdString(url));
  EXPECT_TRUE(c.server_warning->isHidden()) << "a loopback URL";
  // One round of the Test button: click, wait until it is enabled again, and return the text shown
  // by then.
  const auto test = [&] {
    c.server_test_btn->click();
    EXPECT_TRUE(testing::wait_until([&] {
      QCoreApplication::processEvents();
      return c.server_test_btn->isEnabled();
    }));
    return c.server_test_result->text().toStdString();
  };
  c.server_key->setText("sk-bad");
  // The text joins the HTTP status with the message taken from the JSON error body.
  EXPECT_EQ(test(), "✗ the server answered 401: Incorrect API key provided");
  c.server_key->setText("sk-good");
  const std::string answered = test();
  // Searching backwards from position 0 matches only at the start, so this is a prefix test. The
  // measured time varies from run to run, so the text before and after it is checked separately.
  EXPECT_EQ(answered.rfind("✓ The server answered in ", 0), 0u) << answered;
  EXPECT_NE(answered.find(" s: “[BLANK_AUDIO]”"), std::string::npos) << answered;

  // Plain http to a host other than this machine brings up the warning that the loopback address
  // did not.
  c.server_url->setText("http://gpu.lan:8080");
  EXPECT_FALSE(c.server_warning->isHidden());
  // Puts the loopback address back, since Apply stores whatever the field holds.
  c.server_url->setText(QString::fromStdString(url));
  apply();
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0]["transcription_backend"], "server");
  EXPECT_EQ(applied[0]["transcription_server_url"], url);
  EXPECT_FALSE(applied[0].contains("transcription_server_key"));
  EXPECT_EQ(store->key, "sk-good");
  // Searches the raw file, which would find the key under any setting name.
  EXPECT_EQ(files::read_file(paths::SETTINGS_PATH()).find("sk-good"), std::string::npos);

  // The serving thread leaves its loop only after stop(), so joining first would wait forever.
  server.stop();
  serving.join();
  // Takes the local store out again, because the installation is not undone by the end of this
  // test.
  install_credential_store(nullptr, Secret::TranscriptionServerKey);
}

}  // namespace
}  // namespace quillory::ui
