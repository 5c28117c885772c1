#include "ui/history_window.h"

#include <QElapsedTimer>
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
#include "ui/controls.h"

namespace quillory::ui {

using namespace theme;

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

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
      limit_(limit),
      ports_(std::move(ports)) {
  secondary_window(this, "history_window", "Recent Dictations", QSize(640, 520));
  if (ports_.retry.busy) busy_ = ports_.retry.busy();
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
  clear_btn = quiet_button(
      bar, "Clear All", [this] { _ask_clear_all(); }, QSize(92, 30));
  bar_grid->addWidget(intro_label, 0, 0);
  bar_grid->addWidget(clear_btn, 0, 1, Qt::AlignRight);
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
  // The keyboard starts in the list, never on the destructive button.
  list_scroll->setFocus();
  // Cards are built as the list nears its end.
  connect(list_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
    QScrollBar* bar = list_scroll->verticalScrollBar();
    if (shown_ < records_.size() && value >= bar->maximum() - list_scroll->viewport()->height()) add_page();
  });
  connect(list_scroll->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this](int, int maximum) {
    // A page that does not fill the view yet cannot be scrolled: the next one follows.
    if (shown_ < records_.size() && maximum == 0) add_page();
  });

  _refresh();
}

void HistoryWindow::_refresh() {
  ++reading_;
  const int generation = ++generation_;
  QPointer<HistoryWindow> self(this);
  // The worker holds only the limit and a post handle, which drops its job once the window
  // is gone; the job itself runs on the UI thread. The first page is read and shown before
  // the rest, so a long history shows its newest cards at once.
  workers::start([limit = limit_, generation, self, post = post_.handle()] {
    const auto read = [](int n) {
      auto records = std::make_shared<std::vector<history::RowFields>>();
      std::optional<std::string> unreadable;
      try {
        for (const history::Record& record : history::recent(n))
          records->push_back(history::row_fields(record));
      } catch (const std::exception& e) {
        records->clear();
        unreadable = "Could not read the history — " + std::string(e.what());
      }
      return std::pair{records, unreadable};
    };
    const int first = std::min(limit, static_cast<int>(PAGE));
    auto [records, unreadable] = read(first);
    const bool more = !unreadable && limit > first && records->size() == static_cast<std::size_t>(first);
    post([self, generation, records, unreadable, more] {
      if (!self) return;
      if (!more) --self->reading_;
      if (generation == self->generation_) self->show_records(std::move(*records), unreadable);
    });
    if (!more) return;
    auto [all, all_unreadable] = read(limit);
    post([self, generation, all, all_unreadable] {
      if (!self) return;
      --self->reading_;
      // A later read is under way: its rows are the ones to show.
      if (generation == self->generation_) self->extend_records(std::move(*all), all_unreadable);
    });
  });
}

// The whole list after its first page: the cards already built stay when the list still
// starts with them (nothing was dictated or cleared in between).
void HistoryWindow::extend_records(std::vector<history::RowFields> records,
                                   std::optional<std::string> unreadable) {
  const bool same_start =
      !unreadable && records.size() >= records_.size() &&
      std::equal(records_.begin(), records_.end(), records.begin(),
                 [](const history::RowFields& a, const history::RowFields& b) { return a.id == b.id; });
  if (!same_start) {
    show_records(std::move(records), unreadable);
    return;
  }
  records_ = std::move(records);
  if (list_scroll->verticalScrollBar()->maximum() == 0) add_page();
}

void HistoryWindow::show_records(std::vector<history::RowFields> records,
                                 std::optional<std::string> unreadable) {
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
  records_ = std::move(records);
  shown_ = 0;
  building_ = false;

  if (!problem_.empty()) {
    auto* problem = line(list_, q(problem_), 12, ERROR);
    list_rows_->addSpacing(8);
    list_rows_->addWidget(problem);
    list_rows_->addSpacing(8);
  }
  if (unreadable || records_.empty()) {
    message_ =
        unreadable ? line(list_, q(*unreadable), 0, ERROR) : line(list_, "No dictations yet.", 0, MUTED);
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
  page_end_ = std::min(records_.size(), shown_ + PAGE);
  build_cards();
}

// Cards for BATCH_MS at a time, the rest on the next turn of the event loop: a styled card
// takes a while, and a whole page at once would hold the UI thread for tens of ms.
void HistoryWindow::build_cards() {
  QElapsedTimer spent;
  spent.start();
  while (shown_ < page_end_ && spent.elapsed() < BATCH_MS) {
    QWidget* card = _row(static_cast<int>(shown_), records_[shown_]);
    list_rows_->insertWidget(list_rows_->count() - 1, card);
    // Shown and polished now, within the batch's time, rather than by a queued show later.
    card->show();
    ++shown_;
  }
  building_ = shown_ < page_end_;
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

  const bool retrying = retrying_ == row.id;
  auto* header = line(card, q(retrying ? history::row_header(row, retry_stage_) : history::row_header(row)),
                      12, INK, true);
  header->setObjectName("header");
  lines->addWidget(header);
  headers_[row.id] = {header, row};

  auto* preview = line(card, q(history::row_preview(row)), 12, MUTED);
  preview->setObjectName("preview");
  preview->setMaximumWidth(WRAP_PX);
  lines->addWidget(preview);
  lines->addSpacing(6);

  if (const auto error = retry_errors_.find(row.id); error != retry_errors_.end()) {
    auto* failed = line(card, q(error->second), 12, ERROR);
    failed->setObjectName("retry_error");
    failed->setMaximumWidth(WRAP_PX);
    lines->addWidget(failed);
    lines->addSpacing(6);
  }

  // Each button holds its own record's text or path, taken now.
  const history::RowButtons offer = history::row_buttons(row, static_cast<bool>(ports_.play_audio));
  auto* buttons = new QHBoxLayout();
  buttons->setSpacing(6);
  const auto copy = [this](std::string text) {
    return [this, text = std::move(text)] {
      if (ports_.set_clipboard) ports_.set_clipboard(text);
    };
  };
  if (offer.copy_cleaned)
    buttons->addWidget(primary_button(card, "Copy Cleaned", copy(row.cleaned), QSize(104, 26)));
  if (offer.copy_raw) buttons->addWidget(quiet_button(card, "Copy Raw", copy(row.raw), QSize(84, 26)));
  if (offer.audio)
    buttons->addWidget(quiet_button(
        card, "▶ Audio", [this, wav = row.audio] { ports_.play_audio(wav); }, QSize(84, 26)));
  if (offer.retry && ports_.retry.start) {
    auto* retry = quiet_button(
        card, "↻ Retry", [this, row] { _retry(row); }, QSize(84, 26));
    retry->setEnabled(!busy_);
    retry_buttons_.push_back(retry);
    buttons->addWidget(retry);
  }
  buttons->addStretch(1);
  lines->addLayout(buttons);

  auto* cell = new QWidget(list_);
  cell->setObjectName("history_cell");
  cell->setLayout(outer);
  outer->addWidget(card);
  return cell;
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
  if (clearing_ || retrying_ || question_) return;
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
  if (clearing_ || retrying_) return;
  clearing_ = true;
  update_clear_button();
  problem_.clear();
  retry_errors_.clear();
  QPointer<HistoryWindow> self(this);
  workers::start([self, post = post_.handle()] {
    std::string problem;
    try {
      history::purge_all();
    } catch (const std::exception& e) {
      problem = "Could not clear the history — " + std::string(e.what());
    }
    post([self, problem] {
      if (!self) return;
      self->clearing_ = false;
      self->problem_ = problem;
      self->update_clear_button();
      self->_refresh();
    });
  });
}

// Clear All waits for a retry (which would store into a cleared record) and for itself.
void HistoryWindow::update_clear_button() { clear_btn->setEnabled(!clearing_ && !retrying_); }

void HistoryWindow::_retry(const history::RowFields& row) {
  if (busy_ || !ports_.retry.start) return;
  retry_errors_.erase(row.id);
  retrying_ = row.id;
  retry_stage_.clear();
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
    retrying_.reset();  // refused: the controller is busy
    update_clear_button();
    set_busy(ports_.retry.busy ? ports_.retry.busy() : true);
  }
}

void HistoryWindow::retry_stage(std::int64_t id, const std::string& stage) {
  retry_stage_ = stage;
  const auto it = headers_.find(id);
  if (it != headers_.end() && it->second.first)
    it->second.first->setText(q(history::row_header(it->second.second, stage)));
}

void HistoryWindow::retry_done(std::int64_t id, const std::optional<std::string>& error) {
  retrying_.reset();
  retry_stage_.clear();
  update_clear_button();
  if (error) retry_errors_[id] = *error;
  if (ports_.retry.busy) busy_ = ports_.retry.busy();
  _refresh();
}

void HistoryWindow::set_busy(bool busy) {
  const bool freed = busy_ && !busy;
  busy_ = busy;
  for (const QPointer<QPushButton>& button : retry_buttons_)
    if (button) button->setEnabled(!busy);
  if (freed) _refresh();
}

}  // namespace quillory::ui
