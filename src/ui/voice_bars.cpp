/*
 * Draws three bars whose heights and alpha come from motion_, which each frame steps with the
 * level source before asking for a repaint. The single-shot timer is restarted by the frame it
 * fires, so the loop lasts until destroy clears running_. Centring over the parent works
 * separately, through an event filter.
 */
#include "ui/voice_bars.h"

#include <QEvent>
#include <QPainter>
#include <QPen>

#include "ui/appearance.h"

namespace quillory::ui {

VoiceBars::VoiceBars(QWidget* parent, BarsMotion::LevelSource level_source, int width, int height, int gap,
                     int bar_width, std::optional<ThemeColor> bg_color)
    : QWidget(parent),
      level_source_(std::move(level_source)),
      gap_(gap),
      bar_width_(bar_width),
      bg_color_(bg_color.value_or(theme::BG)),
      motion_(height) {
  setFixedSize(width, height);
  // Qt no longer clears the widget before painting, so paintEvent must fill the whole rectangle,
  // even while the bars are invisible.
  setAttribute(Qt::WA_OpaquePaintEvent);
  timer_.setSingleShot(true);
  timer_.setInterval(FRAME_MS);
  connect(&timer_, &QTimer::timeout, this, &VoiceBars::frame);
  frame();
}

void VoiceBars::destroy() {
  running_ = false;
  timer_.stop();
  deleteLater();
}

void VoiceBars::place_centred() {
  QWidget* over = parentWidget();
  if (!over) return;
  // Parent resizes call this again through eventFilter, so the filter is installed only on the
  // first call.
  if (!placed_) over->installEventFilter(this);
  placed_ = true;
  move((over->width() - width()) / 2, (over->height() - height()) / 2);
  show();
  raise();
}

void VoiceBars::unplace() {
  if (placed_ && parentWidget()) parentWidget()->removeEventFilter(this);
  placed_ = false;
  hide();
}

bool VoiceBars::eventFilter(QObject* watched, QEvent* event) {
  if (placed_ && watched == parentWidget() && event->type() == QEvent::Resize) place_centred();
  return QWidget::eventFilter(watched, event);
}

void VoiceBars::frame() {
  if (!running_) return;
  motion_.step(level_source_);
  update();
  timer_.start();
}

QString VoiceBars::background() const {
  return QString::fromStdString(bg_color_.resolve(Appearance::instance().dark()));
}

QString VoiceBars::ink() const {
  const bool dark = Appearance::instance().dark();
  return QString::fromStdString(blend(bg_color_.resolve(dark), theme::INK.resolve(dark), motion_.alpha()));
}

std::array<int, 3> VoiceBars::bar_x() const {
  const int centre = width() / 2;
  // With the default width 130 and gap 28 the centres are 37, 65 and 93.
  return {centre - gap_, centre, centre + gap_};
}

void VoiceBars::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), QColor(background()));
  if (motion_.alpha() <= 0) return;
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen{QColor(ink())};
  pen.setWidth(bar_width_);
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  const double centre_y = height() / 2.0;
  const auto xs = bar_x();
  for (size_t i = 0; i < xs.size(); ++i) {
    // The round caps add half the pen width at each end: height 40 with a 16 pixel bar covers 56
    // pixels.
    const double half = motion_.heights()[i] / 2;
    painter.drawLine(QPointF(xs[i], centre_y - half), QPointF(xs[i], centre_y + half));
  }
}

}  // namespace quillory::ui
