#pragma once
// The main window as the dictation controller sees it: status line, record and copy
// buttons, text box and voice bars. Renders what the controller decides; UI thread only.

#include "core/dictation/dictation.h"

namespace quillory::ui {

class QuilloryApp;

class DictationView final : public dictation::View {
 public:
  explicit DictationView(QuilloryApp& window) : window_(window) {}

  void set_status(const std::string& text, dictation::Tone tone) override;
  void show_outcome(const std::string& text, dictation::Tone tone) override;
  void show_idle() override;
  void set_record_look(bool recording) override;
  void set_record_enabled(bool enabled) override;
  void set_copy_enabled(bool enabled) override;
  void set_text(const std::string& text) override;
  void show_bars() override;
  void set_bars_processing(bool on) override;
  void hide_bars(std::function<void()> gone) override;
  void offer_accessibility_help() override;
  void show_preview(const dictation::PreviewText& text, bool overlay) override;
  void end_preview() override;
  void set_language(const std::string& code) override;

 private:
  QuilloryApp& window_;
};

}  // namespace quillory::ui
