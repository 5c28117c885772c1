/*
 * Draws the live preview in a small frameless window. Each show_text stores the text, sizes and
 * places the window on the cursor's screen, then renders; preview_line turns the two parts into
 * one coloured line that fits the label. The stored text is rendered again when the window is
 * resized or the appearance changes, because both the cut and the colours are baked into the
 * label's HTML.
 */
#include "ui/preview_overlay.h"

#include <QCursor>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainterPath>
#include <QRegion>
#include <QScreen>
#include <QTextDocumentFragment>
#include <algorithm>

#include "core/windows/control_names.h"
#include "ui/appearance.h"
#include "ui/controls.h"
#include "ui/theme.h"

namespace quillory::ui {

using namespace theme;

namespace {

// On a screen 1920 wide the window is min(640, 1920 - 36) = 640 and its text gets 640 - 36 = 604;
// on one 600 wide they are 564 and 528.
constexpr int WIDTH = 640, HEIGHT = 48, RADIUS = 14, FROM_BOTTOM = 72, PADDING = 18;

// The text is escaped because the label reads HTML: a spoken "<" would otherwise open a tag.
QString span(const QString& text, const ThemeColor& colour, bool dark) {
  return QString("<span style=\"color:%1\">%2</span>")
      .arg(QString::fromStdString(colour.resolve(dark)), text.toHtmlEscaped());
}

}  // namespace

// The space joining the parts counts as tentative. "hello" and "wor" give "hello wor" with 4 muted
// characters; cut to "…lo wor", the first 3 are INK. When fewer characters survive than are muted,
// the whole line is MUTED.
QString preview_line(const dictation::PreviewText& text, const QFontMetrics& metrics, int width, bool dark) {
  const QString stable = QString::fromStdString(text.stable);
  QString tentative = QString::fromStdString(text.tentative);
  if (!stable.isEmpty() && !tentative.isEmpty()) tentative.prepend(' ');
  const QString shown = metrics.elidedText(stable + tentative, Qt::ElideLeft, width);
  // The cut is at the left: the tentative words, at the end, survive it first.
  const qsizetype muted = std::min(tentative.size(), shown.size());
  return span(shown.left(shown.size() - muted), INK, dark) + span(shown.right(muted), MUTED, dark);
}

PreviewOverlay::PreviewOverlay() {
  setObjectName("preview_overlay");
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                 Qt::WindowDoesNotAcceptFocus);
  setAttribute(Qt::WA_ShowWithoutActivating);
  setAttribute(Qt::WA_StyledBackground);
  setFocusPolicy(Qt::NoFocus);
  // Never focused, so a screen reader meets it only by name; the main window's text box
  // holds the same words.
  setAccessibleName(windows::names::LIVE_PREVIEW);
  themed(this, "QWidget#preview_overlay { background: {bg}; border: 1px solid {edge}; border-radius: 14px; }",
         {{"bg", SURFACE}, {"edge", HOVER}});
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(PADDING, 0, PADDING, 0);
  label_ = label(this, "", 15, INK);
  label_->setTextFormat(Qt::RichText);
  label_->setFocusPolicy(Qt::NoFocus);
  row->addWidget(label_);
  setFixedHeight(HEIGHT);
  // A style sheet change alone would not reach the colours written into the spans.
  connect(&Appearance::instance(), &Appearance::changed, this, [this] { render(); });
}

void PreviewOverlay::show_text(const dictation::PreviewText& text) {
  text_ = text;
  QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (screen) {
    const QRect area = screen->availableGeometry();
    const int width = std::min(WIDTH, area.width() - 2 * PADDING);
    setFixedWidth(width);
    move(area.center().x() - width / 2, area.bottom() - HEIGHT - FROM_BOTTOM);
  }
  // Needed even after setFixedWidth: an unchanged width brings no resize event, so new words would
  // not appear.
  render();
  if (!isVisible()) show();
}

// Undoes the markup and escaping of preview_line; a cut line keeps its "…".
QString PreviewOverlay::line() const {
  QString html = label_->text();
  return QTextDocumentFragment::fromHtml(html).toPlainText();
}

void PreviewOverlay::render() {
  const int width = this->width() - 2 * PADDING;
  label_->setText(preview_line(text_, label_->fontMetrics(), width, Appearance::instance().dark()));
}

// Rounded corners without a compositor: the window itself is cut to the rounded shape.
void PreviewOverlay::resizeEvent(QResizeEvent* event) {
  // RADIUS must stay equal to the 14px in the style sheet, or the mask cuts through the border.
  QWidget::resizeEvent(event);
  QPainterPath path;
  path.addRoundedRect(QRectF(rect()), RADIUS, RADIUS);
  setMask(QRegion(path.toFillPolygon().toPolygon()));
  render();
}

}  // namespace quillory::ui
