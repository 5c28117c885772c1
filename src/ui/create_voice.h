#pragma once
// The Create My Voice window: layout and wiring around windows::CreateVoiceModel, which
// decides what each button does and what the window says. Its widgets are private; tests
// find them by object name ("intro", "record", "samples_box", "generate", "copy", "output_box").

#include <QWidget>
#include <memory>

#include "core/frame/config.h"
#include "core/speech/transcribe.h"
#include "core/windows/create_voice_model.h"
#include "ui/post.h"
#include "ui/theme.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace quillory::ui {

class StatusLabel;
class VoiceBars;

namespace create_voice = windows::create_voice;

class CreateVoiceWindow : public QWidget, public windows::CreateVoiceModel::View {
  Q_OBJECT

 public:
  using Ports = windows::CreateVoiceModel::Ports;

  // A top-level window, transient for `parent`, deleted when closed. `transcriber` must
  // outlive the window (the main window owns both).
  CreateVoiceWindow(QWidget* parent, transcribe::Transcriber& transcriber, config::Settings config);
  // Seams for tests; empty members use the real thing (`ports.transcribe` is required).
  CreateVoiceWindow(QWidget* parent, config::Settings config, Ports ports);
  ~CreateVoiceWindow() override;

  windows::CreateVoiceModel& model() { return *model_; }
  QString status_text() const;
  ThemeColor status_colour() const;

 signals:
  // Every status text shown, in order.
  void statusChanged(const QString& text);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void build_ui();

  // windows::CreateVoiceModel::View, called by the model (and by tests through that base).
  void set_status(const std::string& text, windows::CreateVoiceModel::Tone tone) override;
  void set_record_look(bool recording) override;
  void show_bars() override;
  void set_bars_processing(bool on) override;
  void hide_bars() override;
  std::string samples() const override;
  void set_samples(const std::string& text) override;
  void set_generating(bool on) override;
  std::string output() const override;
  void show_skill(const std::string& skill) override;

  QLabel* intro_label_ = nullptr;
  VoiceBars* voice_bars_ = nullptr;
  QPushButton* record_btn_ = nullptr;
  StatusLabel* status_label_ = nullptr;
  QPlainTextEdit* samples_box_ = nullptr;
  QPushButton* generate_btn_ = nullptr;
  QPushButton* copy_btn_ = nullptr;
  QPlainTextEdit* output_box_ = nullptr;

  Poster post_{this};
  // After the widgets it draws on and the poster it answers through; destroyed first.
  std::unique_ptr<windows::CreateVoiceModel> model_;
};

}  // namespace quillory::ui
