#include "ui/main_window.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>
#include <QWindow>
#include <atomic>

#include "core/desktop/desktop.h"
#include "core/desktop/insert.h"
#include "core/dictation/parts.h"
#include "core/frame/app_info.h"
#include "core/frame/log.h"
#include "core/frame/paths.h"
#include "core/frame/platform_words.h"
#include "core/frame/workers.h"
#include "core/history/recording_import.h"
#include "core/speech/languages.h"
#include "core/speech/speech_server.h"
#include "core/speech/voice_activity.h"
#include "core/text/unicode_text.h"
#include "core/windows/control_names.h"
#include "core/windows/status_text.h"
#include "ui/appearance.h"
#include "ui/controls.h"
#include "ui/dictation_view.h"
#include "ui/preview_overlay.h"
#include "ui/voice_bars.h"

namespace quillory::ui {

using namespace theme;

namespace {

constexpr int COPIED_SHOWN_MS = 2000;

}  // namespace

QuilloryApp::QuilloryApp(Options options)
    : options_(std::move(options)),
      scheduler_(options_.scheduler ? options_.scheduler
                                    : std::make_shared<QtScheduler>(this, post_.handle())) {
  // In this order: the root window, the support directories, the settings, the
  // appearance, the layout, the model load, the hotkey. (The recorder, transcriber and
  // listener are members, made before; closeEvent routes the close request to _on_close.)
  install_accessible_roles();
  setObjectName("main_window");
  setAttribute(Qt::WA_StyledBackground);
  themed(this, "QWidget#main_window { background: {bg}; }", {{"bg", BG}});
  setWindowTitle(APP_NAME);
  setMinimumSize(560, 500);
  fit_to_screen(this, QSize(680, 580));

  try {
    paths::ensure_dirs();
  } catch (const std::exception&) {
    // Every later write reports its own failure; the window still opens.
  }
  // The key store may take seconds (or prompt): a key settings.json does not hold is read
  // on a worker and joins the map when it comes, unless one was applied meanwhile.
  _config = config::load_config(config::KeyStore::Later);
  if (config::key_unread(_config))
    workers::run_then(
        poster(), [] { return config::read_stored_key(); },
        [this](config::Settings key) { config::join_stored_key(_config, std::move(key)); });

  Appearance::instance().set_mode(view().appearance());

  _build_ui();
  // Each hotkey is its own shortcut where the desktop binds them (the portal).
  language_listener.set_shortcut("language", "Next dictation language");
  paste_last_listener.set_shortcut("insert-last", "Insert the last dictation again");
  // A recording dropped anywhere on the window is transcribed; the text box takes no drops.
  setAcceptDrops(true);
  text_box->setAcceptDrops(false);
  model_ = std::make_unique<windows::MainWindowModel>(
      windows::MainWindowModel::Port{
          [this](const std::string& text, dictation::Tone tone) {
            status_label->setAccessibleDescription(q(windows::names::status_description(tone)));
            set_status(q(text), tone_colour(tone));
          },
          [this](bool enabled) { record_btn->setEnabled(enabled); },
          [this] { return controller_ ? controller_->hotkey_notice() : std::string(); },
          [this] { return languages::status_tag(_config); }},
      *scheduler_);
  dictation_view_ = std::make_unique<DictationView>(*this);
  controller_ = std::make_unique<dictation::DictationController>(
      options_.parts ? *options_.parts
                     : dictation::real_parts(recorder, transcriber, hotkey_listener, &language_listener,
                                             &paste_last_listener),
      *dictation_view_, scheduler_, [this]() -> const config::Settings& { return _config; });
  controller_->on_busy_changed([this](bool busy) { emit busyChanged(busy); });
  load_model(view().model_size());
  apply_hotkey(_config);
  if (options_.remote_control) {
    const auto path = remote_control::socket_path();
    // The server's workers hold the port, not the window: once the window is gone their
    // verbs are dropped. "show" is the window's own (a second launch asks it).
    const Status served =
        path ? remote_.start(*path,
                             [this, port = controller_->remote_port(), post = poster()](
                                 const remote_control::Command& verb, remote_control::Server::Reply reply) {
                               if (verb != remote_control::Verb::Show) return port(verb, std::move(reply));
                               post([this] { bring_to_front(); });
                               if (reply) reply(remote_control::answer_for(verb, {}, {}));
                             })
             : Status(Failure{path.error()});
    if (!served) log("[Main] remote control unavailable: " + served.error());
  }
  controller_->apply_microphone(_config);
  // A quit that closes no window (a logout, a signal) ends the take as a close does.
  if (auto* application = QCoreApplication::instance())
    connect(application, &QCoreApplication::aboutToQuit, this, [this] { _on_close(); });
  // Without a voice-activity model every silent take is transcribed into invented words:
  // said once, when the model has been looked for (off the UI thread: it reads the disk).
  workers::run_then(
      poster(), [] { return speech::voice_detector_problem(); },
      [this](const std::string& problem) {
        if (!problem.empty()) model_->status().show(speech::silence_off_text(problem), dictation::Tone::Warn);
      });
}

QuilloryApp::~QuilloryApp() = default;

void QuilloryApp::_build_ui() {
  rows_ = new QVBoxLayout(this);
  rows_->setContentsMargins(24, 0, 24, 0);
  rows_->setSpacing(0);

  // Row 0: the status line.
  rows_->addSpacing(18);
  status_label = new StatusLabel(this, "Loading model…", 13, MUTED);
  status_label->setAccessibleDescription(windows::names::STATUS);
  rows_->addWidget(status_label);
  rows_->addSpacing(2);

  // Row 2: the pickers, in columns of weight 3 and 2.
  auto* pickers = new QHBoxLayout();
  pickers->setSpacing(0);
  mode_seg = pill_segment(this, list_of(config::MODES), [this](const QString& v) { _on_mode_change(v); });
  intensity_seg =
      pill_segment(this, list_of(config::INTENSITIES), [this](const QString& v) { _on_intensity_change(v); });
  mode_seg->set(q(view().mode()));
  intensity_seg->set(q(view().intensity()));
  mode_seg->setAccessibleName(windows::names::MODE);
  intensity_seg->setAccessibleName(windows::names::INTENSITY);
  pickers->addWidget(mode_seg, 3);
  pickers->addSpacing(8);
  pickers->addWidget(intensity_seg, 2);
  rows_->addLayout(pickers);
  rows_->addSpacing(10);

  // Row 3: the text box, taking all extra height.
  text_box = new QPlainTextEdit(this);
  text_box->setObjectName("text_box");
  text_box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  text_box->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  text_box->setTabChangesFocus(true);
  text_box->setAccessibleName(windows::names::TEXT_BOX);
  themed(text_box,
         "QPlainTextEdit#text_box { background: {bg}; color: {text}; border: 2px solid {bg}; border-radius: "
         "18px;"
         " padding: 6px; font-size: 14px; }"
         "QPlainTextEdit#text_box:focus { border-color: {ring}; }",
         {{"bg", SURFACE}, {"text", INK}, {"ring", MUTED}});
  themed_scroll_bars(text_box, SURFACE);
  rows_->addWidget(text_box, 1);
  voice_bars = new VoiceBars(
      text_box, [this] { return static_cast<double>(recorder.current_level()); }, 130, 88, 28, 16, SURFACE);
  voice_bars->hide();  // placed by the dictation controller while a dictation runs

  // Row 4: the button row, centred.
  rows_->addSpacing(16);
  auto* button_row = new QWidget(this);
  button_row->setAttribute(Qt::WA_TranslucentBackground);
  auto* buttons = new QHBoxLayout(button_row);
  buttons->setContentsMargins(0, 0, 0, 0);
  buttons->setSpacing(0);
  record_btn = icon_button(
      button_row, "●", [this] { controller_->toggle_record(); }, 64, 22, SURFACE_HI, RECORD);
  copy_btn = icon_button(button_row, "⧉", [this] { copy(); });
  history_btn = icon_button(button_row, "↺", [this] { open_history(); });
  settings_btn = icon_button(button_row, "⚙", [this] { open_settings(); });
  theme_btn =
      icon_button(button_row, q(appearance_glyph(view().appearance())), [this] { _cycle_appearance(); });
  create_voice_btn = quiet_button(
      button_row, "Create My Voice", [this] { open_create_voice(); }, QSize(140, 52));
  name_glyph(record_btn, windows::names::record(false));
  name_glyph(copy_btn, windows::names::COPY);
  name_glyph(history_btn, windows::names::HISTORY);
  name_glyph(settings_btn, windows::names::SETTINGS);
  name_glyph(theme_btn, windows::names::appearance(view().appearance()));
  // The window's main action, for assistive technology ("default").
  record_btn->setDefault(true);
  record_btn->setEnabled(false);
  copy_btn->setEnabled(false);
  for (QWidget* b : std::initializer_list<QWidget*>{record_btn, copy_btn, history_btn, settings_btn,
                                                    theme_btn, create_voice_btn}) {
    buttons->addSpacing(6);
    buttons->addWidget(b, 0, Qt::AlignVCenter);
    buttons->addSpacing(6);
  }
  rows_->addWidget(button_row, 0, Qt::AlignHCenter);
  rows_->addSpacing(16);

  // Row 5: the footer.
  footer = label(this, "", 10, MUTED);
  _show_footer();
  rows_->addWidget(footer, 0, Qt::AlignHCenter);
  rows_->addSpacing(12);
  // The keyboard starts in the text box, not on the first picker's segment.
  text_box->setFocus();
}

std::string QuilloryApp::idle_status() const { return model_->idle().text; }

void QuilloryApp::set_status(const QString& text, const ThemeColor& colour) {
  status_label->set_status(text);
  recolour(status_label, {{"text", colour}});
  emit statusChanged(text);
}

QString QuilloryApp::status_text() const { return status_label->status(); }

ThemeColor QuilloryApp::status_colour() const { return colour_of(status_label, "text").value_or(MUTED); }

void QuilloryApp::_cycle_appearance() {
  const std::string next(next_appearance(view().appearance()));
  _config["appearance"] = next;
  save_settings();
  Appearance::instance().set_mode(next);
  theme_btn->setText(q(appearance_glyph(next)));
  name_glyph(theme_btn, windows::names::appearance(next));
}

void QuilloryApp::_on_mode_change(const QString& value) {
  _config["mode"] = value.toStdString();
  save_settings();
}

void QuilloryApp::set_language(const std::string& code) {
  _config["language"] = code;
  save_settings();
}

void QuilloryApp::_on_intensity_change(const QString& value) {
  _config["intensity"] = value.toStdString();
  save_settings();
}

// On a worker: the key store may take seconds. Clicks during a save are saved together once
// it ends, so the last map always wins. A failed save prints its line; the window goes on
// with the changed map.
void QuilloryApp::save_settings() {
  if (saving_) {
    save_again_ = true;
    return;
  }
  saving_ = true;
  workers::run_then(
      poster(), [settings = _config] { (void)config::save_config(settings); },
      [this] {
        saving_ = false;
        if (std::exchange(save_again_, false)) save_settings();
      });
}

void QuilloryApp::load_model(const std::string& model_size) {
  model_->load_started(model_size);
  controller_->model_changing();
  controller_->set_model_failure(std::nullopt);
  // The loader thread reaches the window only through posts, which the window's end drops.
  // A first start may download hundreds of megabytes: its progress shows once per percent.
  auto shown = std::make_shared<std::atomic<int>>(-1);
  transcriber.load(
      model_size,
      [post = poster(), this, model_size](bool ok, const std::optional<std::string>& error) {
        // In the debug log too: a start without a window to look at (a fresh install, a
        // report) still shows whether the model came up.
        log(ok ? "[Main] Model " + model_size + " loaded"
               : "[Main] Model load failed: " + error.value_or(""));
        post([this, ok, error] { on_model_loaded(ok, error); });
      },
      [post = poster(), shown, this](double fraction) {
        const int percent = static_cast<int>(fraction * 100);
        if (shown->exchange(percent) == percent) return;
        post([this, percent] { model_->load_progress(percent); });
      });
}

void QuilloryApp::on_model_loaded(bool ok, const std::optional<std::string>& error) {
  log(ok ? std::string("[Main] model loaded") : "[Main] model load failed: " + error.value_or(""));
  // A size that could not load: the one that works stays, in settings.json too, so a
  // restart does not fail with it.
  const std::string in_effect = model_->load_finished(ok, error, controller_->busy());
  if (!ok && !in_effect.empty() && in_effect != view().model_size()) {
    _config["model_size"] = in_effect;
    save_settings();
  }
  if (!ok && in_effect.empty()) controller_->set_model_failure(error.value_or("the model did not load"));
}

void QuilloryApp::show_secondary(QPointer<QWidget>& window, const std::function<QWidget*()>& make) {
  if (!window) window = make();
  if (!window) return;
  // Kept above this window by being a dialog-type child of it: Qt makes it transient for
  // this window when it creates it, and X11 is told so (WM_TRANSIENT_FOR) only for dialog
  // types. No winId() here: asking a child window for one turns every child of this window
  // into a native window of its own, and those stop repainting.
  if (window->windowType() == Qt::Window) window->setWindowFlag(Qt::Dialog);
  window->show();
  window->raise();
  window->activateWindow();
}

void QuilloryApp::bring_to_front() {
  if (isMinimized()) showNormal();
  show();
  raise();
  activateWindow();
}

void QuilloryApp::open_settings() {
  if (!options_.windows.settings) return;
  show_secondary(settings_win, [this] {
    return options_.windows.settings(this, _config,
                                     [this](const config::Settings& s) { _on_settings_applied(s); });
  });
}

void QuilloryApp::open_history() {
  if (!options_.windows.history) return;
  show_secondary(history_win,
                 [this] { return options_.windows.history(this, view().history_limit(), retry_port()); });
}

void QuilloryApp::open_create_voice() {
  if (!options_.windows.create_voice) return;
  show_secondary(create_voice_win, [this] {
    return options_.windows.create_voice(this, transcriber, config::Settings(_config));
  });
}

// Where recordings go: this computer, or the speech server the settings name.
void QuilloryApp::_show_footer() {
  footer->setText(
      QString("%1 v%2 · %3")
          .arg(APP_NAME, VERSION, q(speech_server::footer_words(_config, platform_words().footer))));
}

void QuilloryApp::_on_settings_applied(const config::Settings& settings) {
  // A key read from the store after Settings opened is kept when none was typed there.
  config::Settings key = _config["openrouter_api_key"];
  _config = settings;
  config::join_stored_key(_config, std::move(key));
  mode_seg->set(q(view().mode()));
  intensity_seg->set(q(view().intensity()));
  _show_footer();
  // A hotkey that cannot be armed says so on the status line; the idle text would claim
  // the opposite, so it does not replace that message.
  const bool armed = apply_hotkey(_config);
  controller_->apply_microphone(_config);
  controller_->apply_preview(_config);
  // A failed load is tried again even for the same size.
  if (model_->needs_load(view().model_size())) {
    load_model(view().model_size());
  } else if (armed) {
    model_->status().show_idle();
  }
}

bool QuilloryApp::apply_hotkey(const config::Settings& settings) {
  const bool ok = controller_->apply_hotkey(settings);
  const config::View v(settings);
  model_->set_hotkey(ok && v.hotkey_enabled(), v.hotkey(), v.hotkey_mode());
  model_->set_hotkey_problem(ok ? windows::StatusLine::Shown{} : model_->status().shown());
  return ok;
}

RetryPort QuilloryApp::retry_port() {
  return {[this](std::int64_t id, const std::filesystem::path& wav, double duration_s,
                 dictation::RetryProgress progress) {
            return controller_->retry(id, wav, duration_s, std::move(progress));
          },
          [this] { return controller_->busy(); },
          [this](QObject* receiver, std::function<void(bool)> changed) {
            connect(this, &QuilloryApp::busyChanged, receiver, std::move(changed));
          },
          [this](const std::filesystem::path& file) { transcribe_recording(file); }};
}

void QuilloryApp::transcribe_recording(const std::filesystem::path& file) {
  if (const std::string refused = history::recording_refusal(file); !refused.empty()) {
    model_->status().show_for(refused, dictation::Tone::Error, dictation::OUTCOME_MS);
    return;
  }
  const std::string name = file.filename().string();
  model_->status().show("Reading " + name + "…", dictation::Tone::Muted);
  workers::run_then(
      poster(), [file] { return history::import_recording(file); },
      [this, name](const Result<history::ImportedRecording>& imported) {
        if (!imported) {
          model_->status().show_for(imported.error(), dictation::Tone::Error, dictation::OUTCOME_MS);
          return;
        }
        if (!controller_->retry(imported->id, imported->audio, imported->duration_s, {}))
          model_->status().show_for(name + " is kept in History — retry it there once this dictation ends",
                                    dictation::Tone::Warn, dictation::OUTCOME_MS);
      });
}

void QuilloryApp::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void QuilloryApp::dropEvent(QDropEvent* event) {
  for (const QUrl& url : event->mimeData()->urls()) {
    if (url.isLocalFile()) transcribe_recording(url.toLocalFile().toStdString());
  }
  event->acceptProposedAction();
}

void QuilloryApp::offer_accessibility_help() {
  if (ax_banner) return;
  auto* banner = new QFrame(this);
  banner->setObjectName("ax_banner");
  themed(banner, "QFrame#ax_banner { background: {bg}; border: none; border-radius: 16px; }",
         {{"bg", SURFACE}});
  auto* grid = new QGridLayout(banner);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setColumnStretch(0, 1);
  auto* text = label(banner,
                     "To dictate anywhere, allow Quillory under\n"
                     "System Settings → Privacy & Security → Accessibility, then relaunch.",
                     12, INK);
  text->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  text->setContentsMargins(14, 10, 14, 10);
  grid->addWidget(text, 0, 0);
  auto* open = primary_button(
      banner, "Open Settings", [] { desktop::open_accessibility_settings(); }, QSize(110, 30));
  grid->addWidget(open, 0, 1, Qt::AlignVCenter);
  grid->setContentsMargins(0, 0, 14, 0);
  grid->setHorizontalSpacing(14);
  rows_->addWidget(banner);
  rows_->addSpacing(12);
  ax_banner = banner;
}

void QuilloryApp::copy() {
  const std::string text = text::trim_utf8(text_box->toPlainText().toStdString());
  if (text.empty()) return;
  // The clipboard tool runs on a worker; what it answered is shown when it is done.
  workers::run_then(
      poster(), [text] { return insert::set_clipboard(text); },
      [this](const Status& copied) {
        if (copied) {
          model_->status().show_for("Copied.", dictation::Tone::Success, COPIED_SHOWN_MS);
        } else {
          model_->status().show_for("Copy failed: " + copied.error(), dictation::Tone::Error,
                                    dictation::OUTCOME_MS);
        }
      });
}

PreviewOverlay& QuilloryApp::preview_overlay() {
  if (!overlay_) overlay_ = std::make_unique<PreviewOverlay>();
  return *overlay_;
}

void QuilloryApp::hide_preview_overlay() {
  if (overlay_) overlay_->hide();
}

void QuilloryApp::_on_close() {
  remote_.stop();
  // A take being recorded is stored before anything else goes.
  controller_->close();
  hide_preview_overlay();
  hotkey_listener.stop();
  language_listener.stop();
  paste_last_listener.stop();
  for (QPointer<QWidget>* window : {&settings_win, &history_win, &create_voice_win}) delete window->data();
}

void QuilloryApp::closeEvent(QCloseEvent* event) {
  _on_close();
  event->accept();
}

}  // namespace quillory::ui
