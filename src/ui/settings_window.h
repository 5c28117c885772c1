#pragma once
// The Settings window: edits a copy of the settings map, the personal dictionary and the
// voice-profile switch, downloads Whisper models and opens the voice profile. Nothing is
// stored until "Apply", which hands the new map to `on_apply`, saves the dictionary and the
// settings on a worker and then closes (when a save fails it stays open and says so: the new
// map holds only until the program ends); closing it any other way discards every edit. While open it is
// application-modal. Widget work and the downloading flag stay on the UI thread; download
// callbacks reach the window only through its Poster, so they are dropped once it is gone
// (the download itself goes on and lands in the model cache).

#include <QWidget>
#include <functional>

#include "core/desktop/autostart.h"
#include "core/frame/config.h"
#include "ui/post.h"
#include "ui/theme.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace quillory::ui {

class StatusLabel;
class Switch;

// The Settings window's controls: the window alone sets them.
struct SettingsControls {
  theme::PillSegment* model_seg = nullptr;
  QLabel* model_status = nullptr;
  QPushButton* download_btn = nullptr;
  QLabel* model_desc = nullptr;
  StatusLabel* download_progress = nullptr;
  QProgressBar* download_bar = nullptr;
  Switch* hotkey_enabled = nullptr;
  QLineEdit* hotkey = nullptr;
  theme::PillSegment* hotkey_mode = nullptr;
  // "Open Quillory when I log in": shows the login item's file, changes it at Apply.
  Switch* open_at_login = nullptr;
  theme::PillSegment* backend = nullptr;
  QLineEdit* ollama_model = nullptr;
  QLineEdit* ollama_url = nullptr;
  QLineEdit* openrouter_key = nullptr;
  QLineEdit* openrouter_model = nullptr;
  Switch* voice_profile = nullptr;
  Switch* keep_microphone_ready = nullptr;
  theme::PillSegment* live_preview = nullptr;
  QPushButton* edit_profile_btn = nullptr;
  QPlainTextEdit* dict_box = nullptr;
  QLineEdit* language = nullptr;
  Switch* vad_filter = nullptr;
  QLineEdit* beam_size = nullptr;
  QLineEdit* temperature = nullptr;
  Switch* fitted_window = nullptr;
  Switch* finish_while_speaking = nullptr;
  QLineEdit* auto_stop = nullptr;
  // The "Daily controls" card: languages and their hotkey, the last dictation again, the
  // microphone by name, sound cues.
  QLineEdit* languages = nullptr;
  QLabel* languages_problem = nullptr;
  QLineEdit* language_hotkey = nullptr;
  QLineEdit* paste_last_hotkey = nullptr;
  QComboBox* microphone = nullptr;
  Switch* sound_cues = nullptr;
  // The "Transcription" card: this computer or a speech server, and a Test of the server.
  theme::PillSegment* transcription_seg = nullptr;
  QLineEdit* server_url = nullptr;
  QLineEdit* server_model = nullptr;
  QLineEdit* server_key = nullptr;  // the credential store's entry, never the settings map
  QLabel* server_warning = nullptr;
  QPushButton* server_test_btn = nullptr;
  QLabel* server_test_result = nullptr;
  QPushButton* reset_btn = nullptr;
  QPushButton* apply_btn = nullptr;
  // Over the buttons, hidden until Apply could not store everything.
  QLabel* save_problem = nullptr;
};

class SettingsWindow : public QWidget, private SettingsControls {
  Q_OBJECT

 public:
  using OnApply = std::function<void(const config::Settings&)>;

  // A top-level window, transient for `parent`, deleted when closed. `config` is copied.
  SettingsWindow(QWidget* parent, const config::Settings& config, OnApply on_apply);
  ~SettingsWindow() override;

  // The row under the model picker for the selected size.
  void _refresh_model_status();
  // Downloads the selected size unless a download from this window runs.
  void _start_download();
  // Creates the voice profile from its template when missing, then opens it in an editor.
  void _open_profile();
  // Every shown control back to DEFAULT_CONFIG; saves nothing.
  void _reset();
  // Hands over the new map, saves it on a worker, then closes; stays open showing why when
  // a save failed.
  void _apply();

  bool downloading() const { return _downloading; }
  const autostart::LoginItem& login_item() const { return login_item_; }

  const config::Settings _config;

  // The controls, for tests and the screenshot tool to read and click.
  const SettingsControls& controls() const { return *this; }

 private:
  void build_ui();
  QWidget* build_body();
  // The controls show `settings` (at open and at Reset).
  void show_settings(const config::Settings& settings);
  void set_progress(const QString& text, const ThemeColor& colour);
  // The line under the languages entry: an English-only model, or an entry that is no code.
  void _refresh_languages_problem();
  void download_done(const std::string& size, bool ok, const std::string& error);
  void apply_saved(const Status& dict_saved, const Status& saved, const Status& login_saved);
  // Sends a second of silence to the server as the fields say; the answer or the error
  // shows under the button.
  void _test_server();

 public:
  // Whether the stored server key has reached the key field (it is read on a worker).
  bool server_key_read() const { return server_key_read_; }

 private:
  OnApply on_apply_;
  const autostart::LoginItem login_item_;
  bool _downloading = false;
  bool applied_ = false;
  bool server_key_read_ = false;
  std::string server_key_shown_;  // as the store held it ("" before it answered)
  Poster post_{this};
};

}  // namespace quillory::ui
