#include "ui/dictation_view.h"

#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>

#include "core/windows/control_names.h"
#include "ui/appearance.h"
#include "ui/controls.h"
#include "ui/main_window.h"
#include "ui/preview_overlay.h"
#include "ui/theme.h"
#include "ui/voice_bars.h"

namespace quillory::ui {

using namespace theme;

// The status line and the record button's state go through the window's model, which
// decides what wins; the rest is drawn here.
void DictationView::set_status(const std::string& text, dictation::Tone tone) {
  window_.model().status().show(text, tone);
}

void DictationView::show_outcome(const std::string& text, dictation::Tone tone) {
  window_.model().status().show_for(text, tone, dictation::OUTCOME_MS);
}

void DictationView::show_idle() { window_.model().status().show_idle(); }

void DictationView::set_record_look(bool recording) {
  window_.record_btn->setText(recording ? "■" : "●");
  name_glyph(window_.record_btn, windows::names::record(recording));
  if (recording) {
    recolour(window_.record_btn, {{"fill", RECORD}, {"text", STOP_GLYPH}, {"hover", RECORD}});
  } else {
    recolour(window_.record_btn, {{"fill", SURFACE_HI}, {"text", RECORD}, {"hover", HOVER}});
  }
}

void DictationView::set_record_enabled(bool enabled) { window_.model().dictation_allows_record(enabled); }

void DictationView::set_copy_enabled(bool enabled) { window_.copy_btn->setEnabled(enabled); }

void DictationView::set_text(const std::string& text) {
  window_.text_box->setPlainText(QString::fromStdString(text));
}

void DictationView::show_bars() {
  window_.voice_bars->place_centred();
  window_.voice_bars->set_processing(false);
  window_.voice_bars->fade_in();
}

void DictationView::set_bars_processing(bool on) { window_.voice_bars->set_processing(on); }

void DictationView::hide_bars(std::function<void()> gone) {
  // The bars belong to the window: a fade ending after it is gone does nothing.
  QPointer<VoiceBars> bars(window_.voice_bars);
  auto done = [bars, gone = std::move(gone)] {
    if (!bars) return;
    bars->unplace();
    if (gone) gone();
  };
  // Bars that never became visible would never "vanish": finish at once.
  if (bars->motion().alpha() <= 0.0) {
    bars->fade_out();
    done();
    return;
  }
  bars->fade_out(std::move(done));
}

void DictationView::set_language(const std::string& code) { window_.set_language(code); }

void DictationView::offer_accessibility_help() { window_.offer_accessibility_help(); }

// The box holds only the preview while the take runs (it was emptied at the start), newest
// words in view. Colours are resolved now; the next pass, a step later, follows a change of
// appearance.
void DictationView::show_preview(const dictation::PreviewText& text, bool overlay) {
  QPlainTextEdit* box = window_.text_box;
  const bool dark = Appearance::instance().dark();
  box->clear();
  QTextCursor cursor(box->document());
  QTextCharFormat format;
  format.setForeground(QColor(QString::fromStdString(INK.resolve(dark))));
  cursor.insertText(QString::fromStdString(text.stable), format);
  if (text.empty() && !text.note.empty()) {
    format.setForeground(QColor(QString::fromStdString(MUTED.resolve(dark))));
    cursor.insertText(QString::fromStdString(text.note), format);
  }
  if (!text.tentative.empty()) {
    format.setForeground(QColor(QString::fromStdString(MUTED.resolve(dark))));
    cursor.insertText(QString::fromStdString((text.stable.empty() ? "" : " ") + text.tentative), format);
  }
  box->verticalScrollBar()->setValue(box->verticalScrollBar()->maximum());
  if (overlay) window_.preview_overlay().show_text(text);
}

void DictationView::end_preview() {
  window_.text_box->clear();
  // The box's cursor keeps the last colour it was given: the final text is drawn in the
  // box's own.
  window_.text_box->setCurrentCharFormat(QTextCharFormat());
  window_.hide_preview_overlay();
}

}  // namespace quillory::ui
