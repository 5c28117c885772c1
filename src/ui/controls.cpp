#include "ui/controls.h"

#include "ui/appearance.h"

#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>

namespace quillory::ui {

using namespace theme;

namespace {

constexpr int TRACK_W = 38, TRACK_H = 22, KNOB_INSET = 3, TEXT_GAP = 8, SWITCH_FONT_PX = 13;

QColor colour(const ThemeColor& c) { return QColor(QString::fromStdString(c.resolve(Appearance::instance().dark()))); }

}  // namespace

QLabel* label(QWidget* parent, const QString& text, int font_px, const ThemeColor& colour, bool bold) {
  auto* l = new QLabel(text, parent);
  QString sheet = "QLabel { color: {text}; background: transparent;";
  if (font_px > 0) sheet += QString(" font-size: %1px;").arg(font_px);
  if (bold) sheet += " font-weight: bold;";
  themed(l, sheet + " }", {{"text", colour}});
  return l;
}

QLineEdit* entry(QWidget* parent, int width) {
  auto* e = new QLineEdit(parent);
  if (width > 0) e->setFixedWidth(width);
  themed(e,
         "QLineEdit { background: {bg}; color: {text}; border: 1px solid {border}; border-radius: 8px;"
         " padding: 4px 8px; font-size: 13px; selection-background-color: {text}; selection-color: {bg};"
         " lineedit-password-character: 42; }",  // a masked entry shows "*"
         {{"bg", SURFACE_HI}, {"text", INK}, {"border", HOVER}});
  return e;
}

QPlainTextEdit* text_box(QWidget* parent, const char* name, int font_px) {
  auto* box = new QPlainTextEdit(parent);
  box->setObjectName(name);
  box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  box->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  themed(box,
         QString("QPlainTextEdit#%1 { background: {bg}; color: {text}; border: none; border-radius: 16px;"
                 " padding: 8px; font-size: %2px; }")
             .arg(name)
             .arg(font_px),
         {{"bg", SURFACE}, {"text", INK}});
  return box;
}

Switch::Switch(QWidget* parent, const QString& text) : QAbstractButton(parent) {
  setText(text);
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  QFont f = font();
  f.setPixelSize(SWITCH_FONT_PX);
  setFont(f);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  connect(&Appearance::instance(), &Appearance::changed, this, [this] { update(); });
}

QSize Switch::sizeHint() const {
  const int text_w = text().isEmpty() ? 0 : TEXT_GAP + fontMetrics().horizontalAdvance(text()) + 2;
  return {TRACK_W + text_w, std::max(TRACK_H, fontMetrics().height()) + 2};
}

void Switch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF track(1, (height() - TRACK_H) / 2.0, TRACK_W - 2, TRACK_H);
  p.setPen(Qt::NoPen);
  QColor fill = colour(isChecked() ? INK : MUTED);
  if (!isEnabled()) fill.setAlphaF(0.5);
  p.setBrush(fill);
  p.drawRoundedRect(track, TRACK_H / 2.0, TRACK_H / 2.0);
  const qreal knob = TRACK_H - 2 * KNOB_INSET;
  const qreal x = isChecked() ? track.right() - KNOB_INSET - knob : track.left() + KNOB_INSET;
  p.setBrush(colour(SURFACE_HI));
  p.drawEllipse(QRectF(x, track.top() + KNOB_INSET, knob, knob));
  if (!text().isEmpty()) {
    p.setPen(colour(INK));
    p.drawText(QRect(TRACK_W + TEXT_GAP, 0, width() - TRACK_W - TEXT_GAP, height()), Qt::AlignLeft | Qt::AlignVCenter,
               text());
  }
}

}  // namespace quillory::ui
