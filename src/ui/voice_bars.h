#pragma once
// The voice bars: three upright capsules that rise and fall with the microphone level,
// pulse by themselves while a take is processed, and fade in and out by blending the ink
// into the background (the canvas has no transparency). A frame runs every FRAME_MS while
// the widget exists; colours are resolved afresh on every frame. UI thread only.

#include <QTimer>
#include <QWidget>
#include <optional>

#include "ui/bars_motion.h"
#include "ui/theme.h"

namespace quillory::ui {

class VoiceBars : public QWidget {
  Q_OBJECT

 public:
  // Runs the first frame at once; each frame schedules the next. `bg_color` none: theme BG.
  VoiceBars(QWidget* parent, BarsMotion::LevelSource level_source, int width = 130, int height = 88,
            int gap = 28, int bar_width = 16, std::optional<ThemeColor> bg_color = std::nullopt);

  void fade_in() { motion_.fade_in(); }
  // `on_hidden` runs once, on the frame where visible bars become invisible.
  void fade_out(std::function<void()> on_hidden = {}) { motion_.fade_out(std::move(on_hidden)); }
  void set_processing(bool processing) { motion_.set_processing(processing); }
  // Ends the frame loop, then deletes the widget (later, from the event loop).
  void destroy();

  // Shows the bars centred over their parent, following its resizes, until `unplace`.
  void place_centred();
  void unplace();

  // One frame now, as the timer would run it (tests step frames with it).
  void frame();

  const BarsMotion& motion() const { return motion_; }
  bool running() const { return running_; }
  bool frame_scheduled() const { return timer_.isActive(); }
  // What the next paint draws: the resolved background and, while visible, the ink.
  QString background() const;
  QString ink() const;
  // Bar centres from left to right, in pixels.
  std::array<int, 3> bar_x() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  BarsMotion::LevelSource level_source_;
  int gap_;
  int bar_width_;
  ThemeColor bg_color_;
  BarsMotion motion_;
  bool running_ = true;
  bool placed_ = false;
  QTimer timer_;
};

}  // namespace quillory::ui
