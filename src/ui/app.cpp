/*
 * Builds the main window and keeps its status line in step with the loading of the speech model.
 * The constructor reads the settings and starts the load; progress and outcome come back through
 * callbacks that only post to the UI thread. There each text goes through set_status, which
 * updates the label and emits statusChanged.
 */
#include "ui/app.h"

#include "core/capture/hotkey.h"
#include "core/frame/app_info.h"
#include "core/frame/paths.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>
#include <atomic>
#include <memory>

namespace quillory::ui {

QuilloryApp::QuilloryApp(QWidget* parent) : QWidget(parent) {
  try {
    paths::ensure_dirs();
  } catch (const std::exception&) {
    // Every later write reports its own failure; the window still opens.
  }
  settings_ = config::load_config();

  setWindowTitle(APP_NAME);
  resize(680, 580);
  setMinimumSize(560, 500);

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(24, 18, 24, 2);
  status_ = new QLabel("Loading model…", this);
  status_->setObjectName("status");
  layout->addWidget(status_);
  layout->addStretch(1);

  // Comes last because it writes to status_ at once.
  load_model(config::View(settings_).model_size());
}

QString QuilloryApp::status_text() const { return status_->text(); }

void QuilloryApp::set_status(const QString& text) {
  status_->setText(text);
  emit statusChanged(text);
}

// Any mode other than "hold" reads as tap.
std::string QuilloryApp::idle_status(const config::Settings& settings_map) {
  const config::View settings(settings_map);
  const std::string hotkey = settings.hotkey();
  if (!settings.hotkey_enabled() || hotkey.empty()) return "Ready";
  return "Ready · " + format_hotkey(hotkey) + " — " +
         (settings.hotkey_mode() == "hold" ? "hold to dictate anywhere" : "tap to dictate anywhere");
}

void QuilloryApp::load_model(const std::string& model_size) {
  set_status("Warming up…");
  // The window may be gone by the time a load ends: the posted step then does nothing.
  QPointer<QuilloryApp> self(this);
  // A first start may download hundreds of megabytes: show how far it is, once per percent.
  const QString downloading = "Downloading " + QString::fromStdString(model_size) + " model… %1%";
  // Shared, since copies of the callback must see the same last percentage; -1 lets 0% be shown.
  auto shown = std::make_shared<std::atomic<int>>(-1);
  transcriber_.load(
      model_size,
      [self](bool ok, const std::optional<std::string>& error) { on_model_loaded(self, ok, error); },
      [self, downloading, shown](double fraction) {
        // Truncated, so 0.426 gives 42; exchange returns the previous value, and a second 42 posts
        // nothing.
        const int percent = static_cast<int>(fraction * 100);
        if (shown->exchange(percent) == percent) return;
        // The context is qApp, not the window, which may already be destroyed; self is tested on
        // the UI thread, just before use.
        QMetaObject::invokeMethod(
            qApp,
            [self, text = downloading.arg(percent)] {
              if (self) self->set_status(text);
            },
            Qt::QueuedConnection);
      });
}

void QuilloryApp::on_model_loaded(QPointer<QuilloryApp> self, bool ok,
                                  const std::optional<std::string>& error) {
  // Built as a value now, because the posted step runs after the referenced error may be gone.
  const QString failure = "Model load failed: " + QString::fromStdString(error.value_or(""));
  QMetaObject::invokeMethod(
      qApp,
      [self, ok, failure] {
        if (!self) return;
        self->set_status(ok ? QString::fromStdString(idle_status(self->settings_)) : failure);
      },
      Qt::QueuedConnection);
}

}  // namespace quillory::ui
