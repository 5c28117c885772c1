/*
 * Checks themed buttons, switches and segment pickers mostly by what they draw: a test builds
 * controls under a parent on the stack, render() turns one into an image, and pixel() or
 * count_pixels() compares it with literal colours. Light or dark mode is state shared through
 * Appearance::instance(), so tests that compare both set it and render again after each change.
 * Contrast is computed here from the WCAG formula, both for colour pairs and for the pixels that a
 * focus change alters.
 */
#include "ui/theme.h"

#include <QColor>
#include <QHBoxLayout>
#include <QPushButton>
#include <cmath>

#include "ui/appearance.h"
#include "ui/controls.h"
#include "ui_support.h"

namespace quillory::ui {
namespace {

using namespace theme;
using testing::count_pixels;
using testing::pixel;
using testing::render;

// TEST_F uses the fixture's class name as the suite name, so this empty subclass gives the tests
// their own suite while keeping the setup and teardown of UiTest.
class Theme : public testing::UiTest {};

TEST_F(Theme, IconButtonsAreCirclesOfHalfTheirSizeRoundedDown) {
  struct Case {
    int size, radius;
  } cases[] = {{52, 26}, {64, 32}, {45, 22}};
  QWidget parent;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(icon_radius(c.size), c.radius);
    auto* button = icon_button(&parent, "", {}, c.size, 18, RECORD);
    EXPECT_EQ(button->size(), QSize(c.size, c.size));
    EXPECT_TRUE(button->styleSheet().contains(QString("border-radius: %1px;").arg(c.radius)))
        << button->styleSheet().toStdString();
    // Drawn as a circle: filled at the middle of an edge, not in the corner.
    const QImage image = render(button);
    image.save(QString("/tmp/mw_icon_%1.png").arg(c.size));
    // Halfway down the left edge the circle reaches almost to x = 0, so the fill shows at x = 1.
    // The corner pixel (1, 1) of a 52 pixel button lies about 35 pixels from the centre, well
    // outside the radius of 26.
    EXPECT_EQ(pixel(image, 1, c.size / 2), "#B04438");
    EXPECT_NE(pixel(image, 1, 1), "#B04438");
  }
}

TEST_F(Theme, PrimaryButtonIsInkWithSurfaceTextInEachMode) {
  struct Case {
    const char* mode;
    const char* fill;
    const char* text;
  } cases[] = {{"light", "#33475C", "#F6F2E9"}, {"dark", "#E9E6DC", "#2E3742"}};
  QWidget parent;
  // Built once, before the loop, so the second case also proves that an existing button follows a
  // change of mode.
  auto* button = primary_button(&parent, "Apply", {}, QSize(110, 30));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Appearance::instance().set_mode(c.mode);
    const QImage image = render(button);
    // Half of the 110 pixel width and two rows down: inside the fill, but above the label, whose
    // pixels would give another colour.
    EXPECT_EQ(pixel(image, 55, 2), c.fill);
    // Only exact matches count. Smoothed glyph edges blend text and fill, so the test asks for
    // some solid text pixels and not for a particular number.
    EXPECT_GT(count_pixels(image, c.text), 0) << "the text is drawn in the SURFACE pair";
  }
}

TEST_F(Theme, SwitchingTheModeRecoloursAnOpenSecondWindow) {
  Appearance::instance().set_mode("light");
  QWidget main_window;
  primary_button(&main_window, "Apply", {});
  main_window.show();
  QWidget second;
  auto* row = new QHBoxLayout(&second);
  auto* quiet = quiet_button(&second, "", {}, QSize(140, 52));
  auto* stop = icon_button(&second, "", {}, 64, 22, RECORD, STOP_GLYPH);
  auto* success = icon_button(&second, "", {}, 52, 18, SUCCESS);
  auto* picker = pill_segment(&second, {"Article", "Note"});
  picker->set("Note");
  for (QWidget* w : std::initializer_list<QWidget*>{quiet, stop, success, picker}) row->addWidget(w);
  second.show();

  // Each call renders afresh, so the same lambda serves before and after a switch. The order is
  // quiet, stop, success, the picker's own edge, the selected segment "Note", then the unselected
  // "Article"; the last is expected to match the picker's edge colour.
  const auto fills = [&] {
    return std::vector<std::string>{pixel(render(quiet), 70, 2),
                                    pixel(render(stop), 32, 2),
                                    pixel(render(success), 26, 2),
                                    pixel(render(picker), picker->width() / 2, 1),
                                    pixel(render(picker->segment(1)), picker->segment(1)->width() / 2, 2),
                                    pixel(render(picker->segment(0)), picker->segment(0)->width() / 2, 2)};
  };
  const auto* before = quiet;
  EXPECT_EQ(fills(),
            (std::vector<std::string>{"#F6F2E9", "#B04438", "#2E7350", "#F6F2E9", "#FDFBF6", "#F6F2E9"}));
  Appearance::instance().set_mode("dark");
  EXPECT_EQ(fills(),
            (std::vector<std::string>{"#2E3742", "#D88D85", "#48B47E", "#2E3742", "#3A4552", "#2E3742"}));
  // Roles hold a ThemeColor, not a resolved hex string, so the stop button's text role still
  // equals STOP_GLYPH in dark mode.
  EXPECT_EQ(colour_of(stop, "text"), STOP_GLYPH);
  // Three single buttons plus the picker's two segments make five. More would mean that the switch
  // had built new buttons beside the old ones.
  EXPECT_EQ(second.findChildren<QPushButton*>().size(), 5);
  EXPECT_EQ(before, quiet);
  Appearance::instance().set_mode("light");
  EXPECT_EQ(pixel(render(quiet), 70, 2), "#F6F2E9");
}

TEST_F(Theme, RecolouringChangesOneRoleAndKeepsTheOthers) {
  QWidget parent;
  auto* button = icon_button(&parent, "●", {}, 64, 22, SURFACE_HI, RECORD);
  // Three roles are replaced; "disabled_text" is left out of the map and must keep its value.
  // Asking for a role that was never set gives nullopt rather than a default colour.
  recolour(button, {{"fill", RECORD}, {"text", STOP_GLYPH}, {"hover", RECORD}});
  EXPECT_EQ(colour_of(button, "fill"), RECORD);
  EXPECT_EQ(colour_of(button, "disabled_text"), MUTED);
  EXPECT_EQ(colour_of(button, "nothing"), std::nullopt);
  EXPECT_EQ(pixel(render(button), 32, 2), "#B04438");
}

// WCAG 2 relative luminance and contrast ratio of two "#RRGGBB" colours.
double contrast(const std::string& a, const std::string& b) {
  const auto luminance = [](const std::string& hex) {
    const QColor c(QString::fromStdString(hex));
    // Undoes the sRGB curve for one channel in the range 0 to 1: a small value is divided by
    // 12.92, a larger one follows the power curve, so 0.5 becomes about 0.214.
    const auto linear = [](double v) {
      return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
  };
  const double la = luminance(a), lb = luminance(b);
  // Taking the larger luminance on top makes the order of the arguments irrelevant and the result
  // at least 1. The 0.05 terms also keep the divisor above zero when one colour is black.
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

TEST_F(Theme, EveryTextColourMeetsAAContrastOnItsBackgroundsInBothModes) {
  // Where each text colour is drawn: status lines and hints on the window and on cards,
  // entries on SURFACE_HI, hovered buttons on HOVER, primary buttons' text on INK.
  struct Case {
    const char* name;
    ThemeColor text;
    std::vector<ThemeColor> backgrounds;
  } cases[] = {
      {"INK", INK, {BG, SURFACE, SURFACE_HI, HOVER}},
      {"MUTED", MUTED, {BG, SURFACE}},
      {"RECORD", RECORD, {BG, SURFACE}},
      {"SUCCESS", SUCCESS, {BG, SURFACE}},
      {"WARN", WARN, {BG, SURFACE}},
      {"ERROR", ERROR, {BG, SURFACE}},
      {"primary button text", SURFACE, {INK, PRIMARY_HOVER}},
  };
  for (const Case& c : cases) {
    for (const bool dark : {false, true}) {
      for (const ThemeColor& background : c.backgrounds) {
        const std::string& fg = c.text.resolve(dark);
        const std::string& bg = background.resolve(dark);
        // 4.5:1 is the AA minimum for text of normal size. A new text colour or background needs
        // an entry in the table above to be covered.
        EXPECT_GE(contrast(fg, bg), 4.5)
            << c.name << " " << fg << " on " << bg << (dark ? " (dark)" : " (light)");
      }
    }
  }
  // Checks the formula itself: white has luminance 1 and black 0, so the ratio is 1.05 / 0.05 =
  // 21. The tolerance allows for floating-point rounding.
  EXPECT_NEAR(contrast("#000000", "#FFFFFF"), 21.0, 1e-9);
}

// A focus ring must show where a writer on the keyboard is: pixels that change by 3:1 or
// more when the control takes the focus, inside its edge (a ring in the window's own colour
// along the edge of a filled pill only makes the pill look smaller).
TEST_F(Theme, TheFocusRingShowsOnFilledButtonsAndSwitchesInBothModes) {
  QWidget window;
  // The name lets the selector below match this widget alone; a bare QWidget selector would also
  // restyle the controls inside it.
  window.setObjectName("window");
  themed(&window, "QWidget#window { background: {bg}; }", {{"bg", BG}});
  window.setAttribute(Qt::WA_StyledBackground);
  auto* row = new QHBoxLayout(&window);
  auto* copy_cleaned = primary_button(&window, "Copy Cleaned", {}, QSize(104, 26));
  auto* apply = primary_button(&window, "Apply", {}, QSize(110, 36));
  auto* on = new Switch(&window, "Apply my Voice Profile");
  on->setChecked(true);
  auto* off = new Switch(&window);
  auto* record = icon_button(&window, "●", {}, 64, 22, SURFACE_HI, RECORD);
  auto* segments = pill_segment(&window, {"Note", "Reply"});
  segments->set("Note");
  // Somewhere else for the focus to rest, so that each control can be drawn without it first.
  QWidget* focus_stop = new QPushButton("elsewhere", &window);
  for (QWidget* w :
       std::initializer_list<QWidget*>{copy_cleaned, apply, on, off, record, segments, focus_stop})
    row->addWidget(w);
  window.show();
  window.activateWindow();
  // hasFocus() is true only in the active window, so without activation every later wait for focus
  // would time out.
  ASSERT_TRUE(testing::pump_until([&] { return window.isActiveWindow(); }, 10));
  constexpr int INSIDE = 2;  // pixels from the control's edge
  for (const char* mode : {"light", "dark"}) {
    Appearance::instance().set_mode(mode);
    // The list's type is spelled out because the pointers have different classes and could not be
    // deduced as one. Segment 0 is "Note", the selected one.
    for (QWidget* control :
         std::initializer_list<QWidget*>{copy_cleaned, apply, on, off, record, segments->segment(0)}) {
      SCOPED_TRACE(std::string(mode) + " " + control->metaObject()->className() + " " +
                   (control->accessibleName().isEmpty() ? control->property("text").toString()
                                                        : control->accessibleName())
                       .toStdString());
      // The focus has to leave before the first image is taken; otherwise a control that already
      // held it would look the same in both images and count no ring pixels.
      focus_stop->setFocus();
      ASSERT_TRUE(testing::pump_until([&] { return focus_stop->hasFocus(); }, 5));
      const QImage before = render(control);
      control->setFocus();
      ASSERT_TRUE(testing::pump_until([&] { return control->hasFocus(); }, 5));
      const QImage after = render(control);
      int ring = 0;
      // For a 110 by 36 image, x runs from 2 to 107 and y from 2 to 33. An unchanged pixel has a
      // contrast of 1 with itself and is not counted.
      for (int y = INSIDE; y < after.height() - INSIDE; ++y)
        for (int x = INSIDE; x < after.width() - INSIDE; ++x)
          if (contrast(pixel(before, x, y), pixel(after, x, y)) >= 3.0) ++ring;
      EXPECT_GE(ring, 40);
    }
  }
}

TEST_F(Theme, SegmentsSelectOnClickAndCallOnlyForTheWritersChoice) {
  QWidget parent;
  // No callback is passed here, so the click below also shows that selection works without one.
  auto* plain = pill_segment(&parent, {"Preserve", "Polish", "Shape"});
  EXPECT_EQ(plain->count(), 3);
  EXPECT_EQ(plain->get(), "") << "the factory selects nothing";
  plain->segment(2)->click();
  EXPECT_EQ(plain->get(), "Shape");

  QStringList called;
  auto* picker = pill_segment(&parent, {"Article", "Note"}, [&](const QString& v) { called << v; });
  picker->set("Note");
  EXPECT_EQ(picker->get(), "Note");
  EXPECT_TRUE(called.isEmpty()) << "setting from the map calls nothing";
  picker->segment(0)->click();
  // Comparing the whole list proves that the click called back exactly once and that the earlier
  // set() added nothing.
  EXPECT_EQ(called, QStringList{"Article"});
  EXPECT_EQ(picker->get(), "Article");
  // "Article" is selected at this point, so the empty result shows that an unknown value clears
  // the old selection instead of leaving it.
  picker->set("Memo");
  EXPECT_EQ(picker->get(), "") << "an unknown value selects nothing";
}

}  // namespace
}  // namespace quillory::ui
