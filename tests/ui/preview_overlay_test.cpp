// The live preview's overlay on the harness's X display (with its window manager): it shows
// the preview's last line above the writer's window and never takes the focus from it, so a
// paste lands where the writer was typing.

#include "ui/preview_overlay.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QLineEdit>
#include <QVBoxLayout>
#include <optional>

#include "core/desktop/insert.h"
#include "core/frame/paths.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "ui/appearance.h"
#include "ui/theme.h"
#include "ui/ui_support.h"

namespace quillory::testing {
namespace {

void pump(int ms) {
  (void)pump_until([] { return false; }, ms / 1000.0);
}

class PreviewOverlayOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test harness's X display";
    unsetenv("WAYLAND_DISPLAY");
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    platform::install_services();
    paths::ensure_dirs();
    application_.emplace(argc_, argv_);
  }
  int argc_ = 1;
  char name_[24] = "preview_overlay_tests";
  char* argv_[2] = {name_, nullptr};
  std::optional<QApplication> application_;
};

TEST_F(PreviewOverlayOnX, NeverTakesTheFocusAndThePasteLandsInTheWritersWindow) {
  PasteTarget paste_target;
  QWidget& target = paste_target.window;
  QLineEdit* edit = paste_target.edit;
  ASSERT_TRUE(paste_target.focused());

  ui::PreviewOverlay overlay;
  for (const auto& text :
       {dictation::PreviewText{"", "send the"}, dictation::PreviewText{"send the", "draft to Maria"}}) {
    overlay.show_text(text);
    ASSERT_TRUE(pump_until([&] { return overlay.isVisible(); }, 5));
    pump(500);  // time for a window manager to hand the focus over, were it allowed to
    EXPECT_TRUE(target.isActiveWindow());
    EXPECT_TRUE(edit->hasFocus());
    EXPECT_EQ(QApplication::activeWindow(), &target);
    EXPECT_EQ(run_process({"xdotool", "getwindowfocus"}).out, std::to_string(target.winId()) + "\n");
  }
  EXPECT_EQ(overlay.line().toStdString(), "send the draft to Maria");
  EXPECT_TRUE(overlay.testAttribute(Qt::WA_ShowWithoutActivating));

  // The writer's paste, as a dictation's insertion sends it, while the overlay is up.
  EXPECT_EQ(insert::insert_at_cursor("written past the preview").outcome, "inserted");
  EXPECT_TRUE(pump_until([&] { return edit->text() == "written past the preview"; }, 10))
      << edit->text().toStdString();
}

// The line keeps the newest words: a long preview is cut at its start, and the tentative
// words at the end stay muted.
TEST_F(PreviewOverlayOnX, ShowsTheNewestWordsOfALongPreview) {
  QFont font;
  const QFontMetrics metrics(font);
  const dictation::PreviewText text{"one two three four five six seven eight nine ten eleven twelve",
                                    "thirteen"};
  const QString line =
      ui::preview_line(text, metrics, metrics.horizontalAdvance("seven eight nine ten eleven"), false);
  EXPECT_TRUE(line.contains("thirteen")) << line.toStdString();
  EXPECT_FALSE(line.contains("one two")) << line.toStdString();
  EXPECT_TRUE(line.contains("…")) << line.toStdString();
  const QString muted = "color:" + QString::fromStdString(ui::theme::MUTED.light);
  EXPECT_TRUE(line.contains(muted + "\"> thirteen")) << line.toStdString();
  EXPECT_EQ(ui::preview_line({"all of it", ""}, metrics, 1000, true).count("…"), 0);
}

}  // namespace
}  // namespace quillory::testing
