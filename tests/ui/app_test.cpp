/*
 * Builds the main window under a Qt application and follows its status text through start-up, once
 * with no model to be had and once with a download from a fake hub. The settings file has to be
 * written before the window is constructed, because construction reads it and starts the model
 * load. The tests then keep processing Qt events until the status changes. The idle text is also
 * checked alone, without a window.
 */
#include "ui/app.h"

#include "speech/fake_hub.h"
#include "core/frame/paths.h"
#include "support/test_support.h"

#include <QApplication>
#include <gtest/gtest.h>

namespace quillory::ui {
namespace {

class MainWindow : public ::testing::Test {
 protected:
  // QApplication keeps using argc and argv after its constructor returns, so they are members
  // declared before it and outlive it. The array of 9 holds the 8 letters and the closing NUL.
  int argc = 1;
  char name[9] = "ui_tests";
  char* argv[2] = {name, nullptr};
  QApplication application{argc, argv};
};

TEST_F(MainWindow, ConstructionMakesTheTreeLoadsSettingsAndStartsTheModelLoad) {
  testing::write_file(paths::SETTINGS_PATH(), R"({"mode": "Reply", "model_size": "tiny"})");

  QuilloryApp window;
  EXPECT_EQ(window.windowTitle(), "Quillory");
  EXPECT_EQ(window.size(), QSize(680, 580));
  EXPECT_EQ(window.minimumSize(), QSize(560, 500));
  EXPECT_TRUE(std::filesystem::is_directory(paths::MODELS_DIR()));
  EXPECT_TRUE(std::filesystem::is_directory(paths::HISTORY_DIR()));
  EXPECT_EQ(window.settings()["mode"], "Reply");
  EXPECT_EQ(window.status_text(), "Warming up…");

  // Nothing in the cache and no hub within reach (the tests' endpoint is a dead port).
  ASSERT_TRUE(testing::wait_until(
      [&] {
        // Queued events are not delivered while the test merely waits, so each poll has to process
        // them.
        QCoreApplication::processEvents();
        return window.status_text() != "Warming up…";
      },
      60));
  EXPECT_TRUE(window.status_text().startsWith("Model load failed: ")) << window.status_text().toStdString();
}

// A first start: the size is not cached, so the window shows the download's progress and
// then the idle text once the downloaded model has loaded.
TEST_F(MainWindow, FirstStartDownloadsTheModelWithProgressThenIsReady) {
  const auto generated = testing::test_dir() / "generated";
  const auto made = testing::run_process(
      {"/usr/bin/python3", QUILLORY_SOURCE_DIR "/tests/speech/tools/fw_model.py", generated.string()});
  if (made.exit_code != 0) GTEST_SKIP() << "fw_model.py needs Debian's python3 with numpy: " << made.err;
  testing::FakeHub hub;
  std::vector<testing::FakeHub::File> files;
  for (const auto& e : std::filesystem::directory_iterator(generated)) {
    const std::string name = e.path().filename().string();
    files.push_back({name, testing::read_file(e.path()), name == "model.bin"});
  }
  hub.set_repo("Systran/faster-whisper-tiny", "d90ca5fe260221311c53c58e660288d3deb8d356", files);
  // Must be set before the window exists, since its construction starts the load; the 1 replaces
  // the endpoint already in the environment.
  setenv("HF_ENDPOINT", hub.endpoint().c_str(), 1);
  testing::write_file(paths::SETTINGS_PATH(), R"({"model_size": "tiny"})");

  QuilloryApp window;
  QStringList seen;
  // Connected before events are processed, so the list begins with the first download message; the
  // warm-up text was set during construction and is not in it.
  QObject::connect(&window, &QuilloryApp::statusChanged, [&](const QString& text) { seen << text; });
  ASSERT_TRUE(testing::wait_until(
      [&] {
        QCoreApplication::processEvents();
        // A failed load ends the wait too, so the check below shows its message instead of running
        // into the timeout.
        return window.status_text().startsWith("Ready") || window.status_text().startsWith("Model load failed");
      },
      120));
  EXPECT_EQ(window.status_text(), "Ready · Ctrl+Alt+D — hold to dictate anywhere");
  ASSERT_FALSE(seen.isEmpty());
  EXPECT_TRUE(seen.first().startsWith("Downloading tiny model… ")) << seen.join(" | ").toStdString();
  // The last entry is the idle text, so the one before it must be the finished download.
  EXPECT_EQ(seen[seen.size() - 2], "Downloading tiny model… 100%") << seen.join(" | ").toStdString();
  EXPECT_TRUE(window.transcriber().ready());
}

TEST(IdleStatus, NamesTheHotkeyAndItsMode) {
  // A missing mode means hold. Values of the wrong type, such as "yes" or 5, give way to the
  // defaults, but a 0 for hotkey_enabled counts as off.
  struct Case {
    config::Settings settings;
    const char* expected;
  } cases[] = {
      {config::DEFAULT_CONFIG, "Ready · Ctrl+Alt+D — hold to dictate anywhere"},
      {{{"hotkey_enabled", true}, {"hotkey", "<cmd>+<option>+d"}, {"hotkey_mode", "toggle"}},
       "Ready · Cmd+Option+D — tap to dictate anywhere"},
      {{{"hotkey_enabled", true}, {"hotkey", "<ctrl>+d"}}, "Ready · Ctrl+D — hold to dictate anywhere"},
      {{{"hotkey_enabled", false}, {"hotkey", "<ctrl>+d"}}, "Ready"},
      {{{"hotkey_enabled", true}, {"hotkey", ""}}, "Ready"},
      // Read through the settings view, like every other reader.
      {{{"hotkey_enabled", 0}, {"hotkey", "<ctrl>+d"}}, "Ready"},
      {{{"hotkey_enabled", "yes"}, {"hotkey", 5}, {"hotkey_mode", nullptr}},
       "Ready · Ctrl+Alt+D — hold to dictate anywhere"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuilloryApp::idle_status(c.settings), c.expected) << c.settings.dump();
}

}  // namespace
}  // namespace quillory::ui
