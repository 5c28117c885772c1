/*
 * Exercises the animated voice bars at three levels: the frame-by-frame motion, the colour
 * blending, and the widget that puts them on screen. The motion tests advance time by calling
 * step() themselves, so their results depend on frame counts alone; outside processing mode a step
 * pulls its level from a callback. The widget tests drive frame() and compare rendered pixels with
 * colours computed by blend() from the motion's current alpha. Appearance is shared state, so the
 * tests that check colours set a mode before they draw.
 */
#include "ui/voice_bars.h"

#include <stdexcept>

#include "ui/appearance.h"
#include "ui/bars_motion.h"
#include "ui_support.h"

namespace quillory::ui {
namespace {

// Captures the level by value, so the source stays usable after this call has returned.
BarsMotion::LevelSource constant(double level) {
  return [level] { return level; };
}

// Fades in until the bars are fully visible (to within rounding).
BarsMotion fully_visible() {
  BarsMotion motion(88);
  motion.fade_in();
  for (int i = 0; i < 300; ++i) motion.step(constant(0));
  EXPECT_NEAR(motion.alpha(), 1.0, 1e-12);
  return motion;
}

TEST(BarsMotion, FadeInReachesTheWrittenValues) {
  BarsMotion motion(88);
  EXPECT_EQ(motion.alpha(), 0.0);
  motion.fade_in();
  // These values fit alpha = 1 - 0.78^n: 0.22 after one frame, about 0.711 after five and 0.917
  // after ten, all within the 0.005 tolerance.
  const std::map<int, double> written{{1, 0.22}, {5, 0.71}, {10, 0.92}};
  for (int frame = 1; frame <= 10; ++frame) {
    motion.step(constant(0));
    EXPECT_NEAR(motion.t(), frame * 0.04, 1e-9);
    if (written.count(frame)) {
      EXPECT_NEAR(motion.alpha(), written.at(frame), 0.005) << "frame " << frame;
    }
  }
}

// The callback belongs to the frame on which alpha reaches exactly 0, not merely a small value.
// The loop runs 15 frames past that point to show that a finished fade does not call again.
TEST(BarsMotion, FadeOutCallsBackOnceOnTheFifteenthFrame) {
  BarsMotion motion = fully_visible();
  int calls = 0, called_on = 0;
  motion.fade_out([&] { ++calls; });
  for (int frame = 1; frame <= 30; ++frame) {
    motion.step(constant(0));
    if (calls == 1 && called_on == 0) {
      called_on = frame;
      EXPECT_EQ(motion.alpha(), 0.0);
    }
  }
  EXPECT_EQ(called_on, 15);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(motion.callback_pending());
}

TEST(BarsMotion, FadeOutCallbackRules) {
  {
    SCOPED_TRACE("already hidden: the callback waits, and fade_in drops it");
    // A new motion starts at alpha 0, so there is no visible fade to finish, and stepping alone
    // never releases the callback.
    BarsMotion motion(88);
    int calls = 0;
    motion.fade_out([&] { ++calls; });
    for (int i = 0; i < 30; ++i) motion.step(constant(0));
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(motion.callback_pending());
    motion.fade_in();
    EXPECT_FALSE(motion.callback_pending());
  }
  {
    SCOPED_TRACE("fade_in during a fade-out: never called");
    BarsMotion motion = fully_visible();
    int calls = 0;
    motion.fade_out([&] { ++calls; });
    // Five frames is well short of the fifteen a full fade-out takes, so the callback is still
    // pending when fade_in discards it. The later fade_out brings none of its own, which would
    // expose a leftover.
    for (int i = 0; i < 5; ++i) motion.step(constant(0));
    motion.fade_in();
    for (int i = 0; i < 5; ++i) motion.step(constant(0));
    motion.fade_out();
    for (int i = 0; i < 40; ++i) motion.step(constant(0));
    EXPECT_EQ(calls, 0);
  }
  {
    SCOPED_TRACE("two fade_outs: only the second callback");
    BarsMotion motion = fully_visible();
    std::string called;
    motion.fade_out([&] { called += "first"; });
    motion.step(constant(0));
    motion.fade_out([&] { called += "second"; });
    for (int i = 0; i < 40; ++i) motion.step(constant(0));
    EXPECT_EQ(called, "second");
  }
  {
    SCOPED_TRACE("a callback that fades in again is not lost in the slot");
    BarsMotion motion = fully_visible();
    int calls = 0;
    // The slot has to be emptied before the callback runs; emptying it afterwards would throw away
    // the callback installed from inside. Alpha is already 0 at that moment, so the inner one
    // stays pending and calls ends at 1, not 11.
    motion.fade_out([&] {
      ++calls;
      motion.fade_out([&] { calls += 10; });
    });
    for (int i = 0; i < 40; ++i) motion.step(constant(0));
    EXPECT_EQ(calls, 1) << "the new callback waits for the next visible fade-out";
    EXPECT_TRUE(motion.callback_pending());
  }
}

TEST(BarsMotion, LevelsAreClampedAndFailuresAreSilence) {
  struct Case {
    const char* name;
    BarsMotion::LevelSource source;
    double same_as;
  } cases[] = {
      {"3.0 drives as 1.0", constant(3.0), 1.0},
      {"-1 drives as 0", constant(-1.0), 0.0},
      {"a throwing source is silence", []() -> double { throw std::runtime_error("gone"); }, 0.0},
      {"NaN is silence", constant(std::nan("")), 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two motions run in lockstep, one on the odd source and one on the plain level it should
    // equal. Exact equality holds only if the level is corrected before it enters the smoothing.
    // NaN needs its own handling, because every ordered comparison with it is false and an
    // ordinary clamp lets it through.
    BarsMotion motion(88), reference(88);
    for (int i = 0; i < 12; ++i) {
      motion.step(c.source);
      reference.step(constant(c.same_as));
      EXPECT_EQ(motion.heights(), reference.heights());
    }
  }
}

TEST(BarsMotion, BarsNeverShrinkBelowSixteenPixels) {
  BarsMotion motion(88);
  EXPECT_EQ(motion.min_h(), 16.0);
  EXPECT_EQ(motion.max_h(), 76.0);
  motion.step(constant(0));
  EXPECT_EQ(motion.heights(), (std::array<double, 3>{16.0, 16.0, 16.0}))
      << "the floor from the first frame on";
  // Loud frames first lift the bars well off the floor, so the silent frames that follow test the
  // whole way down: no undershoot on any frame, and a settled height at the end.
  for (int i = 0; i < 20; ++i) motion.step(constant(1.0));
  for (double h : motion.heights()) EXPECT_GT(h, 50.0);
  for (int i = 0; i < 60; ++i) {
    motion.step(constant(0));
    for (double h : motion.heights()) EXPECT_GE(h, 16.0);
  }
  for (double h : motion.heights()) EXPECT_NEAR(h, 16.0, 1e-6);
}

TEST(BarsMotion, ProcessingPulsesWithoutAskingTheLevelSource) {
  BarsMotion motion(88);
  int asked = 0;
  // Returns full level as well as counting, so a motion that used it would also break the upper
  // height limit below.
  const BarsMotion::LevelSource counting = [&] {
    ++asked;
    return 1.0;
  };
  motion.set_processing(true);
  double lowest = 1e9, highest = 0;
  for (int i = 0; i < 50; ++i) {
    motion.step(counting);
    lowest = std::min(lowest, motion.heights()[1]);
    highest = std::max(highest, motion.heights()[1]);
  }
  EXPECT_EQ(asked, 0);
  // Levels 0.22 to 0.38 (plus a wobble of at most 0.18 × level) keep the middle bar low.
  EXPECT_GT(lowest, 16.0 + 60 * 0.22 * 0.5);
  // The 60 is max_h - min_h, 76 - 16, which puts the limits at 22.6 and about 42.9 pixels. The
  // lower one holds from the first step, so processing does not climb slowly from the floor.
  EXPECT_LT(highest, 16.0 + 60 * (0.38 * 1.18) + 1e-9);
  motion.set_processing(false);
  motion.step(counting);
  EXPECT_EQ(asked, 1);
}

TEST(Blend, RoundsHalvesToEvenAndWritesLowerCase) {
  struct Case {
    const char *c1, *c2;
    double t;
    const char* expected;
  } cases[] = {
      {"#000000", "#FFFFFF", 0.5, "#808080"},  // 127.5 → 128
      {"#000000", "#FFFFFF", 0.3, "#4c4c4c"},  // 76.5 → 76
      {"#F6F2E9", "#33475C", 0.0, "#f6f2e9"},  {"#F6F2E9", "#33475C", 1.0, "#33475c"},
      {"#2E3742", "#E9E6DC", 0.22, "#575e64"},  // green 93.5 → 94
  };
  for (const auto& c : cases)
    EXPECT_EQ(blend(c.c1, c.c2, c.t), c.expected) << c.c1 << " " << c.c2 << " " << c.t;
  // Two separate failures: a wrong number of digits, and the right number with characters that are
  // not hexadecimal.
  EXPECT_THROW(blend("#12345", "#FFFFFF", 0.5), std::invalid_argument);
  EXPECT_THROW(blend("#GG0000", "#FFFFFF", 0.5), std::invalid_argument);
  // The neighbours 2.4999 and 2.5001 show that only exact halves go to the even side. A result of
  // -0.0 for -0.5 would pass too, since it compares equal to 0.
  for (auto [x, expected] : std::initializer_list<std::pair<double, double>>{
           {0.5, 0}, {1.5, 2}, {2.5, 2}, {2.4999, 2}, {2.5001, 3}, {-0.5, 0}, {-1.5, -2}}) {
    EXPECT_EQ(round_half_even(x), expected) << x;
  }
}

// Widgets need a live QApplication, which the base fixture holds for the length of each test.
// Inside this namespace testing:: finds quillory::testing before gtest's own.
class VoiceBarsWidget : public testing::UiTest {};

TEST_F(VoiceBarsWidget, GeometryFollowsTheSize) {
  VoiceBars bars(nullptr, constant(0));
  EXPECT_EQ(bars.size(), QSize(130, 88));
  // Bar positions are the middle of the width and one spacing to either side: 65 ± 28 here, 55 ±
  // 24 below. Both maximum heights are the widget's height less 12.
  EXPECT_EQ(bars.bar_x(), (std::array<int, 3>{37, 65, 93}));
  EXPECT_EQ(bars.motion().max_h(), 76.0);
  VoiceBars small(nullptr, constant(0), 110, 56, 24, 12);
  EXPECT_EQ(small.bar_x(), (std::array<int, 3>{31, 55, 79}));
  EXPECT_EQ(small.motion().max_h(), 44.0);
}

TEST_F(VoiceBarsWidget, FirstFrameRunsAtOnceAndDestroyEndsTheLoop) {
  auto* bars = new VoiceBars(nullptr, constant(0));
  QPointer<VoiceBars> alive(bars);
  // The constructor has already run one frame, so time stands at one step before any event loop
  // turns.
  EXPECT_NEAR(bars->motion().t(), 0.04, 1e-12);
  EXPECT_TRUE(bars->frame_scheduled());
  bars->frame();
  EXPECT_NEAR(bars->motion().t(), 0.08, 1e-12);
  bars->destroy();
  EXPECT_FALSE(bars->running());
  EXPECT_FALSE(bars->frame_scheduled());
  bars->frame();
  EXPECT_NEAR(bars->motion().t(), 0.08, 1e-12) << "no frame after destroy";
  // destroy() defers the deletion, which is why the bars could still be read above. No event loop
  // runs here, so the deferred delete has to be delivered by hand before the QPointer goes null.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(alive.isNull());
}

TEST_F(VoiceBarsWidget, PlacedCentredOverTheParentWhileItResizes) {
  QWidget box;
  box.resize(400, 300);
  // Declared after its parent so that it is destroyed first; in the other order the parent would
  // delete an object living on the stack.
  VoiceBars bars(&box, constant(0));
  bars.hide();
  box.show();
  bars.place_centred();
  EXPECT_TRUE(bars.isVisible());
  EXPECT_EQ(bars.geometry().center(), QRect(0, 0, 400, 300).center());
  box.resize(631, 177);
  // Integer division drops the odd pixel: 501 / 2 gives 250 and 89 / 2 gives 44.
  EXPECT_EQ(bars.pos(), QPoint((631 - 130) / 2, (177 - 88) / 2));
  bars.unplace();
  EXPECT_TRUE(bars.isHidden());
  box.resize(300, 300);
  EXPECT_EQ(bars.pos(), QPoint((631 - 130) / 2, (177 - 88) / 2)) << "no longer follows";
}

TEST_F(VoiceBarsWidget, HiddenBarsShowOnlyTheBackground) {
  Appearance::instance().set_mode("light");
  VoiceBars bars(nullptr, constant(1.0), 130, 88, 28, 16, theme::SURFACE);
  // Full level makes the bars tall, but without fade_in alpha stays 0, so all 11,440 pixels must
  // still be background.
  for (int i = 0; i < 5; ++i) bars.frame();
  const QImage image = testing::render(&bars);
  EXPECT_EQ(testing::count_pixels(image, "#F6F2E9"), 130 * 88);
}

TEST_F(VoiceBarsWidget, NextFrameAfterASwitchDrawsInTheDarkColours) {
  Appearance::instance().set_mode("light");
  VoiceBars bars(nullptr, constant(0.5), 130, 88, 28, 16, theme::SURFACE);
  bars.fade_in();
  for (int i = 0; i < 10; ++i) bars.frame();
  const double alpha = bars.motion().alpha();
  EXPECT_EQ(bars.background(), "#F6F2E9");
  EXPECT_EQ(bars.ink(), QString::fromStdString(blend("#F6F2E9", "#33475C", alpha)));
  QImage image = testing::render(&bars);
  EXPECT_EQ(testing::pixel(image, 2, 2), "#F6F2E9");
  // (65, 44) is the centre of the middle bar and (2, 2) lies clear of the bars. blend() writes
  // lower case while pixel() writes upper case, hence the conversion.
  EXPECT_EQ(testing::pixel(image, 65, 44), bars.ink().toUpper().toStdString());

  Appearance::instance().set_mode("dark");
  bars.frame();
  // The extra frame moved the fade on, so alpha is read again; the earlier value would give a
  // slightly different ink.
  const double dark_alpha = bars.motion().alpha();
  EXPECT_EQ(bars.ink(), QString::fromStdString(blend("#2E3742", "#E9E6DC", dark_alpha)));
  image = testing::render(&bars);
  EXPECT_EQ(testing::pixel(image, 2, 2), "#2E3742");
  EXPECT_EQ(testing::pixel(image, 65, 44), bars.ink().toUpper().toStdString());
  EXPECT_EQ(testing::pixel(image, 51, 44), "#2E3742") << "between the bars";
}

}  // namespace
}  // namespace quillory::ui
