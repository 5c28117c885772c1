/*
 * Builds the settings form, fills it from a copy of the settings and, on Apply, gathers it back
 * into new settings. Those go to the owner's callback at once, while a worker saves the settings,
 * server key, dictionary and login item; the window closes when every save succeeded and otherwise
 * stays open with the errors. Slow work (key store, download, server test) comes back through the
 * window's Poster, so widgets are touched on the UI thread and late results are dropped once the
 * window is gone. The controls must be built before they are filled.
 */
#include "ui/settings_window.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <atomic>
#include <memory>
#include <optional>

#include "core/capture/audio.h"
#include "core/desktop/desktop.h"
#include "core/frame/log.h"
#include "core/frame/paths.h"
#include "core/frame/platform_words.h"
#include "core/frame/strings.h"
#include "core/frame/workers.h"
#include "core/speech/model_manager.h"
#include "core/speech/speech_server.h"
#include "core/speech/voice_activity.h"
#include "core/text/dictionary.h"
#include "core/text/profile.h"
#include "core/windows/control_names.h"
#include "core/windows/settings_form.h"
#include "ui/controls.h"

namespace quillory::ui {

using namespace theme;

namespace {

// HINT_WRAP stays within the 520 - 2 * 20 = 480 pixels between the side margins.
constexpr int WIDTH = 520, HEIGHT = 760, SIDE = 20, HINT_WRAP = 460;

// Text leaves the Qt controls as UTF-8.
std::string s(const QString& text) { return text.toStdString(); }

// The body's single column: each element with its margins above and below.
class Column {
 public:
  // The layout's own spacing must be 0, as build_body sets it, for the margins given to add() to
  // be the real gaps.
  explicit Column(QVBoxLayout* layout) : layout_(layout) {}

  // The margin below an element is held back in pending_ and added to the next element's margin
  // above, so the two sum up and do not collapse: after an element with 4 below, a header with 18
  // above starts 22 pixels lower. With `stretched` false the widget keeps its own width at the
  // left edge.
  template <class W>
  W* add(W* widget, int above, int below, bool stretched = true) {
    layout_->addSpacing(pending_ + above);
    if (stretched) {
      layout_->addWidget(widget);
    } else {
      layout_->addWidget(widget, 0, Qt::AlignLeft);
    }
    pending_ = below;
    return widget;
  }
  // Call once, after the last add(): it places the margin still held back, then a stretch that
  // takes the spare height, so a short form stays at the top and is not spread out.
  void finish() {
    layout_->addSpacing(pending_);
    layout_->addStretch(1);
  }

 private:
  QVBoxLayout* layout_;
  int pending_ = 0;
};

// A plain widget paints no background of its own: the window's shows through.
QWidget* transparent(QWidget* parent) { return new QWidget(parent); }

// Makes a rounded panel and hands its grid back through `grid`; the frame owns that grid. The
// style is bound to the object name, so `name` must be unlike that of the other cards and the rule
// does not reach the controls inside. Column 1, where the controls go, takes the spare width.
QFrame* card(QWidget* parent, const char* name, QGridLayout*& grid) {
  auto* frame = new QFrame(parent);
  frame->setObjectName(name);
  themed(frame, QString("QFrame#%1 { background: {bg}; border: none; border-radius: 16px; }").arg(name),
         {{"bg", SURFACE}});
  grid = new QGridLayout(frame);
  grid->setContentsMargins(12, 6, 12, 6);
  grid->setHorizontalSpacing(8);
  grid->setVerticalSpacing(12);
  grid->setColumnStretch(1, 1);
  return frame;
}

// `text` labels `control`: Qt names an entry by its buddy; a switch without text of its own
// takes the label's words as its name.
QLabel* buddy(QLabel* text, QWidget* control) {
  text->setBuddy(control);
  if (qobject_cast<QAbstractButton*>(control)) control->setAccessibleName(text->text());
  return text;
}

QLabel* header(QWidget* parent, const QString& text) { return label(parent, text, 14, INK, true); }

// The fixed width gives the wrapped text a definite line length, from which its height follows.
QLabel* hint(QWidget* parent, const QString& text) {
  QLabel* l = label(parent, text, 11, MUTED);
  l->setWordWrap(true);
  l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  l->setFixedWidth(HINT_WRAP);
  return l;
}

}  // namespace

// `config` is copied, so the form works on the settings as they were when the window opened. The
// login item, the dictionary and the server key are not part of those settings and are each read
// on their own.
SettingsWindow::SettingsWindow(QWidget* parent, const config::Settings& config, OnApply on_apply)
    : QWidget(parent, Qt::Dialog),
      _config(config),
      on_apply_(std::move(on_apply)),
      login_item_(autostart::for_this_user(QCoreApplication::applicationFilePath().toStdString())) {
  secondary_window(this, "settings_window", "Settings", QSize(WIDTH, HEIGHT));
  build_ui();
  show_settings(_config);
  open_at_login->setChecked(login_item_.enabled());
  dict_box->setPlainText(q(dictionary::to_lines(dictionary::load_dictionary())));
  _refresh_model_status();
  // The key store may take seconds: the server key arrives from a worker.
  workers::run_then(
      post_.handle(), [] { return speech_server::stored_key(); },
      [this](std::string key) {
        // The writer may have typed a key before the stored one arrived; what was typed stays.
        if (server_key->text().isEmpty()) server_key->setText(q(key));
        // Remembered even when the field was left alone, because _apply compares against it to
        // tell whether the key changed.
        server_key_shown_ = std::move(key);
        server_key_read_ = true;
      });
  // The input grab: the main window takes no clicks or keys until this one closes.
  setWindowModality(Qt::ApplicationModal);
  // Escape and Ctrl+W close it as its close button does: nothing is applied or saved.
  closes_on_escape(this);
}

SettingsWindow::~SettingsWindow() = default;

// Lays out two rows: the scrolling body, which takes the spare height, and the button bar, which
// keeps its own.
void SettingsWindow::build_ui() {
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  grid->setColumnStretch(0, 1);
  grid->setRowStretch(0, 1);

  auto* scroll = new QScrollArea(this);
  scroll->setObjectName("settings_scroll");
  // The body follows the width of the viewport. With the horizontal bar switched off, a body wider
  // than that would be cut off, so long texts have to wrap.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // No Tab stop of its own: Tab goes from control to control, and the area scrolls to each.
  scroll->setFocusPolicy(Qt::NoFocus);
  scroll->setStyleSheet("QScrollArea#settings_scroll { background: transparent; }");
  scroll->viewport()->setAutoFillBackground(false);
  scroll->setWidget(build_body());
  themed_scroll_bars(scroll, BG);
  grid->addWidget(scroll, 0, 0);

  // The button bar stays outside the scrolling body, always visible.
  auto* bar = transparent(this);
  auto* buttons = new QGridLayout(bar);
  buttons->setContentsMargins(SIDE, 6, SIDE, 16);
  buttons->setHorizontalSpacing(16);  // 8 on each side of the gap
  buttons->setColumnStretch(0, 1);
  buttons->setColumnStretch(1, 1);
  save_problem = label(bar, "", 11, ERROR);
  save_problem->setWordWrap(true);
  save_problem->hide();
  reset_btn = quiet_button(bar, "Reset to Defaults", [this] { _reset(); });
  apply_btn = primary_button(bar, "Apply", [this] { _apply(); });
  for (QPushButton* b : {reset_btn, apply_btn}) b->setFixedHeight(36);  // a pill at radius 18
  apply_btn->setDefault(true);  // the window's main action, for assistive technology
  // The problem line spans both columns above the buttons; while hidden it takes up no room.
  buttons->addWidget(save_problem, 0, 0, 1, 2);
  buttons->addWidget(reset_btn, 1, 0);
  buttons->addWidget(apply_btn, 1, 1);
  grid->addWidget(bar, 1, 0);
}

// Creates the controls from top to bottom and returns the body without a parent; the scroll area
// takes ownership in setWidget. No stored value is put into the controls here, that is
// show_settings' part. Callbacks connected on the way may use controls that are made further down,
// so text must not be set in those fields before this method has returned.
QWidget* SettingsWindow::build_body() {
  // Scrolled content must paint its background, or scrolling leaves stale pixels behind.
  auto* body = new QWidget;
  body->setObjectName("settings_body");
  body->setAttribute(Qt::WA_StyledBackground);
  themed(body, "QWidget#settings_body { background: {bg}; }", {{"bg", BG}});
  auto* layout = new QVBoxLayout(body);
  layout->setContentsMargins(SIDE, 0, SIDE, 0);
  layout->setSpacing(0);
  Column column(layout);

  column.add(header(body, "Transcription Model (local Whisper)"), 18, 6, false);
  // Picking a size changes only what is displayed: nothing is loaded until Apply or downloaded
  // until the button is pressed.
  model_seg = column.add(
      pill_segment(body, list_of(config::MODEL_SIZES), [this](const QString&) { _refresh_model_status(); }),
      0, 6);
  model_seg->setAccessibleName(windows::names::MODEL_SIZE);
  {
    auto* row = transparent(body);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    model_status = label(row, "", 12, MUTED);
    // Long texts wrap: a label never widens the window past its buttons.
    model_status->setWordWrap(true);
    model_status->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    download_btn = primary_button(
        row, "Download", [this] { _start_download(); }, QSize(110, 30));
    h->addWidget(model_status, 1);
    h->addWidget(download_btn, 0, Qt::AlignRight);
    column.add(row, 0, 4);
  }
  model_desc = column.add(label(body, "", 11, MUTED), 0, 4);
  model_desc->setWordWrap(true);
  model_desc->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // "Download failed: …" can be long and may name a path: a status line fits it.
  download_progress = column.add(new StatusLabel(body, "", 11, MUTED), 0, 4);
  download_progress->setAccessibleDescription(windows::names::DOWNLOAD_PROGRESS);
  download_bar = new QProgressBar(body);
  // Whole percents, the unit that _start_download posts.
  download_bar->setRange(0, 100);
  download_bar->setTextVisible(false);
  download_bar->setFixedHeight(6);
  themed(download_bar,
         "QProgressBar { background: {track}; border: none; border-radius: 3px; }"
         "QProgressBar::chunk { background: {fill}; border-radius: 3px; }",
         {{"track", SURFACE}, {"fill", INK}});
  download_bar->hide();
  column.add(download_bar, 0, 4);

  column.add(header(body, "Dictation Hotkey"), 18, 6, false);
  {
    auto* row = transparent(body);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(0);
    hotkey_enabled = new Switch(row, "Enable");
    hotkey = entry(row);
    hotkey->setAccessibleName(windows::names::HOTKEY);
    h->addWidget(hotkey_enabled);
    h->addSpacing(12);
    h->addWidget(hotkey, 1);
    column.add(row, 0, 4);
  }
  hotkey_mode = column.add(pill_segment(body, {"hold", "toggle"}), 6, 2);
  hotkey_mode->setAccessibleName(windows::names::HOTKEY_MODE);
  column.add(hint(body, platform_words().hotkey_hint), 0, 6, false);
  keep_microphone_ready =
      column.add(new Switch(body, "Keep the microphone ready — the first word is never cut"), 6, 2, false);
  column.add(hint(body,
                  "The microphone stays open between dictations and keeps the half second before each press; "
                  "the desktop shows it as in use meanwhile."),
             0, 6, false);
  {
    auto* row = transparent(body);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->addWidget(label(row, "Live preview", 0, INK));
    h->addSpacing(12);
    live_preview = pill_segment(row, list_of(config::LIVE_PREVIEWS));
    live_preview->setAccessibleName(windows::names::LIVE_PREVIEW);
    h->addWidget(live_preview, 1);
    column.add(row, 6, 2);
  }
  column.add(hint(body, "Shows your words as you speak — costs about one core while you dictate."), 0, 6,
             false);
  open_at_login = column.add(new Switch(body, "Open Quillory when I log in"), 6, 6, false);

  column.add(header(body, "Daily Controls"), 18, 6, false);
  {
    QGridLayout* g = nullptr;
    QFrame* daily = card(body, "daily_card", g);
    languages = entry(daily);
    languages->setPlaceholderText("en, de, auto");
    language_hotkey = entry(daily);
    language_hotkey->setPlaceholderText("none");
    paste_last_hotkey = entry(daily);
    paste_last_hotkey->setPlaceholderText("none");
    microphone = new QComboBox(daily);
    microphone->setObjectName("microphone");
    microphone->setAccessibleName("Microphone");  // read on macOS; Linux names it by its choice
    themed(microphone,
           "QComboBox { background: {bg}; color: {text}; border: 1px solid {border}; border-radius: 8px;"
           " padding: 4px 8px; font-size: 13px; }"
           "QComboBox QAbstractItemView { background: {bg}; color: {text}; selection-background-color: "
           "{border}; }",
           {{"bg", SURFACE_HI}, {"text", INK}, {"border", HOVER}});
    sound_cues = new Switch(daily);
    // Each control with the one line that says what it does.
    const struct {
      const char* text;
      QWidget* control;
      const char* explanation;
    } rows[] = {
        {"Languages", languages,
         "The languages you dictate in; \"auto\" picks among the others for each dictation."},
        {"Language hotkey", language_hotkey, "Switches to the next language of the list, anywhere."},
        {"Insert last hotkey", paste_last_hotkey, "Inserts your last dictation at the cursor again."},
        {"Microphone", microphone, "Used when present; otherwise the default microphone, and you are told."},
        {"Sound cues", sound_cues, "Quiet sounds when a dictation starts, stops, is done or fails."},
    };
    // `r` is the next free grid row. An entry takes two rows, label with control and then the
    // explanation, and Languages takes a third for its warning: Languages fills rows 0 to 2, so
    // Language hotkey starts at row 3.
    int r = 0;
    for (const auto& row : rows) {
      g->addWidget(buddy(label(daily, row.text, 0, INK), row.control), r, 0);
      g->addWidget(row.control, r++, 1,
                   row.control == sound_cues ? Qt::AlignRight | Qt::AlignVCenter : Qt::Alignment());
      QLabel* line = label(daily, row.explanation, 11, MUTED);
      line->setWordWrap(true);
      g->addWidget(line, r++, 0, 1, 2);
      // The warning has to sit directly under the field it speaks of, so its row is inserted while
      // the loop passes that field. The row stays reserved while the label is hidden.
      if (row.control == languages) {
        languages_problem = label(daily, "", 11, WARN);
        languages_problem->setObjectName("languages_problem");
        languages_problem->setWordWrap(true);
        languages_problem->hide();
        g->addWidget(languages_problem, r++, 0, 1, 2);
      }
    }
    // Connected after the loop because the warning label, which is the connection's context, is
    // made inside it. The slot also reads `language`, a control of the Advanced card further down,
    // so it must not fire during construction.
    connect(languages, &QLineEdit::textChanged, languages_problem, [this] { _refresh_languages_problem(); });
    column.add(daily, 0, 8);
  }

  column.add(header(body, "Clean Draft (writing model)"), 18, 6, false);
  column.add(hint(body, platform_words().backend_hint), 0, 6, false);
  backend = column.add(pill_segment(body, {"auto", "ollama", "openrouter", "off"}), 0, 8);
  backend->setAccessibleName(windows::names::BACKEND);
  {
    QGridLayout* g = nullptr;
    QFrame* connection = card(body, "connection_card", g);
    // The table holds the addresses of the member pointers: the loop creates each entry and stores
    // it in its member. Before the loop has run, these members must not be used.
    const std::pair<const char*, QLineEdit**> rows[] = {{"Ollama model", &ollama_model},
                                                        {"Ollama URL", &ollama_url},
                                                        {"OpenRouter key", &openrouter_key},
                                                        {"OpenRouter model", &openrouter_model}};
    int r = 0;
    for (const auto& [text, field] : rows) {
      *field = entry(connection);
      g->addWidget(buddy(label(connection, text, 0, INK), *field), r, 0);
      g->addWidget(*field, r++, 1);
    }
    // Hides the key on screen only; text() still returns what was typed.
    openrouter_key->setEchoMode(QLineEdit::Password);
    column.add(connection, 0, 8);
  }

  column.add(header(body, "Your Writing Voice"), 18, 6, false);
  {
    auto* row = transparent(body);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    voice_profile = new Switch(row, "Apply my Voice Profile");
    edit_profile_btn = quiet_button(
        row, "Edit Profile…", [this] { _open_profile(); }, QSize(110, 28));
    h->addWidget(voice_profile);
    h->addStretch(1);
    h->addWidget(edit_profile_btn);
    column.add(row, 0, 4);
  }
  column.add(
      hint(body, "A plain-text style guide, not a trained model. You can read and edit every line of it."), 0,
      6, false);

  column.add(header(body, "Personal Dictionary"), 18, 6, false);
  column.add(hint(body, "One per line:  spoken form = Written Form   (e.g.  bee high = Beehiiv)"), 0, 6,
             false);
  dict_box = text_box(body, "dict_box", 12);
  dict_box->setAccessibleName(windows::names::DICTIONARY);
  dict_box->setFixedHeight(110);
  column.add(dict_box, 0, 8);

  column.add(header(body, "Transcription"), 18, 6, false);
  column.add(hint(body,
                  "local runs the model on this computer. server sends each recording to an "
                  "OpenAI-compatible speech server (whisper.cpp's server, speaches, …); this "
                  "computer's model takes over when the server fails."),
             0, 6, false);
  transcription_seg = column.add(pill_segment(body, {"local", "server"}), 0, 8);
  transcription_seg->setAccessibleName(windows::names::TRANSCRIPTION);
  {
    QGridLayout* g = nullptr;
    QFrame* server = card(body, "transcription_card", g);
    // Filled in by the loop below, as in the connection card; server_url and server_key can be
    // used only after it.
    const std::pair<const char*, QLineEdit**> rows[] = {
        {"Server URL", &server_url}, {"Server model", &server_model}, {"Server key", &server_key}};
    int r = 0;
    for (const auto& [text, field] : rows) {
      *field = entry(server);
      g->addWidget(buddy(label(server, text, 0, INK), *field), r, 0);
      g->addWidget(*field, r++, 1);
    }
    server_key->setEchoMode(QLineEdit::Password);
    server_key->setPlaceholderText("none");
    server_warning = label(server, "", 11, WARN);
    server_warning->setWordWrap(true);
    g->addWidget(server_warning, r++, 0, 1, 2);
    server_test_btn = quiet_button(
        server, "Test", [this] { _test_server(); }, QSize(80, 28));
    server_test_result = label(server, "", 11, MUTED);
    server_test_result->setWordWrap(true);
    server_test_result->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Selectable, so focusable by a click: hidden while empty, when it would be a focusable
    // control without a name.
    server_test_result->hide();
    g->addWidget(server_test_btn, r, 0, Qt::AlignLeft);
    g->addWidget(server_test_result, r++, 1);
    // Runs on each edit of the URL; an empty answer means there is nothing to warn about and hides
    // the line.
    const auto warn = [this] {
      const std::string text = settings_form::server_warning(s(server_url->text()));
      server_warning->setText(q(text));
      server_warning->setVisible(!text.empty());
    };
    connect(server_url, &QLineEdit::textChanged, server_warning, warn);
    // Sets the first state by hand: an empty field filled with an empty URL emits no textChanged,
    // and the label would stay visible without text.
    warn();
    column.add(server, 0, 8);
  }

  column.add(header(body, "Advanced Transcription"), 18, 6, false);
  {
    QGridLayout* g = nullptr;
    QFrame* advanced = card(body, "advanced_card", g);
    language = entry(advanced, 100);
    vad_filter = new Switch(advanced);
    beam_size = entry(advanced, 100);
    temperature = entry(advanced, 100);
    fitted_window = new Switch(advanced);
    finish_while_speaking = new Switch(advanced);
    auto_stop = entry(advanced, 100);
    // These controls exist already, so the table holds the pointers themselves and the order here
    // is the order on screen.
    const std::pair<const char*, QWidget*> rows[] = {
        {"Language (en, fr, …)", language},       {"VAD filter", vad_filter},
        {"Beam size (1-10)", beam_size},          {"Temperature (0-1)", temperature},
        {"Fast short dictations", fitted_window}, {"Finish while speaking", finish_while_speaking},
        {"Stop after silence (s)", auto_stop}};
    int r = 0;
    for (const auto& [text, control] : rows) {
      g->addWidget(buddy(label(advanced, text, 0, INK), control), r, 0);
      g->addWidget(control, r++, 1, Qt::AlignRight | Qt::AlignVCenter);
    }
    column.add(advanced, 0, 6);
    // What the card's two newest rows do, under it as the other hints are.
    column.add(hint(body, settings_form::FINISH_WHILE_SPEAKING_HINT), 0, 4, false);
    column.add(hint(body, settings_form::AUTO_STOP_HINT), 0, 16, false);
  }
  // Known once the app has looked for the voice-activity model (at its start).
  if (const auto problem = speech::known_voice_detector_problem(); problem && !problem->empty()) {
    // Reached only with a known, non-empty problem. It is looked up once, while the body is built,
    // so a window already open does not pick up a later result.
    QLabel* off = label(body, QString::fromStdString(speech::silence_off_text(*problem)), 11, WARN);
    off->setObjectName("silence_off");
    off->setWordWrap(true);
    off->setFixedWidth(HINT_WRAP);
    column.add(off, 0, 16, false);
  }
  column.finish();
  return body;
}

// Puts `settings` into the controls without applying or saving them; the constructor and _reset
// both use it. The dictionary, the server key and the login switch are left as they are. A setting
// added here needs its counterpart in _apply, or the edit is lost.
void SettingsWindow::show_settings(const config::Settings& settings) {
  const settings_form::Form form = settings_form::form_of(settings);
  model_seg->set(q(form.model_size));
  hotkey_enabled->setChecked(form.hotkey_enabled);
  hotkey->setText(q(form.hotkey));
  hotkey_mode->set(q(form.hotkey_mode));
  backend->set(q(form.cleaner_backend));
  ollama_model->setText(q(form.ollama_model));
  ollama_url->setText(q(form.ollama_url));
  openrouter_key->setText(q(form.openrouter_api_key));
  openrouter_model->setText(q(form.openrouter_model));
  voice_profile->setChecked(form.voice_profile_enabled);
  keep_microphone_ready->setChecked(form.keep_microphone_ready);
  live_preview->set(q(form.live_preview));
  language->setText(q(form.language));
  vad_filter->setChecked(form.vad_filter);
  beam_size->setText(q(form.beam_size));
  temperature->setText(q(form.temperature));
  fitted_window->setChecked(form.fitted_window);
  finish_while_speaking->setChecked(form.finish_while_speaking);
  auto_stop->setText(q(form.auto_stop_silence_s));
  transcription_seg->set(q(form.transcription_backend));
  server_url->setText(q(form.transcription_server_url));
  server_model->setText(q(form.transcription_server_model));
  languages->setText(q(form.languages));
  language_hotkey->setText(q(form.language_hotkey));
  paste_last_hotkey->setText(q(form.paste_last_hotkey));
  sound_cues->setChecked(form.sound_cues);
  // The system default first, then every input device; a stored name not present now stays
  // choosable, so Apply keeps it for when it is plugged in again.
  microphone->clear();
  // The empty data stands for the system default: _apply stores the item's data, not its text, so
  // choosing this row saves an empty name.
  microphone->addItem(q(audio::DEFAULT_MICROPHONE_TEXT), QString());
  for (const std::string& name : audio::input_devices()) microphone->addItem(q(name), q(name));
  // With "Headset" stored and only "Built-in" present, a third row reads "Headset (not connected)"
  // but carries "Headset" as its data, so the suffix does not get into the settings.
  if (!form.microphone.empty() && microphone->findData(q(form.microphone)) < 0)
    microphone->addItem(q(form.microphone + " (not connected)"), q(form.microphone));
  // findData gives -1 for a name it cannot find; the maximum turns that into row 0, the system
  // default.
  microphone->setCurrentIndex(std::max(0, microphone->findData(q(form.microphone))));
  // Called outright because setText emits no textChanged when the list of languages is unchanged,
  // while the model size or the language may have changed.
  _refresh_languages_problem();
}

// Checks the model size, the language and the language list together, as they stand in the
// controls and not as saved. When the picker has no selection, the size from the window's settings
// is used in its place.
void SettingsWindow::_refresh_languages_problem() {
  const std::string problem = settings_form::languages_problem(
      s(model_seg->get()).empty() ? config::View(_config).model_size() : s(model_seg->get()),
      s(language->text()), s(languages->text()));
  languages_problem->setText(q(problem));
  languages_problem->setVisible(!problem.empty());
}

// Brings the status text, the button and the description in line with the picked size. It asks
// again whether that model is downloaded, so it must run after a change of size and after a
// download ends.
void SettingsWindow::_refresh_model_status() {
  const std::string size = s(model_seg->get());
  if (size.empty()) {
    // A hand-edited size outside the list: nothing to report or download.
    model_status->setText("");
    download_btn->setEnabled(false);
    model_desc->setText("");
    return;
  }
  // _downloading goes in as well, so picking another size during a download still takes the
  // running one into account.
  const auto status = settings_form::model_status(size, ModelManager::is_downloaded(size), _downloading);
  model_status->setText(q(status.status));
  recolour(model_status, {{"text", status.downloaded ? SUCCESS : MUTED}});
  download_btn->setText(q(status.button));
  download_btn->setEnabled(status.button_enabled);
  // Both branches set the same five colours, so going back and forth between a downloaded and a
  // missing size leaves nothing of the other look. A colour added to one must be added to the
  // other.
  if (status.downloaded) {
    recolour(download_btn, {{"fill", SURFACE},
                            {"hover", SURFACE},
                            {"text", MUTED},
                            {"disabled_text", MUTED},
                            {"edge", SURFACE}});
  } else {
    recolour(download_btn, {{"fill", INK},
                            {"hover", PRIMARY_HOVER},
                            {"text", SURFACE},
                            {"disabled_text", MUTED},
                            {"edge", INK}});
  }
  model_desc->setText(q(status.description));
  // The size picker is made before the languages warning, and its callback leads here; the check
  // covers a call from before that label exists.
  if (languages_problem) _refresh_languages_problem();
}

// Text and colour change together, so an error's colour does not stay on for the next ordinary
// message. UI thread only.
void SettingsWindow::set_progress(const QString& text, const ThemeColor& colour) {
  download_progress->set_status(text);
  recolour(download_progress, {{"text", colour}});
}

// One download at a time: the flag is set here on the UI thread before the work starts and cleared
// in download_done. `size` is fixed at the press of the button, so picking another size meanwhile
// does not change what is being fetched.
void SettingsWindow::_start_download() {
  const std::string size = s(model_seg->get());
  if (_downloading || size.empty()) return;
  _downloading = true;
  download_btn->setEnabled(false);
  download_bar->setValue(0);
  download_bar->show();
  const Poster::Handle post = post_.handle();
  // The bar moves in whole percents: one post per step, not one per received piece.
  auto shown_percent = std::make_shared<std::atomic<int>>(0);
  // The callbacks hold their own copy of the Poster handle and touch `this` only inside a posted
  // job. A job posted after the window has gone is dropped, so the pointer is not used then.
  ModelManager::download_async(
      size, [post, this](const std::string& text) { post([this, text] { set_progress(q(text), MUTED); }); },
      [post, this, size](bool ok, const std::optional<std::string>& error) {
        post([this, size, ok, error = error.value_or("")] { download_done(size, ok, error); });
      },
      [post, this, shown_percent](double fraction) {
        // The fraction is cut down, not rounded: 0.371 and 0.378 both give 37 and post once, 0.385
        // gives 38 and posts again. exchange returns the previous percent while storing the new
        // one, so comparing and updating are a single step.
        const int percent = static_cast<int>(fraction * 100);
        if (shown_percent->exchange(percent) != percent)
          post([this, percent] { download_bar->setValue(percent); });
      });
}

// The flag must be cleared before the refresh, which reads it to decide on the button. The outcome
// names the size that was downloaded, while the refresh describes the size picked now, which may
// be another one.
void SettingsWindow::download_done(const std::string& size, bool ok, const std::string& error) {
  _downloading = false;
  download_bar->hide();
  set_progress(q(settings_form::download_outcome(size, ok, error)), ok ? SUCCESS : ERROR);
  _refresh_model_status();
}

// The file is created first if needed, so that the editor has something to open. On failure the
// message goes to the download's status line and no editor is started.
void SettingsWindow::_open_profile() {
  try {
    profile::ensure_profile_file();
  } catch (const std::exception& e) {
    // Nothing to open; the writer sees why on the window's only status line.
    say("Profile", std::string("Could not create the voice profile: ") + e.what());
    set_progress("Could not create the voice profile: " + q(e.what()), ERROR);
    return;
  }
  desktop::edit_file(paths::VOICE_PROFILE_PATH());
}

// Only the controls go back to the defaults; nothing is applied or saved until Apply, and closing
// the window discards the reset. The login switch is set separately because it is not part of the
// settings. The dictionary and the server key keep their contents.
void SettingsWindow::_reset() {
  show_settings(config::DEFAULT_CONFIG);
  open_at_login->setChecked(false);
  _refresh_model_status();
}

// Reads the controls, hands the new settings to the owner, then saves on a worker; apply_saved
// ends the run. The fields go into the form as typed, numbers included, and settings_form::applied
// makes settings of them.
void SettingsWindow::_apply() {
  if (applied_) return;  // a second click queued before the window went
  applied_ = true;
  settings_form::Form form;
  form.model_size = s(model_seg->get());
  form.hotkey_enabled = hotkey_enabled->isChecked();
  form.hotkey = s(hotkey->text());
  form.hotkey_mode = s(hotkey_mode->get());
  form.cleaner_backend = s(backend->get());
  form.ollama_model = s(ollama_model->text());
  form.ollama_url = s(ollama_url->text());
  form.openrouter_api_key = s(openrouter_key->text());
  form.openrouter_model = s(openrouter_model->text());
  form.voice_profile_enabled = voice_profile->isChecked();
  form.keep_microphone_ready = keep_microphone_ready->isChecked();
  form.live_preview = s(live_preview->get());
  form.language = s(language->text());
  form.vad_filter = vad_filter->isChecked();
  form.beam_size = s(beam_size->text());
  form.temperature = s(temperature->text());
  form.fitted_window = fitted_window->isChecked();
  form.finish_while_speaking = finish_while_speaking->isChecked();
  form.auto_stop_silence_s = s(auto_stop->text());
  form.transcription_backend = s(transcription_seg->get());
  form.transcription_server_url = s(server_url->text());
  form.transcription_server_model = s(server_model->text());
  form.languages = s(languages->text());
  form.language_hotkey = s(language_hotkey->text());
  form.paste_last_hotkey = s(paste_last_hotkey->text());
  // The data and not the visible text: empty for the system default, the bare device name
  // otherwise.
  form.microphone = s(microphone->currentData().toString());
  form.sound_cues = sound_cues->isChecked();
  const config::Settings settings = settings_form::applied(_config, form);
  // The store is asked only for a key unlike the one it showed (it may be absent, or prompt).
  std::optional<std::string> key = std::string(strings::strip(s(server_key->text())));
  // With "abc" shown, " abc " is stripped to the same key and the store is left alone. An emptied
  // field differs from "abc", so an empty key is handed to store_key. If the stored key has not
  // arrived yet and nothing was typed, both are empty and nothing is written.
  if (*key == server_key_shown_) key.reset();
  // The new settings hold at once, whatever the saves say.
  if (on_apply_) on_apply_(settings);
  // Stays disabled until apply_saved, so one set of saves is finished before another can start.
  apply_btn->setEnabled(false);
  // The saves run on a worker (the key store may take seconds); failures were printed where
  // they happened.
  struct Saved {
    Status dict, settings, login;
  };
  // The worker gets copies: the widgets are read here, on the UI thread, while the captures are
  // made. The worker itself must not touch the window, which may be closed before the saves end.
  workers::run_then(
      post_.handle(),
      [dictionary = dictionary::from_lines(s(dict_box->toPlainText())), settings,
       login = open_at_login->isChecked(), item = login_item_, key] {
        // The settings and the key share one status. The key is stored even when the settings
        // could not be saved, but its error is reported only if the settings went well; otherwise
        // the first error stands.
        Status saved = config::save_config(settings);
        if (key) {
          if (const Status stored = speech_server::store_key(*key); !stored && saved) saved = stored;
        }
        // The dictionary is saved whatever happened before. The login item is written only when
        // the switch differs from its present state, so an unchanged choice counts as a success
        // without a write.
        return Saved{dictionary::save_dictionary(dictionary), saved,
                     login == item.enabled() ? Status{} : item.set_enabled(login)};
      },
      [this](Saved saved) { apply_saved(saved.dict, saved.settings, saved.login); });
}

// Tries the server with the values typed in the form, on a copy of the settings: nothing is
// applied or saved by a test. The button is disabled until the answer is back, so tests started
// here do not overlap.
void SettingsWindow::_test_server() {
  server_test_btn->setEnabled(false);
  server_test_result->setText("Testing…");
  server_test_result->show();
  config::Settings settings = _config;
  settings["transcription_server_url"] = s(server_url->text());
  settings["transcription_server_model"] = s(server_model->text());
  settings["language"] = s(language->text());
  speech_server::Request request = speech_server::request_from(settings, std::nullopt, false);
  // The key is not among the settings, so the one in the field is put into the request by hand,
  // stripped as _apply does it.
  request.key = std::string(strings::strip(s(server_key->text())));
  workers::run_then(
      post_.handle(),
      [request] {
        // The audio is 16000 zero samples, pure silence. The test is about getting an answer at
        // all: success does not depend on the text, which may well be empty, and a failure passes
        // the server call's error on to the outcome text.
        const auto answer = speech_server::transcribe(std::vector<float>(16000, 0.0f), request);
        return answer ? settings_form::server_test_outcome(true, answer.value().text,
                                                           answer.value().elapsed.count())
                      : settings_form::server_test_outcome(false, answer.error(), 0);
      },
      [this](std::string outcome) {
        server_test_btn->setEnabled(true);
        server_test_result->setText(q(outcome));
      });
}

// Closes only when all three saves succeeded. With one or more failures the window stays open,
// with the controls as they are, and lists what went wrong. When the window is already gone this
// does not run.
void SettingsWindow::apply_saved(const Status& dict_saved, const Status& saved, const Status& login_saved) {
  apply_btn->setEnabled(true);
  if (dict_saved && saved && login_saved) {
    close();
    return;
  }
  // Closing would hide that they are lost at the next start: say so and let Apply try again.
  QStringList problems;
  // Each failure adds its own text, joined by " · ": a failed settings save and a failed
  // dictionary save give "<settings error> · Dictionary: <dictionary error>", followed by the
  // closing remark.
  if (!saved) problems << q(saved.error());
  if (!dict_saved) problems << "Dictionary: " + q(dict_saved.error());
  if (!login_saved) problems << q(login_saved.error());
  save_problem->setText(problems.join(" · ") + " — your changes hold until Quillory quits.");
  save_problem->show();
  // Lets _apply through again. A retry runs the whole way once more, including the owner's
  // callback and the saves that had succeeded.
  applied_ = false;
}

}  // namespace quillory::ui
