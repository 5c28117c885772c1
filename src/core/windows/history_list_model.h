#pragma once
// What the History window shows and allows, without widgets: the records of the latest read
// (reads are numbered, so a slower earlier one never replaces a later one), the cards built a
// page at a time, Clear All and Retry (one dictation at a time; Clear All waits for a retry,
// which would store into a cleared record) and their texts. The window draws it, runs its
// reads and Clear All on workers, and forwards what they bring. UI thread only, apart from
// the two static functions the workers run.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/history/history_rows.h"

namespace quillory::windows {

class HistoryListModel {
 public:
  // Cards built per step as the list scrolls towards its end; also the first read's size.
  static constexpr std::size_t PAGE = 12;
  // A line for the writer, with whether it tells of a failure.
  struct Message {
    std::string text;
    bool error = false;
    bool operator==(const Message&) const = default;
  };
  inline static const std::string EMPTY_TEXT = "No dictations yet.";

  struct Read {
    std::vector<history::RowFields> records;
    std::optional<std::string> unreadable;  // "Could not read the history — {why}"
  };
  // Worker: the newest `n` records, or why the history could not be read.
  static Read read(int n);
  // Worker: deletes every record and its audio; "" or "Could not clear the history — {why}".
  static std::string clear();

  explicit HistoryListModel(int limit) : limit_(limit) {}

  // ---- Copy and Insert ----
  // The line above the list after a copy: "Copied.", or "Copy failed: {why}" (an error).
  static Message copy_feedback(const std::optional<std::string>& failure);
  // After an insert: "Inserted.", "On the clipboard — {why}", or "Insert failed: {why}".
  static Message insert_feedback(const std::string& outcome, const std::string& reason);

  // ---- Reads ----
  struct ReadPlan {
    int generation;  // hand back with what it brought
    int first;       // records to read first
    int all;         // then all of them, when the first part was full
  };
  ReadPlan begin_read();
  // The first part arrived. Whether a second part (`all`) follows it.
  static bool more_after(const ReadPlan& plan, const Read& first);
  enum class Shown {
    Ignored,   // a later read is under way: its rows are the ones to show
    Replaced,  // the list is new: every card goes and the cards start again from the top
    Extended,  // the list still starts with the cards built: they stay
  };
  // The first part of read `generation` arrived; `last` when no second part follows.
  Shown first_arrived(int generation, Read read, bool last);
  // The second part: all the records.
  Shown rest_arrived(int generation, Read read);
  bool reading() const { return reading_ > 0; }

  // ---- The list and its pages ----
  const std::vector<history::RowFields>& records() const { return records_; }
  // The list's one line instead of cards, with whether it is an error; none when there are records.
  std::optional<Message> message() const;
  // A failed Clear All's text, shown above the list until the next Clear All.
  const std::string& problem() const { return problem_; }
  // Cards built so far, from the top; the next page ends before `next_page_end()`.
  std::size_t shown() const { return shown_; }
  bool more_to_show() const { return shown_ < records_.size(); }
  std::size_t next_page_end() const { return std::min(records_.size(), shown_ + PAGE); }
  void card_built() { ++shown_; }

  // ---- A card's texts ----
  // The header line, with a running retry's stage in place of the status.
  std::string header(const history::RowFields& row) const;
  // Why the last retry of this record failed, until the next one or Clear All.
  std::optional<std::string> retry_error(std::int64_t id) const;

  // ---- Clear All and Retry ----
  bool clear_enabled() const { return !clearing_ && !retrying_; }
  bool clearing() const { return clearing_; }
  // False, and nothing changes, while not enabled.
  bool begin_clear();
  void clear_done(const std::string& problem);

  // Retry buttons are enabled while the dictation controller is free.
  bool retry_enabled() const { return !busy_; }
  // The controller's busy state changed: true when the list is to be read again (it became
  // free, so a record shown as unfinished may have finished).
  bool set_busy(bool busy);
  // False, and nothing changes, while busy.
  bool begin_retry(std::int64_t id);
  // The controller refused it (busy after all; set_busy follows).
  void retry_refused();
  void retry_stage(std::int64_t id, const std::string& stage);
  // The retry ended; the list is to be read again.
  void retry_done(std::int64_t id, const std::optional<std::string>& error, bool busy_now);
  std::optional<std::int64_t> retrying() const { return retrying_; }

 private:
  int limit_;
  int reading_ = 0;     // reads under way
  int generation_ = 0;  // counts reads
  std::vector<history::RowFields> records_;
  std::optional<std::string> unreadable_;
  std::size_t shown_ = 0;
  bool clearing_ = false;
  std::string problem_;
  bool busy_ = false;
  std::optional<std::int64_t> retrying_;
  std::string retry_stage_;
  std::map<std::int64_t, std::string> retry_errors_;
};

}  // namespace quillory::windows
