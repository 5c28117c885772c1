#pragma once
// The live preview's overlay: a small window above every other near the bottom of the
// screen, showing the last line of the preview (stable words in INK, tentative ones in
// MUTED) while a hold-mode take runs from another application. It never takes the focus:
// the writer's window keeps the cursor the text will be pasted at. UI thread only.

#include <QWidget>

#include "core/dictation/live_preview.h"

class QLabel;

namespace quillory::ui {

class PreviewOverlay : public QWidget {
  Q_OBJECT

 public:
  // A top-level window of its own (no parent: it stays up while the main window is hidden).
  PreviewOverlay();

  // Shows `text`'s last line, placed at the bottom of the screen the cursor is on.
  void show_text(const dictation::PreviewText& text);
  // What the line shows now, as plain text.
  QString line() const;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void render();

  QLabel* label_ = nullptr;
  dictation::PreviewText text_;
};

// `stable` then `tentative` as rich text in INK and MUTED (resolved for `dark`), cut at the
// left with "…" to fit `width` pixels of `metrics`: the newest words are the ones shown.
QString preview_line(const dictation::PreviewText& text, const QFontMetrics& metrics, int width, bool dark);

}  // namespace quillory::ui
