#pragma once
// The main window: status line, writing mode and intensity pickers, the text box with the
// voice bars over it, the button row, the footer and (when offered) the Accessibility
// banner. Building it loads the settings, sets the appearance and starts loading the
// Whisper model; closing it stops the hotkey listener and ends the application.
// Everything runs on the UI thread unless a comment says otherwise.

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/capture/audio.h"
#include "core/capture/hotkey.h"
#include "core/frame/config.h"
#include "core/frame/remote_control.h"
#include "core/speech/transcribe.h"
#include "core/windows/main_window_model.h"
#include "ui/history_window.h"
#include "ui/post.h"
#include "ui/scheduler.h"
#include "ui/theme.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QVBoxLayout;

namespace quillory::ui {

class StatusLabel;
class VoiceBars;
class PreviewOverlay;
class DictationView;

// How the three secondary windows are made. Each returns a new top-level window (a widget
// with the Qt::Dialog flag and `parent` as its parent, best deleted on close); an empty
// function leaves its button without effect. The History window gets the row limit and a
// way to retry a record through this window's dictation controller.
struct WindowFactory {
  using ApplySettings = std::function<void(const config::Settings&)>;
  std::function<QWidget*(QWidget* parent, const config::Settings& settings, ApplySettings on_apply)> settings;
  std::function<QWidget*(QWidget* parent, int limit, RetryPort retry)> history;
  std::function<QWidget*(QWidget* parent, transcribe::Transcriber& transcriber, config::Settings settings)>
      create_voice;
};

// The main window's controls and open secondary windows: the window alone sets them.
struct MainWindowControls {
  QPointer<QWidget> settings_win, history_win, create_voice_win;
  QPointer<QWidget> ax_banner;

  StatusLabel* status_label = nullptr;
  theme::PillSegment* mode_seg = nullptr;
  theme::PillSegment* intensity_seg = nullptr;
  QPlainTextEdit* text_box = nullptr;
  VoiceBars* voice_bars = nullptr;
  QPushButton* record_btn = nullptr;
  QPushButton* copy_btn = nullptr;
  QPushButton* history_btn = nullptr;
  QPushButton* settings_btn = nullptr;
  QPushButton* theme_btn = nullptr;
  QPushButton* create_voice_btn = nullptr;
  QLabel* footer = nullptr;
};

class QuilloryApp : public QWidget, private MainWindowControls {
  Q_OBJECT
  // Draws the dictation controller's view on these controls: part of the window.
  friend class DictationView;

 public:
  struct Options {
    WindowFactory windows;
    // Timers (the status resets) and posts for the dictation controller; none: Qt's.
    std::shared_ptr<dictation::Scheduler> scheduler;
    // What the dictation controller drives; none: the window's recorder, transcriber and
    // listener with the real history, pipeline and desktop.
    std::optional<dictation::Parts> parts;
    // Serve `quillory-cli dictate …` on the remote-control socket (the app; tests leave it off).
    bool remote_control = false;
  };

  QuilloryApp() : QuilloryApp(Options{}) {}
  explicit QuilloryApp(Options options);
  ~QuilloryApp() override;

  // The idle text of the status line: the model's failure, or what the armed hotkey allows.
  std::string idle_status() const;

  // Disables recording and asks the transcriber for `model_size`; its completion (on the
  // loader thread, or at once for the loaded size) posts `on_model_loaded`.
  void load_model(const std::string& model_size);
  // The idle text and recording enabled, or "Model load failed: {error}", which stays until
  // a load succeeds.
  void on_model_loaded(bool ok, const std::optional<std::string>& error);

  // The commands of the settings, history and Create My Voice buttons.
  void open_settings();
  void open_history();
  void open_create_voice();
  // Shows the Accessibility banner, once per run.
  void offer_accessibility_help();
  // Puts the text box's trimmed text on the clipboard: "Copied." (idle text 2000 ms later),
  // or "Copy failed: {why}" when the clipboard tool refused.
  void copy();
  // Shown, raised and activated: a second launch of the program asks for it.
  void bring_to_front();

  // Arms the global hotkey from `settings` (the dictation controller fills this in).
  // False when it could not be armed; the status line then says why.
  bool apply_hotkey(const config::Settings& settings);
  // Retrying a history record through the dictation controller; valid while the window lives.
  RetryPort retry_port();

  // What the status line and record button show, and which text wins.
  windows::MainWindowModel& model() { return *model_; }
  // Draws a status: text and colour together (the model decides what to draw).
  void set_status(const QString& text, const ThemeColor& colour);
  QString status_text() const;
  ThemeColor status_colour() const;
  // Posts to the UI thread from any thread; dropped once the window is gone.
  Poster::Handle poster() const { return post_.handle(); }
  dictation::Scheduler& scheduler() const { return *scheduler_; }
  // The live preview's overlay, made at its first use; hidden until a preview shows in it.
  PreviewOverlay& preview_overlay();
  void hide_preview_overlay();

  const config::Settings& settings() const { return _config; }
  // The live map itself, for a test to change a key as an edit of settings.json would:
  // nothing is saved and no control follows.
  config::Settings& live_settings() { return _config; }
  // The active language, kept as `language` and saved (the language hotkey, remote control).
  void set_language(const std::string& code);
  // "Transcribe a recording…" and a file dropped on the window: stored in the history (on a
  // worker), then transcribed as a retry — the text lands in History and on the clipboard,
  // never at a cursor. Refused by name when its type is not read here.
  void transcribe_recording(const std::filesystem::path& file);
  // Typed reads of the live settings.
  config::View view() const { return config::View(_config); }

 private:
  // Fields in the order construction sets them.
  config::Settings _config;

 public:
  audio::AudioRecorder recorder;
  transcribe::Transcriber transcriber;
  HotkeyListener hotkey_listener;
  HotkeyListener language_listener;
  HotkeyListener paste_last_listener;

  // The controls, for tests and the screenshot tool to read and click.
  const MainWindowControls& controls() const { return *this; }

 signals:
  // Every text the status line shows, in order.
  void statusChanged(const QString& text);
  // The dictation controller became busy (recording or processing) or free.
  void busyChanged(bool busy);

 protected:
  void closeEvent(QCloseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  void _build_ui();
  void _cycle_appearance();
  void _on_mode_change(const QString& value);
  void _on_intensity_change(const QString& value);
  // The settings window has saved `settings`; the window follows them.
  void _on_settings_applied(const config::Settings& settings);
  void _show_footer();
  // The window's close and the application's quit (also a logout or SIGTERM, through
  // QCoreApplication::aboutToQuit): stores a take being recorded (DictationController::close),
  // stops the hotkey listener and the remote control, destroys the secondary windows.
  // Idempotent.
  void _on_close();
  void save_settings();
  // Raises `window` if it still exists; otherwise stores and shows what `make` returns.
  void show_secondary(QPointer<QWidget>& window, const std::function<QWidget*()>& make);

  // Made before the scheduler, which posts through it.
  Poster post_{this};
  Options options_;
  std::shared_ptr<dictation::Scheduler> scheduler_;
  QVBoxLayout* rows_ = nullptr;
  bool saving_ = false, save_again_ = false;
  std::unique_ptr<windows::MainWindowModel> model_;
  std::unique_ptr<PreviewOverlay> overlay_;
  // Declared last: gone before the recorder, transcriber and listener it drives.
  std::unique_ptr<DictationView> dictation_view_;
  std::unique_ptr<dictation::DictationController> controller_;
  // After the controller it drives, so it stops first.
  remote_control::Server remote_;

 public:
  // Hotkey wiring, recording, processing and outcomes.
  dictation::DictationController& controller() { return *controller_; }
};

}  // namespace quillory::ui
