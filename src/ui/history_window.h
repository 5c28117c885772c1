#pragma once
// The History window: the most recent dictation records, newest first, each as a card with
// its header line, a preview and the buttons that apply (copy the cleaned or the raw text,
// play the audio, retry a transcription that never finished or failed), and "Clear All".
// The store is read and purged on a worker, the rows posted back to the UI thread, and the
// cards are built a page at a time as they scroll into view, so any number of records opens
// at once. The list is read when the window opens, after "Clear All", after a retry and
// whenever the dictation controller becomes free (so a record the window shows as
// unfinished is never retried after it has finished).

#include <QDialog>
#include <QPointer>
#include <QWidget>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/dictation/dictation.h"
#include "core/history/history_rows.h"
#include "core/windows/history_list_model.h"
#include "ui/post.h"
#include "ui/theme.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace quillory::ui {

// Retrying a record through the dictation controller, which processes one dictation at a
// time. UI thread.
struct RetryPort {
  // False when the controller refused (busy); `progress` is then never called.
  std::function<bool(std::int64_t id, const std::filesystem::path& wav, double duration_s,
                     dictation::RetryProgress progress)>
      start;
  std::function<bool()> busy;
  // Calls `changed` with the new state each time busy() changes, while `receiver` lives.
  std::function<void(QObject* receiver, std::function<void(bool busy)> changed)> watch;
  // "Transcribe a recording…": stores the file in the history, then transcribes it as a
  // retry (text in History and on the clipboard); its progress shows on the main window.
  std::function<void(const std::filesystem::path& file)> transcribe_file;
};

// What the window does outside itself. An empty `play_audio` offers no "▶ Audio" (no player
// here); an empty `retry.start` offers no "↻ Retry"; an empty `insert` offers no "Insert".
struct HistoryPorts {
  // Worker: the clipboard write, none or why it failed.
  std::function<std::optional<std::string>(const std::string& text)> set_clipboard;
  // Worker, once the window has stepped aside for the writer's own: `text` at the cursor;
  // the outcome ("inserted", "clipboard", "failed") and why it fell short.
  std::function<std::pair<std::string, std::string>(const std::string& text)> insert;
  std::function<void(const std::filesystem::path& wav)> play_audio;
  RetryPort retry;
};

// The History window's controls: the window alone sets them.
struct HistoryControls {
  QLabel* intro_label = nullptr;
  QPushButton* clear_btn = nullptr;
  QPushButton* transcribe_btn = nullptr;  // "Transcribe a recording…"
  QScrollArea* list_scroll = nullptr;
  // Under the top bar: what the last Copy or Insert did.
  QLabel* feedback_label = nullptr;
};

class HistoryWindow : public QWidget, private HistoryControls {
  Q_OBJECT

 public:
  // A top-level window kept above `parent`, deleted when closed; the list is filled at once.
  HistoryWindow(QWidget* parent, int limit = 25, HistoryPorts ports = {});
  ~HistoryWindow() override;

  // Cards built per step as the list scrolls towards its end.
  static constexpr std::size_t PAGE = windows::HistoryListModel::PAGE;

  // Reads the history store again on a worker; the list follows when the rows arrive.
  void _refresh();
  // "Clear All": counts the records on a worker, then asks before `_clear_all`.
  void _ask_clear_all();
  // Deletes every record and the stored audio on a worker, then refreshes. Off while a
  // retry runs.
  void _clear_all();
  // Clear All's open question, if any.
  QDialog* question() const { return question_; }
  // A read, a Clear All or a page of cards is under way.
  bool loading() const { return model_.reading() || model_.clearing() || building_; }
  // Records read for the list; the cards exist only for those scrolled near.
  std::size_t record_count() const { return model_.records().size(); }
  // The "↻ Retry" button of `row`.
  void _retry(const history::RowFields& row);

  // The row cards, top to bottom.
  std::vector<QWidget*> rows() const;
  // The list's only line when it holds no cards ("No dictations yet." or why it could not
  // be read); "" otherwise.
  QString message() const;

  // The controls, for tests to read and click.
  const HistoryControls& controls() const { return *this; }

 private:
  void build_ui();
  // Draws what the model's list now holds (every card anew, or only more of them).
  void draw(windows::HistoryListModel::Shown shown);
  void show_records();
  void add_page();
  void build_cards();
  void update_clear_button();
  QWidget* _row(int index, const history::RowFields& row);
  void set_busy(bool busy);
  void retry_stage(std::int64_t id, const std::string& stage);
  void retry_done(std::int64_t id, const std::optional<std::string>& error);
  void show_feedback(const windows::HistoryListModel::Message& message);

 public:
  // A card's "Copy Cleaned" or "Copy Raw", and its "Insert": the Quillory windows are
  // minimised so the writer's own window has the cursor, then the text is inserted there.
  void _copy(const std::string& text);
  void _insert(const std::string& text);
  // "Transcribe a recording…": the file dialog, then the file (refused by name when its
  // type is not read here).
  void _choose_recording();
  void _transcribe_recording(const std::filesystem::path& file);

 private:
  windows::HistoryListModel model_;
  HistoryPorts ports_;
  Poster post_{this};
  QPointer<QDialog> question_;
  std::size_t page_end_ = 0;  // the card the page being built ends before
  bool building_ = false;
  static constexpr int BATCH_MS = 4;
  QWidget* list_ = nullptr;
  QVBoxLayout* list_rows_ = nullptr;
  QLabel* message_ = nullptr;
  // Of the cards now shown.
  std::map<std::int64_t, std::pair<QPointer<QLabel>, history::RowFields>> headers_;
  std::vector<QPointer<QPushButton>> retry_buttons_;
};

}  // namespace quillory::ui
