#pragma once
// Small themed controls the windows share beyond theme.h's factories: a label in a token
// colour, a one-line entry, a multi-line text box and an on/off switch. Each follows the
// appearance like every themed widget. UI thread only.

#include <QAbstractButton>
#include <QLabel>
#include <QStringList>
#include <string_view>

#include "core/dictation/dictation.h"
#include "ui/theme.h"

class QDialog;
class QFontMetrics;
class QLineEdit;
class QPlainTextEdit;

namespace quillory::ui {

// A UTF-8 text for Qt.
inline QString q(std::string_view text) { return QString::fromUtf8(text.data(), qsizetype(text.size())); }

// A constant list of names (config::MODEL_SIZES, …) as a picker takes it.
QStringList list_of(const auto& names) {
  QStringList out;
  for (const char* name : names) out << name;
  return out;
}

// A transparent label; `font_px` 0 keeps the toolkit's size. Role: "text".
QLabel* label(QWidget* parent, const QString& text, int font_px, const ThemeColor& colour, bool bold = false);
// An entry on SURFACE_HI with INK text (masked: "*" per character); `width` 0 lets the
// layout size it.
QLineEdit* entry(QWidget* parent, int width = 0);
// A rounded box on SURFACE with INK text, named `name` for its style sheet; a MUTED ring
// shows its focus, and Tab leaves it.
QPlainTextEdit* text_box(QWidget* parent, const char* name, int font_px);

// Gives `control` its name for assistive technology and the same words as its tooltip, for
// a control that shows only a glyph.
void name_glyph(QWidget* control, std::string_view name);

// Escape and Ctrl+W close `window` when the control that has the focus leaves them unused
// (an entry or a text box does; a hotkey field capturing keys would not).
void closes_on_escape(QWidget* window);

// Asks `question` in a small window-modal box over `parent`, with `confirm` and "Cancel";
// Cancel is the default and Escape's answer, so Space or Enter never confirms by accident.
// `on_confirm` runs only when `confirm` is clicked. The box deletes itself when answered.
QDialog* ask(QWidget* parent, const QString& question, const QString& confirm, theme::Command on_confirm);

// What a status line shows of `text` in `width` pixels: the text itself when it fits;
// "Listening → {app} · 00:12" with the app's name shortened in the middle, the timer kept;
// a text naming a path (from " /" or " ~/" on) as the words, a line break and the path,
// shortened in the middle only when it cannot fit on its own line; any other text as it is
// (the line wraps it).
QString fit_status(const QString& text, const QFontMetrics& metrics, int width);
// The folder a status text names ("" when it names no path): the path's own folder.
QString status_folder(const QString& text);

// The token a status text of `tone` is drawn in.
const ThemeColor& tone_colour(dictation::Tone tone);

// A window's status line: it never widens its window and never hides the end of a text
// (see fit_status). A shortened text has the whole one as its tooltip; one naming a path
// opens the path's folder on a click. Role: "text". Its accessible name is always the
// whole text, so a screen reader follows each change (Qt sends NameChanged).
class StatusLabel : public QLabel {
  Q_OBJECT

 public:
  StatusLabel(QWidget* parent, const QString& text, int font_px, const ThemeColor& colour);
  void set_status(const QString& text);
  // The whole text, as set.
  QString status() const { return full_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  void fit();
  QString full_;
};

// A checkable pill with a round knob, and an optional text beside it. On: an INK track;
// off: a MUTED one; the knob SURFACE_HI; the text INK.
class Switch : public QAbstractButton {
  Q_OBJECT

 public:
  explicit Switch(QWidget* parent, const QString& text = {});
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace quillory::ui
