#include "ui/create_voice.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include "core/windows/control_names.h"
#include "ui/controls.h"
#include "ui/voice_bars.h"

namespace quillory::ui {

using namespace theme;

namespace {

std::string s(const QString& text) { return text.toStdString(); }

QWidget* transparent_row(QWidget* parent, QHBoxLayout*& row) {
  auto* frame = new QWidget(parent);
  frame->setAttribute(Qt::WA_TranslucentBackground);
  row = new QHBoxLayout(frame);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  return frame;
}

}  // namespace

CreateVoiceWindow::CreateVoiceWindow(QWidget* parent, transcribe::Transcriber& transcriber,
                                     config::Settings config)
    : CreateVoiceWindow(
          parent, std::move(config),
          Ports{.transcribe =
                    [&transcriber](const std::filesystem::path& wav, const config::Settings& settings,
                                   windows::CreateVoiceModel::TextDone on_done,
                                   windows::CreateVoiceModel::ErrorFn on_error) {
                      // No glossary prompt: the dictionary does not bias the takes.
                      transcriber.transcribe_async(wav, settings, std::move(on_done), std::move(on_error));
                    },
                .build_skill = {},
                .make_stream = {},
                .clipboard = {}}) {}

CreateVoiceWindow::CreateVoiceWindow(QWidget* parent, config::Settings config, Ports ports)
    : QWidget(parent, Qt::Dialog | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint) {
  secondary_window(this, "create_voice", "Create My Voice", QSize(620, 680));
  const Poster::Handle post = post_.handle();
  model_ = std::make_unique<windows::CreateVoiceModel>(
      *this, std::move(config), std::move(ports),
      [post](std::function<void()> work) { post(std::move(work)); });
  build_ui();
}

CreateVoiceWindow::~CreateVoiceWindow() = default;

void CreateVoiceWindow::build_ui() {
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  grid->setColumnStretch(0, 1);

  // Row 0: the intro.
  auto* intro_cell = new QWidget(this);
  auto* intro_margins = new QHBoxLayout(intro_cell);
  intro_margins->setContentsMargins(24, 18, 24, 8);
  intro_label_ = new QLabel(create_voice::INTRO, intro_cell);
  themed(intro_label_, "QLabel { color: {text}; background: transparent; font-size: 12px; }",
         {{"text", MUTED}});
  intro_label_->setObjectName("intro");
  intro_label_->setWordWrap(true);
  intro_label_->setFixedWidth(560);  // the wrap width
  intro_label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  intro_margins->addWidget(intro_label_, 0, Qt::AlignLeft);
  intro_margins->addStretch(1);
  grid->addWidget(intro_cell, 0, 0);

  // Row 1: bars, record button, status.
  QHBoxLayout* rec = nullptr;
  QWidget* rec_frame = transparent_row(this, rec);
  rec->setContentsMargins(0, 0, 0, 8);
  voice_bars_ = new VoiceBars(
      rec_frame, [this] { return model_->level(); }, 110, 56, 24, 12, BG);
  record_btn_ = icon_button(
      rec_frame, "●", [this] { model_->toggle_record(); }, 52, 18, SURFACE_HI, RECORD);
  record_btn_->setObjectName("record");
  name_glyph(record_btn_, windows::names::take(false));
  status_label_ = new StatusLabel(rec_frame, "", 12, MUTED);
  status_label_->setAccessibleDescription(windows::names::STATUS);
  // A fixed size: the centred row, and the record button in it, stay put whatever it says
  // (two lines at most).
  status_label_->ensurePolished();
  status_label_->setFixedSize(620 - 2 * 24 - 110 - 12 - 52 - 12,
                              2 * status_label_->fontMetrics().lineSpacing() + 4);
  rec->addWidget(voice_bars_, 0, Qt::AlignVCenter);
  rec->addSpacing(12);
  rec->addWidget(record_btn_, 0, Qt::AlignVCenter);
  rec->addSpacing(12);
  rec->addWidget(status_label_, 0, Qt::AlignVCenter);
  grid->addWidget(rec_frame, 1, 0, Qt::AlignHCenter);

  // Row 2: the samples box, two parts of the spare height.
  auto* samples_cell = new QWidget(this);
  auto* samples_margins = new QHBoxLayout(samples_cell);
  samples_margins->setContentsMargins(24, 0, 24, 0);
  samples_box_ = text_box(samples_cell, "samples_box", 13);
  samples_box_->setAccessibleName(windows::names::SAMPLES);
  samples_margins->addWidget(samples_box_);
  grid->addWidget(samples_cell, 2, 0);
  grid->setRowStretch(2, 2);

  // Row 3: generate and copy.
  QHBoxLayout* gen = nullptr;
  QWidget* gen_frame = transparent_row(this, gen);
  gen->setContentsMargins(0, 10, 0, 10);
  generate_btn_ = primary_button(
      gen_frame, "Generate Voice Skill", [this] { model_->generate(); }, QSize(180, 36));
  copy_btn_ = quiet_button(
      gen_frame, "Copy Skill", [this] { model_->copy(); }, QSize(110, 36));
  generate_btn_->setObjectName("generate");
  copy_btn_->setObjectName("copy");
  copy_btn_->setEnabled(false);
  generate_btn_->setDefault(true);  // the window's main action, for assistive technology
  gen->addWidget(generate_btn_);
  gen->addSpacing(8);
  gen->addWidget(copy_btn_);
  grid->addWidget(gen_frame, 3, 0, Qt::AlignHCenter);

  // Row 4: the output box, three parts of the spare height.
  auto* output_cell = new QWidget(this);
  auto* output_margins = new QHBoxLayout(output_cell);
  output_margins->setContentsMargins(24, 0, 24, 16);
  output_box_ = text_box(output_cell, "output_box", 12);
  output_box_->setAccessibleName(windows::names::SKILL);
  output_box_->setPlainText(create_voice::OUTPUT_PLACEHOLDER);
  output_margins->addWidget(output_box_);
  grid->addWidget(output_cell, 4, 0);
  grid->setRowStretch(4, 3);
  closes_on_escape(this);
}

void CreateVoiceWindow::set_status(const std::string& text, windows::CreateVoiceModel::Tone tone) {
  status_label_->setAccessibleDescription(q(windows::names::status_description(tone)));
  status_label_->set_status(q(text));
  recolour(status_label_, {{"text", tone_colour(tone)}});
  emit statusChanged(q(text));
}

QString CreateVoiceWindow::status_text() const { return status_label_->status(); }

ThemeColor CreateVoiceWindow::status_colour() const {
  return colour_of(status_label_, "text").value_or(MUTED);
}

void CreateVoiceWindow::set_record_look(bool recording) {
  record_btn_->setText(recording ? "■" : "●");
  name_glyph(record_btn_, windows::names::take(recording));
  if (recording) {
    recolour(record_btn_, {{"fill", RECORD}, {"text", STOP_GLYPH}});
  } else {
    recolour(record_btn_, {{"fill", SURFACE_HI}, {"text", RECORD}});
  }
}

void CreateVoiceWindow::show_bars() { voice_bars_->fade_in(); }

void CreateVoiceWindow::set_bars_processing(bool on) { voice_bars_->set_processing(on); }

void CreateVoiceWindow::hide_bars() { voice_bars_->fade_out(); }

std::string CreateVoiceWindow::samples() const { return s(samples_box_->toPlainText()); }

void CreateVoiceWindow::set_samples(const std::string& text) {
  samples_box_->setPlainText(q(text));
  samples_box_->moveCursor(QTextCursor::End);
}

void CreateVoiceWindow::set_generating(bool on) {
  generate_btn_->setEnabled(!on);
  generate_btn_->setText(on ? "Analyzing…" : "Generate Voice Skill");
}

std::string CreateVoiceWindow::output() const { return s(output_box_->toPlainText()); }

void CreateVoiceWindow::show_skill(const std::string& skill) {
  copy_btn_->setEnabled(true);
  output_box_->setPlainText(q(skill));
}

void CreateVoiceWindow::closeEvent(QCloseEvent* event) {
  model_->close();  // a running take is dropped
  event->accept();
}

}  // namespace quillory::ui
