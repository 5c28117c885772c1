#pragma once
// The main window.

#include "core/frame/config.h"
#include "core/speech/transcribe.h"

#include <QPointer>
#include <QWidget>
#include <optional>
#include <string>

class QLabel;

namespace quillory::ui {

class QuilloryApp : public QWidget {
  Q_OBJECT

 public:
  // Creates the support directories, loads the settings and starts loading the Whisper
  // model of `model_size` (downloading it first when it is not in the cache).
  explicit QuilloryApp(QWidget* parent = nullptr);

  const config::Settings& settings() const { return settings_; }
  transcribe::Transcriber& transcriber() { return transcriber_; }
  QString status_text() const;

  // "Ready · Ctrl+Alt+D — hold to dictate anywhere", or "Ready" without a hotkey.
  static std::string idle_status(const config::Settings& settings);

 signals:
  // Every text the status line shows, in order.
  void statusChanged(const QString& text);

 private:
  void load_model(const std::string& model_size);
  // Called on the loader thread (or at once for the loaded size): only posts to the UI thread.
  static void on_model_loaded(QPointer<QuilloryApp> self, bool ok, const std::optional<std::string>& error);
  void set_status(const QString& text);

  config::Settings settings_;
  transcribe::Transcriber transcriber_;
  QLabel* status_ = nullptr;
};

}  // namespace quillory::ui
