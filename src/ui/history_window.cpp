#include "ui/history_window.h"

#include <QElapsedTimer>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <memory>

#include "core/frame/workers.h"
#include "core/history/history.h"
#include "core/history/recording_import.h"
#include "core/windows/control_names.h"
#include "ui/controls.h"

namespace quillory::ui {

using namespace theme;

namespace {

// Margins go into the layouts: a style sheet overrides a label's own contents margins.
QLabel* line(QWidget* parent, const QString& text, int font_px, const ThemeColor& colour, bool bold = false) {
  QLabel* l = label(parent, text, font_px, colour, bold);
  l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  l->setWordWrap(true);
  return l;
}

constexpr int WRAP_PX = 520;

}  // namespace

HistoryWindow::HistoryWindow(QWidget* parent, int limit, HistoryPorts ports)
    : QWidget(parent, Qt::Dialog | Qt::WindowMinMaxButtonsHint | Qt::WindowCloseButtonHint),
      model_(limit),
      ports_(std::move(ports)) {
  secondary_window(this, "history_window", "Recent Dictations", QSize(640, 520));
  if (ports_.retry.busy) (void)model_.set_busy(ports_.retry.busy());
  if (ports_.retry.watch) ports_.retry.watch(this, [this](bool busy) { set_busy(busy); });
  build_ui();
}

HistoryWindow::~HistoryWindow() = default;

void HistoryWindow::build_ui() {
  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(0, 0, 0, 0);
  grid->setSpacing(0);
  grid->setColumnStretch(0, 1);
  grid->setRowStretch(1, 1);

  // Row 0: the top bar.
  auto* bar = new QWidget(this);
  bar->setAttribute(Qt::WA_TranslucentBackground);
  auto* bar_grid = new QGridLayout(bar);
  bar_grid->setContentsMargins(18, 16, 18, 8);
  bar_grid->setColumnStretch(0, 1);
  intro_label = label(bar, "Every dictation is saved here before it's inserted.", 12, MUTED);
  intro_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  bar_grid->addWidget(intro_label, 0, 0);
  // Made in the row's order, left to right: Tab follows it.
  if (ports_.retry.transcribe_file) {
    transcribe_btn = quiet_button(
        bar, "Transcribe a recording…", [this] { _choose_recording(); }, QSize(170, 30));
    bar_grid->addWidget(transcribe_btn, 0, 1, Qt::AlignRight);
  }
  clear_btn = quiet_button(
      bar, "Clear All", [this] { _ask_clear_all(); }, QSize(92, 30));
  bar_grid->addWidget(clear_btn, 0, 2, Qt::AlignRight);
  feedback_label = label(bar, "", 12, MUTED);
  feedback_label->setObjectName("feedback");
  feedback_label->setWordWrap(true);
  feedback_label->hide();
  bar_grid->addWidget(feedback_label, 1, 0, 1, 3);
  grid->addWidget(bar, 0, 0);

  // Row 1: the scrolling list.
  auto* list_cell = new QWidget(this);
  auto* list_margins = new QHBoxLayout(list_cell);
  list_margins->setContentsMargins(18, 0, 18, 16);
  list_scroll = new QScrollArea(list_cell);
  list_scroll->setObjectName("history_scroll");
  list_scroll->setFrameShape(QFrame::NoFrame);
  list_scroll->setWidgetResizable(true);
  list_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The list lies on the window's own colour (a translucent list inside a scroll area
  // would leave its unpainted pixels undefined).
  list_scroll->viewport()->setObjectName("history_viewport");
  themed(list_scroll,
         "QScrollArea#history_scroll, QWidget#history_viewport, QWidget#history_list { background: {bg}; }",
         {{"bg", BG}});
  themed_scroll_bars(list_scroll, BG);
  list_margins->addWidget(list_scroll);
  grid->addWidget(list_cell, 1, 0);
  // The keyboard starts in the list, never on the destructive button; there the arrow and
  // page keys scroll it.
  list_scroll->setAccessibleName(windows::names::HISTORY_LIST);
  list_scroll->setFocus();
  closes_on_escape(this);
  // Cards are built as the list nears its end.
  connect(list_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
    QScrollBar* bar = list_scroll->verticalScrollBar();
    if (model_.more_to_show() && value >= bar->maximum() - list_scroll->viewport()->height()) add_page();
  });
  connect(list_scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int maximum) {
    // A page that does not fill the view yet cannot be scrolled: the next one follows.
    if (model_.more_to_show() && maximum == 0) add_page();
  });

  _refresh();
}

void HistoryWindow::_refresh() {
  using Model = windows::HistoryListModel;
  const Model::ReadPlan plan = model_.begin_read();
  QPointer<HistoryWindow> self(this);
  // The worker holds only the plan and a post handle, which drops its job once the window
  // is gone; the job itself runs on the UI thread.
  workers::start([plan, self, post = post_.handle()] {
    auto first = std::make_shared<Model::Read>(Model::read(plan.first));
    const bool more = Model::more_after(plan, *first);
    post([self, plan, first, more] {
      if (self) self->draw(self->model_.first_arrived(plan.generation, std::move(*first), !more));
    });
    if (!more) return;
    auto all = std::make_shared<Model::Read>(Model::read(plan.all));
    post([self, plan, all] {
      if (self) self->draw(self->model_.rest_arrived(plan.generation, std::move(*all)));
    });
  });
}

void HistoryWindow::draw(windows::HistoryListModel::Shown shown) {
  using Shown = windows::HistoryListModel::Shown;
  if (shown == Shown::Replaced) show_records();
  if (shown == Shown::Extended && list_scroll->verticalScrollBar()->maximum() == 0) add_page();
}

void HistoryWindow::show_records() {
  // A new list widget; the old one goes with every card once the event loop runs again,
  // since a refresh may come from one of its own buttons' handlers.
  if (QWidget* old = list_scroll->takeWidget()) old->deleteLater();
  list_ = new QWidget();
  list_->setObjectName("history_list");
  list_rows_ = new QVBoxLayout(list_);
  list_rows_->setContentsMargins(0, 0, 0, 0);
  list_rows_->setSpacing(0);
  message_ = nullptr;
  headers_.clear();
  retry_buttons_.clear();
  building_ = false;

  if (!model_.problem().empty()) {
    auto* problem = line(list_, q(model_.problem()), 12, ERROR);
    list_rows_->addSpacing(8);
    list_rows_->addWidget(problem);
    list_rows_->addSpacing(8);
  }
  if (const auto message = model_.message()) {
    message_ = line(list_, q(message->text), 0, message->error ? ERROR : MUTED);
    list_rows_->addSpacing(24);
    list_rows_->addWidget(message_);
    list_rows_->addSpacing(24);
  }
  list_rows_->addStretch(1);
  list_scroll->setWidget(list_);
  add_page();
}

// The next PAGE cards, above the closing stretch, unless a page is still being built.
void HistoryWindow::add_page() {
  if (building_) return;
  page_end_ = model_.next_page_end();
  build_cards();
}

// Cards for BATCH_MS at a time, the rest on the next turn of the event loop: a styled card
// takes a while, and a whole page at once would hold the UI thread for tens of ms.
void HistoryWindow::build_cards() {
  QElapsedTimer spent;
  spent.start();
  while (model_.shown() < page_end_ && spent.elapsed() < BATCH_MS) {
    const std::size_t at = model_.shown();
    QWidget* card = _row(static_cast<int>(at), model_.records()[at]);
    list_rows_->insertWidget(list_rows_->count() - 1, card);
    // Shown and polished now, within the batch's time, rather than by a queued show later.
    card->show();
    model_.card_built();
  }
  building_ = model_.shown() < page_end_;
  if (!building_) return;
  QTimer::singleShot(0, this, [this, list = QPointer<QWidget>(list_)] {
    if (list && list.data() == list_) build_cards();  // not a list a later read replaced
  });
}

QWidget* HistoryWindow::_row(int index, const history::RowFields& row) {
  auto* card = new QFrame(list_);
  card->setObjectName("history_row");
  card->setProperty("row_index", index);
  themed(card, "QFrame#history_row { background: {bg}; border: none; border-radius: 16px; }",
         {{"bg", SURFACE}});
  auto* outer = new QVBoxLayout();
  outer->setContentsMargins(0, 5, 0, 5);
  auto* lines = new QVBoxLayout(card);
  lines->setContentsMargins(14, 10, 14, 10);
  lines->setSpacing(0);

  auto* header = line(card, q(model_.header(row)), 12, INK, true);
  header->setObjectName("header");
  lines->addWidget(header);
  headers_[row.id] = {header, row};

  auto* preview = line(card, q(history::row_preview(row)), 12, MUTED);
  preview->setObjectName("preview");
  preview->setMaximumWidth(WRAP_PX);
  lines->addWidget(preview);
  lines->addSpacing(6);

  if (const auto error = model_.retry_error(row.id)) {
    auto* failed = line(card, q(*error), 12, ERROR);
    failed->setObjectName("retry_error");
    failed->setMaximumWidth(WRAP_PX);
    lines->addWidget(failed);
    lines->addSpacing(6);
  }

  // Each button holds its own record's text or path, taken now.
  const history::RowButtons offer = history::row_buttons(row, static_cast<bool>(ports_.play_audio));
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(6);
  const auto copy = [this](std::string text) { return [this, text = std::move(text)] { _copy(text); }; };
  if (offer.copy_cleaned)
    buttons->addWidget(primary_button(card, "Copy Cleaned", copy(row.cleaned), QSize(104, 26)));
  if (offer.insert && ports_.insert)
    buttons->addWidget(quiet_button(
        card, "Insert", [this, text = row.cleaned] { _insert(text); }, QSize(70, 26)));
  if (offer.copy_raw) buttons->addWidget(quiet_button(card, "Copy Raw", copy(row.raw), QSize(84, 26)));
  if (offer.audio)
    buttons->addWidget(quiet_button(
        card, "▶ Audio", [this, wav = row.audio] { ports_.play_audio(wav); }, QSize(84, 26)));
  if (offer.retry && ports_.retry.start) {
    auto* retry = quiet_button(
        card, "↻ Retry", [this, row] { _retry(row); }, QSize(84, 26));
    retry->setEnabled(model_.retry_enabled());
    retry_buttons_.push_back(retry);
    buttons->addWidget(retry);
  }
  buttons->addStretch(1);
  lines->addLayout(buttons);
  const QString described = q(windows::names::card_button_description(model_.header(row)));
  for (int i = 0; i < buttons->count(); ++i)
    if (QWidget* button = buttons->itemAt(i)->widget()) button->setAccessibleDescription(described);

  auto* cell = new QWidget(list_);
  cell->setObjectName("history_cell");
  cell->setLayout(outer);
  outer->addWidget(card);
  return cell;
}

void HistoryWindow::_choose_recording() {
  QStringList types;
  for (const char* type : history::RECORDING_TYPES) types << QString("*.%1").arg(type);
  const QString file = QFileDialog::getOpenFileName(this, "Transcribe a recording", QString(),
                                                    QString("Recordings (%1)").arg(types.join(' ')));
  if (!file.isEmpty()) _transcribe_recording(file.toStdString());
}

void HistoryWindow::_transcribe_recording(const std::filesystem::path& file) {
  if (const std::string refused = history::recording_refusal(file); !refused.empty())
    return show_feedback({refused, true});
  show_feedback({"Transcribing " + file.filename().string() + " — it appears here when done.", false});
  ports_.retry.transcribe_file(file);
}

void HistoryWindow::show_feedback(const windows::HistoryListModel::Message& message) {
  feedback_label->setText(q(message.text));
  recolour(feedback_label, {{"text", message.error ? ERROR : SUCCESS}});
  feedback_label->show();
}

void HistoryWindow::_copy(const std::string& text) {
  if (!ports_.set_clipboard) return;
  workers::run_then(
      post_.handle(), [port = ports_.set_clipboard, text] { return port(text); },
      [this](const std::optional<std::string>& failure) {
        show_feedback(windows::HistoryListModel::copy_feedback(failure));
      });
}

void HistoryWindow::_insert(const std::string& text) {
  if (!ports_.insert) return;
  // The text goes where the writer was before Quillory: its windows step aside first.
  if (QWidget* main = parentWidget()) main->showMinimized();
  showMinimized();
  workers::run_then(
      post_.handle(), [port = ports_.insert, text] { return port(text); },
      [this](const std::pair<std::string, std::string>& done) {
        show_feedback(windows::HistoryListModel::insert_feedback(done.first, done.second));
      });
}

std::vector<QWidget*> HistoryWindow::rows() const {
  std::vector<QWidget*> out;
  for (int i = 0; list_rows_ && i < list_rows_->count(); ++i) {
    QWidget* cell = list_rows_->itemAt(i)->widget();
    if (cell && cell->objectName() == "history_cell") out.push_back(cell->findChild<QWidget*>("history_row"));
  }
  return out;
}

QString HistoryWindow::message() const { return message_ ? message_->text() : QString(); }

void HistoryWindow::_ask_clear_all() {
  if (!model_.clear_enabled() || question_) return;
  QPointer<HistoryWindow> self(this);
  workers::start([self, post = post_.handle()] {
    std::int64_t count = 0;
    try {
      count = history::count();
    } catch (const std::exception&) {
      // Unreadable: still asked, without a number; the purge says what went wrong.
    }
    post([self, count] {
      if (!self || self->question_) return;
      self->question_ = ask(self, q(history::clear_all_question(count)), "Delete", [self] {
        if (self) self->_clear_all();
      });
    });
  });
}

void HistoryWindow::_clear_all() {
  if (!model_.begin_clear()) return;
  update_clear_button();
  QPointer<HistoryWindow> self(this);
  workers::start([self, post = post_.handle()] {
    const std::string problem = windows::HistoryListModel::clear();
    post([self, problem] {
      if (!self) return;
      self->model_.clear_done(problem);
      self->update_clear_button();
      self->_refresh();
    });
  });
}

void HistoryWindow::update_clear_button() { clear_btn->setEnabled(model_.clear_enabled()); }

void HistoryWindow::_retry(const history::RowFields& row) {
  if (!ports_.retry.start || !model_.begin_retry(row.id)) return;
  update_clear_button();
  // The window may be closed before the controller reports; its reports are then dropped.
  QPointer<HistoryWindow> self(this);
  dictation::RetryProgress progress{[self, id = row.id](const std::string& stage) {
                                      if (self) self->retry_stage(id, stage);
                                    },
                                    [self, id = row.id](const std::optional<std::string>& error) {
                                      if (self) self->retry_done(id, error);
                                    }};
  if (!ports_.retry.start(row.id, row.audio, row.duration, std::move(progress))) {
    model_.retry_refused();
    update_clear_button();
    set_busy(ports_.retry.busy ? ports_.retry.busy() : true);
  }
}

void HistoryWindow::retry_stage(std::int64_t id, const std::string& stage) {
  model_.retry_stage(id, stage);
  const auto it = headers_.find(id);
  if (it != headers_.end() && it->second.first)
    it->second.first->setText(q(model_.header(it->second.second)));
}

void HistoryWindow::retry_done(std::int64_t id, const std::optional<std::string>& error) {
  model_.retry_done(id, error, ports_.retry.busy ? ports_.retry.busy() : !model_.retry_enabled());
  update_clear_button();
  _refresh();
}

void HistoryWindow::set_busy(bool busy) {
  const bool freed = model_.set_busy(busy);
  for (const QPointer<QPushButton>& button : retry_buttons_)
    if (button) button->setEnabled(model_.retry_enabled());
  if (freed) _refresh();
}

}  // namespace quillory::ui
