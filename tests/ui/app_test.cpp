#include "ui/app.h"

#include "core/paths.h"
#include "support/test_support.h"

#include <QApplication>
#include <gtest/gtest.h>

namespace quillory::ui {
namespace {

class MainWindow : public ::testing::Test {
 protected:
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
        QCoreApplication::processEvents();
        return window.status_text() != "Warming up…";
      },
      60));
  EXPECT_TRUE(window.status_text().startsWith("Model load failed: ")) << window.status_text().toStdString();
}

TEST(IdleStatus, NamesTheHotkeyAndItsMode) {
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
  };
  for (const auto& c : cases) EXPECT_EQ(QuilloryApp::idle_status(c.settings), c.expected) << c.settings.dump();
}

}  // namespace
}  // namespace quillory::ui
