#include "ui/create_voice.h"

#include "core/desktop/insert.h"
#include "core/frame/files.h"
#include "core/frame/log.h"
#include "core/frame/paths.h"
#include "core/frame/workers.h"
#include "core/text/unicode_text.h"
#include "core/voice/voice_skill.h"
#include "ui/controls.h"
#include "ui/voice_bars.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

namespace quillory::ui {

using namespace theme;

namespace create_voice {

std::optional<std::string> append_take(const std::string& samples, std::string_view transcript) {
  const std::string take = text::trim_utf8(transcript);
  if (take.empty()) return std::nullopt;
  return samples + (text::is_blank(samples) ? "" : "\n\n") + take;
}

std::string skill_label(std::string_view source) {
  if (source == "template") return "ready — Claude completes the analysis when you paste it";
  return "ready (analyzed by " + std::string(source) + ")";
}

std::pair<std::string, std::string> skill_for(const std::string& samples, const config::Settings& settings,
                                              const BuildSkill& build) {
  try {
    return build(samples, settings);
  } catch (const std::exception& e) {
    // A settings value of the wrong type: the writer still gets the template.
    log("[VoiceSkill] skill request not made: " + std::string(e.what()));
  } catch (...) {
    log("[VoiceSkill] skill request not made: unknown failure");
  }
  return {voice_skill::detail::template_skill(samples, voice_skill::analyze_stats(samples)), "template"};
}

}  // namespace create_voice

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

QWidget* transparent_row(QWidget* parent, QHBoxLayout*& row) {
  auto* frame = new QWidget(parent);
  frame->setAttribute(Qt::WA_TranslucentBackground);
  row = new QHBoxLayout(frame);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  return frame;
}

}  // namespace

CreateVoiceWindow::CreateVoiceWindow(QWidget* parent, transcribe::Transcriber& transcriber, config::Settings config)
    : CreateVoiceWindow(parent, std::move(config),
                        Ports{.transcribe =
                                  [&transcriber](const std::filesystem::path& wav, const config::Settings& settings,
                                                 transcribe::Transcriber::TextDone on_done,
                                                 transcribe::Transcriber::ErrorFn on_error) {
                                    // No glossary prompt: the dictionary does not bias the takes.
                                    transcriber.transcribe_async(wav, settings, std::move(on_done),
                                                                 std::move(on_error));
                                  },
                              .build_skill = {},
                              .make_stream = {}}) {}

CreateVoiceWindow::CreateVoiceWindow(QWidget* parent, config::Settings config, Ports ports)
    : QWidget(parent, Qt::Window),
      _config(std::move(config)),
      recorder(audio::SAMPLE_RATE, ports.make_stream),
      ports_(std::move(ports)) {
  if (!ports_.build_skill)
    ports_.build_skill = [](const std::string& samples, const config::Settings& settings) {
      return voice_skill::build_skill(samples, settings);
    };
  secondary_window(this, "create_voice", "Create My Voice", QSize(620, 680));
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
  intro_label = new QLabel(create_voice::INTRO, intro_cell);
  themed(intro_label, "QLabel { color: {text}; background: transparent; font-size: 12px; }", {{"text", MUTED}});
  intro_label->setWordWrap(true);
  intro_label->setFixedWidth(560);  // the wrap width
  intro_label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  intro_margins->addWidget(intro_label, 0, Qt::AlignLeft);
  intro_margins->addStretch(1);
  grid->addWidget(intro_cell, 0, 0);

  // Row 1: bars, record button, status.
  QHBoxLayout* rec = nullptr;
  QWidget* rec_frame = transparent_row(this, rec);
  rec->setContentsMargins(0, 0, 0, 8);
  voice_bars =
      new VoiceBars(rec_frame, [this] { return static_cast<double>(recorder.current_level()); }, 110, 56, 24, 12, BG);
  record_btn = icon_button(rec_frame, "●", [this] { _toggle_record(); }, 52, 18, SURFACE_HI, RECORD);
  status_label = new StatusLine(rec_frame, "", 12, MUTED);
  // A fixed size: the centred row, and the record button in it, stay put whatever it says
  // (two lines at most).
  status_label->ensurePolished();
  status_label->setFixedSize(620 - 2 * 24 - 110 - 12 - 52 - 12, 2 * status_label->fontMetrics().lineSpacing() + 4);
  rec->addWidget(voice_bars, 0, Qt::AlignVCenter);
  rec->addSpacing(12);
  rec->addWidget(record_btn, 0, Qt::AlignVCenter);
  rec->addSpacing(12);
  rec->addWidget(status_label, 0, Qt::AlignVCenter);
  grid->addWidget(rec_frame, 1, 0, Qt::AlignHCenter);

  // Row 2: the samples box, two parts of the spare height.
  auto* samples_cell = new QWidget(this);
  auto* samples_margins = new QHBoxLayout(samples_cell);
  samples_margins->setContentsMargins(24, 0, 24, 0);
  samples_box = text_box(samples_cell, "samples_box", 13);
  samples_margins->addWidget(samples_box);
  grid->addWidget(samples_cell, 2, 0);
  grid->setRowStretch(2, 2);

  // Row 3: generate and copy.
  QHBoxLayout* gen = nullptr;
  QWidget* gen_frame = transparent_row(this, gen);
  gen->setContentsMargins(0, 10, 0, 10);
  generate_btn = primary_button(gen_frame, "Generate Voice Skill", [this] { _generate(); }, QSize(180, 36));
  copy_btn = quiet_button(gen_frame, "Copy Skill", [this] { _copy(); }, QSize(110, 36));
  copy_btn->setEnabled(false);
  gen->addWidget(generate_btn);
  gen->addSpacing(8);
  gen->addWidget(copy_btn);
  grid->addWidget(gen_frame, 3, 0, Qt::AlignHCenter);

  // Row 4: the output box, three parts of the spare height.
  auto* output_cell = new QWidget(this);
  auto* output_margins = new QHBoxLayout(output_cell);
  output_margins->setContentsMargins(24, 0, 24, 16);
  output_box = text_box(output_cell, "output_box", 12);
  output_box->setPlainText(create_voice::OUTPUT_PLACEHOLDER);
  output_margins->addWidget(output_box);
  grid->addWidget(output_cell, 4, 0);
  grid->setRowStretch(4, 3);
}

void CreateVoiceWindow::set_status(const QString& text, const ThemeColor& colour) {
  status_label->set_status(text);
  recolour(status_label, {{"text", colour}});
  emit statusChanged(text);
}

QString CreateVoiceWindow::status_text() const { return status_label->status(); }

ThemeColor CreateVoiceWindow::status_colour() const { return colour_of(status_label, "text").value_or(MUTED); }

void CreateVoiceWindow::_toggle_record() {
  if (busy_) return;
  if (recorder.recording()) {
    _stop_take();
  } else {
    _start_take();
  }
}

void CreateVoiceWindow::_start_take() {
  if (!recorder.start()) {
    set_status("Microphone unavailable", ERROR);
    return;
  }
  record_btn->setText("■");
  recolour(record_btn, {{"fill", RECORD}, {"text", STOP_GLYPH}});
  set_status("Talking…", RECORD);
  voice_bars->fade_in();
}

void CreateVoiceWindow::_stop_take() {
  // A failed write is printed by the recorder and heard as nothing here.
  const Result<std::optional<std::filesystem::path>> wav = recorder.stop();
  record_btn->setText("●");
  recolour(record_btn, {{"fill", SURFACE_HI}, {"text", RECORD}});
  voice_bars->set_processing(true);
  if (!wav || !*wav) {
    voice_bars->set_processing(false);
    voice_bars->fade_out();
    set_status("Heard nothing", MUTED);
    return;
  }
  busy_ = true;
  set_status("Transcribing…", MUTED);
  const Poster::Handle post = post_.handle();
  ports_.transcribe(
      **wav, _config, [post, this](const std::string& transcript) { post([this, transcript] { take_done(transcript); }); },
      [post, this](const std::string& error) { post([this, error] { take_failed(error); }); });
}

void CreateVoiceWindow::end_take_processing() {
  busy_ = false;
  voice_bars->set_processing(false);
  voice_bars->fade_out();
}

void CreateVoiceWindow::take_done(const std::string& transcript) {
  end_take_processing();
  const std::optional<std::string> samples =
      create_voice::append_take(samples_box->toPlainText().toStdString(), transcript);
  if (!samples) {
    set_status("Heard nothing", MUTED);
    return;
  }
  samples_box->setPlainText(q(*samples));
  samples_box->moveCursor(QTextCursor::End);
  set_status("Take added — record another or generate", SUCCESS);
}

void CreateVoiceWindow::take_failed(const std::string& error) {
  end_take_processing();
  set_status("Transcription failed: " + q(error), ERROR);
}

void CreateVoiceWindow::_generate() {
  std::string samples = text::trim_utf8(samples_box->toPlainText().toStdString());
  // The word test comes first, so the warning shows even while busy.
  if (text::word_count(samples) < create_voice::MIN_WORDS) {
    set_status("Talk a bit more first — 40+ words minimum", WARN);
    return;
  }
  if (busy_) return;
  busy_ = true;
  generate_btn->setEnabled(false);
  generate_btn->setText("Analyzing…");
  set_status("Running ZaZED × VeRO analysis…", MUTED);
  workers::start([samples = std::move(samples), settings = _config, build = ports_.build_skill,
                  post = post_.handle(), this] {
    auto skill = create_voice::skill_for(samples, settings, build);
    try {
      paths::ensure_dirs();
      files::write_file_atomically(paths::SUPPORT_DIR() / create_voice::SKILL_FILE_NAME, skill.first, files::PRIVATE);
    } catch (const std::exception& e) {
      // The skill is still shown and can be copied.
      log("[VoiceSkill] " + std::string(create_voice::SKILL_FILE_NAME) + " not saved: " + e.what());
    }
    post([this, skill = std::move(skill)] { skill_done(skill.first, skill.second); });
  });
}

void CreateVoiceWindow::skill_done(const std::string& skill, const std::string& source) {
  busy_ = false;
  generate_btn->setEnabled(true);
  generate_btn->setText("Generate Voice Skill");
  copy_btn->setEnabled(true);
  output_box->setPlainText(q(skill));
  set_status("Skill " + q(create_voice::skill_label(source)), SUCCESS);
}

void CreateVoiceWindow::_copy() {
  const std::string text = text::trim_utf8(output_box->toPlainText().toStdString());
  if (text.empty()) return;
  // The status says copied whatever the clipboard answers (a failure is in the debug log);
  // the clipboard tool runs on a worker.
  workers::start([text] { (void)insert::set_clipboard(text); });
  set_status("Copied — paste it into Claude", SUCCESS);
}

void CreateVoiceWindow::_on_close() {
  if (recorder.recording()) (void)recorder.stop();  // the take is dropped
  if (closing_) return;
  closing_ = true;
  close();  // deleted once closed
}

void CreateVoiceWindow::closeEvent(QCloseEvent* event) {
  closing_ = true;
  _on_close();
  event->accept();
}

}  // namespace quillory::ui
