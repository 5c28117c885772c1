/*
 * Provides the controls shared by the windows, coloured for the current appearance. Most are Qt
 * widgets given a style sheet template and its named colours through themed. Switch paints itself
 * instead, so it looks its colours up at each paint and repaints when Appearance reports a change.
 * StatusLabel keeps the full status text, shows the version fit_status makes for its width, and
 * opens the folder that status_folder finds in the full text.
 */
#include "ui/controls.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <filesystem>

#include "core/desktop/desktop.h"
#include "ui/appearance.h"

namespace quillory::ui {

using namespace theme;

namespace {

constexpr int TRACK_W = 38, TRACK_H = 22, KNOB_INSET = 3, TEXT_GAP = 8, SWITCH_FONT_PX = 13;

// Resolved anew at each call, so a painted control must repaint to pick up a changed appearance.
QColor colour(const ThemeColor& c) {
  return QColor(QString::fromStdString(c.resolve(Appearance::instance().dark())));
}

}  // namespace

const ThemeColor& tone_colour(dictation::Tone tone) {
  switch (tone) {
    case dictation::Tone::Record:
      return RECORD;
    case dictation::Tone::Success:
      return SUCCESS;
    case dictation::Tone::Warn:
      return WARN;
    case dictation::Tone::Error:
      return ERROR;
    case dictation::Tone::Muted:
      // Shares the return below, which also gives a value outside the enum a colour.
      break;
  }
  return MUTED;
}

// A lone symbol tells a screen reader little, so the same name serves as accessible name and
// tooltip.
void name_glyph(QWidget* control, std::string_view name) {
  control->setAccessibleName(q(name));
  control->setToolTip(q(name));
}

void closes_on_escape(QWidget* window) {
  on_key(
      window,
      [](const QKeyEvent& key) {
        // Modifiers must match exactly: Ctrl+W closes the window, Ctrl+Shift+W does not.
        return (key.key() == Qt::Key_Escape && key.modifiers() == Qt::NoModifier) ||
               (key.key() == Qt::Key_W && key.modifiers() == Qt::ControlModifier);
      },
      [window] { window->close(); });
}

// Returns while the question is still open; the answer arrives later through on_confirm. The box
// deletes itself when closed, so a caller must not keep the plain pointer beyond that. The parent
// must not be null, as its title is read.
QDialog* ask(QWidget* parent, const QString& question, const QString& confirm, Command on_confirm) {
  auto* box = new QMessageBox(parent);
  box->setObjectName("question");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowTitle(parent->windowTitle());
  box->setText(question);
  themed(box,
         "QMessageBox#question { background: {bg}; }"
         "QMessageBox#question QLabel { color: {text}; font-size: 13px; background: transparent; }",
         {{"bg", BG}, {"text", INK}});
  // Made without a parent; addButton hands both buttons to the box.
  QPushButton* yes = primary_button(nullptr, confirm, {}, QSize(92, 30));
  QPushButton* no = quiet_button(nullptr, "Cancel", {}, QSize(92, 30));
  box->addButton(yes, QMessageBox::DestructiveRole);
  box->addButton(no, QMessageBox::RejectRole);
  // Return and Escape both lead to Cancel, so confirming takes a deliberate choice.
  box->setDefaultButton(no);
  box->setEscapeButton(no);
  QObject::connect(box, &QMessageBox::buttonClicked, box, [yes, on_confirm = std::move(on_confirm)](auto* b) {
    if (b == yes && on_confirm) on_confirm();
  });
  box->setWindowModality(Qt::WindowModal);
  box->open();
  return box;
}

QLabel* label(QWidget* parent, const QString& text, int font_px, const ThemeColor& colour, bool bold) {
  auto* l = new QLabel(text, parent);
  QString sheet = "QLabel { color: {text}; background: transparent;";
  // A size of 0 or less adds no rule and leaves the font size to Qt.
  if (font_px > 0) sheet += QString(" font-size: %1px;").arg(font_px);
  if (bold) sheet += " font-weight: bold;";
  themed(l, sheet + " }", {{"text", colour}});
  return l;
}

QLineEdit* entry(QWidget* parent, int width) {
  auto* e = new QLineEdit(parent);
  // With a width of 0 or less the layout decides.
  if (width > 0) e->setFixedWidth(width);
  themed(e,
         "QLineEdit { background: {bg}; color: {text}; border: 1px solid {border}; border-radius: 8px;"
         " padding: 4px 8px; font-size: 13px; selection-background-color: {text}; selection-color: {bg};"
         " lineedit-password-character: 42; }"  // a masked entry shows "*"
         "QLineEdit:focus { border: 1px solid {text}; }",
         {{"bg", SURFACE_HI}, {"text", INK}, {"border", HOVER}});
  return e;
}

QPlainTextEdit* text_box(QWidget* parent, const char* name, int font_px) {
  auto* box = new QPlainTextEdit(parent);
  box->setObjectName(name);
  box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  box->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  // Tab moves on to the next control: a writer on the keyboard must be able to leave.
  box->setTabChangesFocus(true);
  // The object name limits the rules to this box. Its border is always 2px, in the background
  // colour until focused, so the text does not shift when the ring appears.
  themed(
      box,
      QString(
          "QPlainTextEdit#%1 { background: {bg}; color: {text}; border: 2px solid {bg}; border-radius: 16px;"
          " padding: 6px; font-size: %2px; }"
          "QPlainTextEdit#%1:focus { border-color: {ring}; }")
          .arg(name)
          .arg(font_px),
      {{"bg", SURFACE}, {"text", INK}, {"ring", MUTED}});
  themed_scroll_bars(box, SURFACE);
  return box;
}

namespace {

// Where the path in a status text starts; -1 when it names none.
qsizetype path_start(const QString& text) {
  // The mark includes the space before the path, so "and/or" is no match, nor is a path that opens
  // the text. In "Saved to /tmp/a.wav" the space is at 8 and the result is 9.
  for (const char* mark : {" /", " ~/"}) {
    const qsizetype at = text.indexOf(mark);
    if (at >= 0) return at + 1;
  }
  return -1;
}

}  // namespace

// Tries the gentlest change first: text that fits, or a label without a width yet, comes back
// unchanged. A listening text is shortened in its middle part, and a path moves to a second line.
// Anything else is returned whole, for the label to wrap.
QString fit_status(const QString& text, const QFontMetrics& metrics, int width) {
  if (width <= 0 || metrics.horizontalAdvance(text) <= width) return text;
  static const QRegularExpression listening("^(Listening → )(.*)( · \\d+:\\d\\d)$");
  if (const auto match = listening.match(text); match.hasMatch()) {
    const QString frame = match.captured(1) + match.captured(3);
    // Only the name gives way, so the clock stays visible: with a width of 200 and 140 for the
    // fixed parts, 60 remain. A negative remainder becomes 0.
    const int room = std::max(0, width - metrics.horizontalAdvance(frame));
    return match.captured(1) + metrics.elidedText(match.captured(2), Qt::ElideMiddle, room) +
           match.captured(3);
  }
  if (const qsizetype at = path_start(text); at > 0) {
    const QString path = text.mid(at);
    // Cutting the middle keeps both the start of the path and the file name at its end.
    return text.left(at).trimmed() + "\n" + metrics.elidedText(path, Qt::ElideMiddle, width);
  }
  return text;
}

QString status_folder(const QString& text) {
  const qsizetype at = path_start(text);
  if (at < 0) return {};
  std::filesystem::path path(text.mid(at).trimmed().toStdString());
  // "/tmp/a.wav" gives "/tmp"; "/tmp/" has no file name and is kept as it is. Everything after the
  // path's start counts as path, so a status must end with it.
  return QString::fromStdString((path.has_filename() ? path.parent_path() : path).string());
}

StatusLabel::StatusLabel(QWidget* parent, const QString& text, int font_px, const ThemeColor& colour)
    : QLabel(parent) {
  themed(this, QString("QLabel { color: {text}; background: transparent; font-size: %1px; }").arg(font_px),
         {{"text", colour}});
  // Its width comes from the window, never the other way round; wrapped lines add height.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  setWordWrap(true);
  // Comes after the style sheet, because fitting measures with the label's font.
  set_status(text);
}

void StatusLabel::set_status(const QString& text) {
  // Kept apart from the displayed text, which may be shortened, so that resizing can fit it afresh
  // and a click finds the real path.
  full_ = text;
  setAccessibleName(text);
  const bool opens = !status_folder(text).isEmpty();
  setCursor(opens ? Qt::PointingHandCursor : Qt::ArrowCursor);
  fit();
}

void StatusLabel::fit() {
  const QString shown = fit_status(full_, fontMetrics(), contentsRect().width());
  setText(shown);
  // The tooltip appears whenever the display differs from the full text, even if only a line break
  // was added.
  setToolTip(shown == full_ ? QString() : full_);
}

void StatusLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  fit();
}

void StatusLabel::mousePressEvent(QMouseEvent* event) {
  // Read from full_, since the displayed path may contain an ellipsis.
  const QString folder = status_folder(full_);
  if (folder.isEmpty() || event->button() != Qt::LeftButton) return QLabel::mousePressEvent(event);
  desktop::edit_file(folder.toStdString());
}

Switch::Switch(QWidget* parent, const QString& text) : QAbstractButton(parent) {
  setText(text);
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
  QFont f = font();
  f.setPixelSize(SWITCH_FONT_PX);
  setFont(f);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  presses_on_return(this);
  // No style sheet colours this control, so a change of appearance has to ask for a repaint.
  connect(&Appearance::instance(), &Appearance::changed, this, [this] { update(); });
}

// Without text the switch is 38 by at least 24 pixels; a text 50 wide makes it 38 + 8 + 50 + 2 =
// 98.
QSize Switch::sizeHint() const {
  const int text_w = text().isEmpty() ? 0 : TEXT_GAP + fontMetrics().horizontalAdvance(text()) + 2;
  return {TRACK_W + text_w, std::max(TRACK_H, fontMetrics().height()) + 2};
}

void Switch::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // The track runs from x = 2 to 36; a corner radius of half its height makes the ends round.
  const QRectF track(2, (height() - TRACK_H) / 2.0, TRACK_W - 4, TRACK_H);
  p.setPen(Qt::NoPen);
  QColor fill = colour(isChecked() ? INK : MUTED);
  if (!isEnabled()) fill.setAlphaF(0.5);
  p.setBrush(fill);
  p.drawRoundedRect(track, TRACK_H / 2.0, TRACK_H / 2.0);
  if (hasFocus()) {
    // The focus ring follows the track's pill shape: an INK edge and a BG line inside it,
    // which shows on the INK track of a switch that is on as well as on the MUTED one.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(colour(INK), 1.5));
    // Insetting by half the 1.5 pen keeps the stroke inside the track. The second line sits one
    // pen width further in, at 2.25, and each radius shrinks by its inset to keep the curves
    // parallel.
    p.drawRoundedRect(track.adjusted(0.75, 0.75, -0.75, -0.75), TRACK_H / 2.0 - 0.75, TRACK_H / 2.0 - 0.75);
    p.setPen(QPen(colour(BG), 1.5));
    p.drawRoundedRect(track.adjusted(2.25, 2.25, -2.25, -2.25), TRACK_H / 2.0 - 2.25, TRACK_H / 2.0 - 2.25);
    p.setPen(Qt::NoPen);
  }
  const qreal knob = TRACK_H - 2 * KNOB_INSET;
  // The knob is 22 - 2 * 3 = 16 wide, so it starts at 36 - 3 - 16 = 17 when on and at 2 + 3 = 5
  // when off.
  const qreal x = isChecked() ? track.right() - KNOB_INSET - knob : track.left() + KNOB_INSET;
  p.setBrush(colour(SURFACE_HI));
  p.drawEllipse(QRectF(x, track.top() + KNOB_INSET, knob, knob));
  if (!text().isEmpty()) {
    p.setPen(colour(INK));
    // Starts at 46, the same track width and gap that sizeHint reserves.
    p.drawText(QRect(TRACK_W + TEXT_GAP, 0, width() - TRACK_W - TEXT_GAP, height()),
               Qt::AlignLeft | Qt::AlignVCenter, text());
  }
}

}  // namespace quillory::ui
