#pragma once
// Small themed controls the windows share beyond theme.h's factories: a label in a token
// colour, a one-line entry, a multi-line text box and an on/off switch. Each follows the
// appearance like every themed widget. UI thread only.

#include "ui/theme.h"

#include <QAbstractButton>
#include <QStringList>

class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace quillory::ui {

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
// A rounded box on SURFACE with INK text and no border, named `name` for its style sheet.
QPlainTextEdit* text_box(QWidget* parent, const char* name, int font_px);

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
