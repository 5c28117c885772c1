#include "ui/app.h"

#include "core/paths.h"
#include "support/test_support.h"

#include <QApplication>
#include <gtest/gtest.h>

namespace quillory::ui {
namespace {

TEST(QuilloryApp, ConstructionMakesTheTreeAndLoadsSettings) {
  int argc = 1;
  char name[] = "ui_tests";
  char* argv[] = {name, nullptr};
  QApplication application(argc, argv);
  testing::write_file(paths::SETTINGS_PATH(), R"({"mode": "Reply"})");

  QuilloryApp window;
  EXPECT_EQ(window.windowTitle(), "Quillory");
  EXPECT_EQ(window.size(), QSize(680, 580));
  EXPECT_EQ(window.minimumSize(), QSize(560, 500));
  EXPECT_TRUE(std::filesystem::is_directory(paths::MODELS_DIR()));
  EXPECT_TRUE(std::filesystem::is_directory(paths::HISTORY_DIR()));
  EXPECT_EQ(window.settings()["mode"], "Reply");
}

}  // namespace
}  // namespace quillory::ui
