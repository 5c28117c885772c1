/*
 * Decides which records, cards and messages the history window shows while reads, Clear All and a
 * retry overlap. A read starts with begin_read, whose generation number returns with each result;
 * first_arrived installs the first page and rest_arrived extends or replaces it. Results of an
 * older generation change only the count of running reads. Retry state is kept by record id, apart
 * from the rows, so it survives a new read.
 */
#include "core/windows/history_list_model.h"

#include <exception>
#include <utility>

namespace quillory::windows {

HistoryListModel::Read HistoryListModel::read(int n) {
  Read read;
  try {
    for (const history::Record& record : history::recent(n))
      read.records.push_back(history::row_fields(record));
  } catch (const std::exception& e) {
    // Rows converted before the failure are dropped, so a result holds either records or an error.
    read.records.clear();
    read.unreadable = "Could not read the history — " + std::string(e.what());
  }
  return read;
}

std::string HistoryListModel::clear() {
  try {
    history::purge_all();
    return "";
  } catch (const std::exception& e) {
    return "Could not clear the history — " + std::string(e.what());
  }
}

// The first page is read and shown before the rest, so a long history shows its newest
// cards at once.
HistoryListModel::ReadPlan HistoryListModel::begin_read() {
  ++reading_;
  // With a limit of 50 the plan is 12 first, then 50; with a limit of 5 both are 5 and no second
  // part follows.
  return {++generation_, std::min(limit_, static_cast<int>(PAGE)), limit_};
}

bool HistoryListModel::more_after(const ReadPlan& plan, const Read& first) {
  // A first part that came back short, say 7 of 12, already holds the whole history.
  return !first.unreadable && plan.all > plan.first &&
         first.records.size() == static_cast<std::size_t>(plan.first);
}

HistoryListModel::Shown HistoryListModel::first_arrived(int generation, Read read, bool last) {
  // Counted down before the generation test, because an outdated read has ended too. When `last`
  // is false, rest_arrived must follow, or reading() stays true.
  if (last) --reading_;
  if (generation != generation_) return Shown::Ignored;
  records_ = std::move(read.records);
  unreadable_ = std::move(read.unreadable);
  shown_ = 0;
  return Shown::Replaced;
}

// The cards already built stay when the whole list still starts with them (nothing was
// dictated or cleared in between).
HistoryListModel::Shown HistoryListModel::rest_arrived(int generation, Read read) {
  --reading_;
  if (generation != generation_) return Shown::Ignored;
  // The size test comes first because std::equal reads as many rows from the new list as the old
  // one has. Rows match by id alone: 9, 8, 7 extends 9, 8, while 10, 9, 8 replaces it.
  const bool same_start =
      !read.unreadable && !unreadable_ && read.records.size() >= records_.size() &&
      std::equal(records_.begin(), records_.end(), read.records.begin(),
                 [](const history::RowFields& a, const history::RowFields& b) { return a.id == b.id; });
  if (!same_start) {
    records_ = std::move(read.records);
    unreadable_ = std::move(read.unreadable);
    shown_ = 0;
    return Shown::Replaced;
  }
  // shown_ stays as it is, so the next page continues below the cards already built.
  records_ = std::move(read.records);
  return Shown::Extended;
}

std::optional<HistoryListModel::Message> HistoryListModel::message() const {
  if (unreadable_) return Message{*unreadable_, true};
  if (records_.empty()) return Message{EMPTY_TEXT, false};
  return std::nullopt;
}

std::string HistoryListModel::header(const history::RowFields& row) const {
  // With no retry running the optional is empty and equals no id, so the row keeps its own status.
  return retrying_ == row.id ? history::row_header(row, retry_stage_) : history::row_header(row);
}

std::optional<std::string> HistoryListModel::retry_error(std::int64_t id) const {
  const auto it = retry_errors_.find(id);
  if (it == retry_errors_.end()) return std::nullopt;
  return it->second;
}

bool HistoryListModel::begin_clear() {
  if (!clear_enabled()) return false;
  clearing_ = true;
  problem_.clear();
  retry_errors_.clear();
  return true;
}

void HistoryListModel::clear_done(const std::string& problem) {
  clearing_ = false;
  problem_ = problem;
}

bool HistoryListModel::set_busy(bool busy) {
  // Only the change from busy to free counts; repeating either state returns false.
  const bool freed = busy_ && !busy;
  busy_ = busy;
  return freed;
}

bool HistoryListModel::begin_retry(std::int64_t id) {
  if (busy_) return false;
  retry_errors_.erase(id);
  retrying_ = id;
  retry_stage_.clear();
  return true;
}

void HistoryListModel::retry_refused() { retrying_.reset(); }

void HistoryListModel::retry_stage(std::int64_t id, const std::string& stage) {
  // A stage for another record, or one arriving after the retry ended, is ignored.
  if (retrying_ == id) retry_stage_ = stage;
}

// Clearing retrying_ enables Clear All again, unless one is running. busy_ is set directly, so the
// caller must start the new read itself.
void HistoryListModel::retry_done(std::int64_t id, const std::optional<std::string>& error, bool busy_now) {
  retrying_.reset();
  retry_stage_.clear();
  if (error) retry_errors_[id] = *error;
  busy_ = busy_now;
}

HistoryListModel::Message HistoryListModel::copy_feedback(const std::optional<std::string>& failure) {
  if (!failure) return {"Copied.", false};
  return {"Copy failed: " + *failure, true};
}

HistoryListModel::Message HistoryListModel::insert_feedback(const std::string& outcome,
                                                            const std::string& reason) {
  if (outcome == "inserted") return {"Inserted.", false};
  if (outcome == "clipboard")
    return {"On the clipboard — " + (reason.empty() ? "paste it yourself" : reason), true};
  return {"Insert failed: " + (reason.empty() ? "the clipboard could not be written" : reason), true};
}

}  // namespace quillory::windows
