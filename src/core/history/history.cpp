/*
 * Keeps each dictation as an SQLite row and its audio as a file that the row names. save_recording
 * inserts the row and returns the id under which save_raw and save_cleaned later fill in the
 * transcripts; both throw RecordGone when the row was deleted in between. Each operation opens its
 * own connection. save_recording makes the file before its row is committed, while purge_all and
 * the last step of prune delete files only after the commit.
 */
#include "core/history/history.h"

#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>

#include "core/frame/paths.h"
#include "core/history/audio_files.h"
#include "core/history/store.h"
#include "core/text/unicode_text.h"

namespace fs = std::filesystem;

namespace quillory::history {

using detail::Statement;
using detail::Transaction;

namespace {

// Where the audio of a new record goes: a copy in the history; on a full disk a second name
// for the same bytes, in the history or beside the recording, which the recorder's next take
// cannot replace (it renames a new file over its own name). Empty when none could be made.
fs::path store_audio(const fs::path& audio_path) {
  const std::string stamp = detail::local_stamp();
  int error = 0;
  fs::path stored = detail::copy_into(audio_path, paths::HISTORY_DIR(), stamp, ".wav", error);
  if (stored.empty()) stored = detail::link_into(audio_path, paths::HISTORY_DIR(), stamp, ".wav", error);
  // error now holds the errno of the failed link, not of the copy. Only a history on another file
  // system leads to a name beside the recording: take.wav gets the second name take-{stamp}.wav.
  if (stored.empty() && error == EXDEV)
    stored = detail::link_into(audio_path, audio_path.parent_path(), audio_path.stem().string() + "-" + stamp,
                               ".wav", error);
  return stored;
}

// SQLite reads LIMIT -1 as no limit and a negative OFFSET as 0: a limit below 1 would list
// or prune everything.
void check_limit(int limit) {
  if (limit < 1)
    throw HistoryError(SQLITE_MISUSE, "a history limit of " + std::to_string(limit) + " is below 1");
}

// An update that changed no row met a record deleted meanwhile.
void check_updated(sqlite3* db, std::int64_t dictation_id) {
  // Call this right after the update: SQLite reports the changes of the connection's latest
  // completed statement. A row that matched counts as changed even when its new values equal the
  // old ones.
  if (sqlite3_changes(db) == 0) throw RecordGone(dictation_id);
}

}  // namespace

RecordGone::RecordGone(std::int64_t dictation_id)
    : HistoryError(SQLITE_NOTFOUND,
                   "dictation " + std::to_string(dictation_id) + " is no longer in the history") {}

std::int64_t save_recording(const fs::path& audio_path, const std::optional<std::string>& destination_app,
                            double duration_s, std::optional<std::chrono::milliseconds> wait) {
  detail::Connection db = detail::connect(wait);
  Transaction tx(db.get(), Transaction::Write);
  // Under the write lock: `remove_orphans` never meets a file of a save still running.
  const fs::path made = store_audio(audio_path);
  try {
    // When no copy or link could be made, the row names the recording itself, so the dictation is
    // still saved.
    const fs::path& stored = made.empty() ? audio_path : made;
    Statement insert(
        db.get(), "INSERT INTO dictations (ts, audio_path, destination_app, duration_s) VALUES (?, ?, ?, ?)");
    // The temporary string from value_or lives until this whole chained statement ends, so the
    // view bound to it is still valid when run executes.
    insert.bind(1, detail::now_seconds())
        .bind(2, std::string_view(stored.native()))
        .bind(3, std::string_view(destination_app.value_or("")))
        .bind(4, duration_s)
        .run();
    const std::int64_t id = sqlite3_last_insert_rowid(db.get());
    tx.commit();
    return id;
  } catch (...) {
    // No row names it: the caller keeps the recording itself (keep_recording).
    if (!made.empty()) ::unlink(made.c_str());
    // At most the name made here was removed. Even if that was a hard link, the recording keeps
    // its bytes under its own name.
    throw;
  }
}

void save_raw(std::int64_t dictation_id, std::string_view raw) {
  detail::Connection db = detail::connect();
  Transaction tx(db.get(), Transaction::Write);
  Statement(db.get(),
            "UPDATE dictations SET raw_transcript = ?, status = 'transcribed', word_count = ? WHERE id = ?")
      .bind(1, raw)
      .bind(2, static_cast<std::int64_t>(text::word_count(raw)))
      .bind(3, dictation_id)
      .run();
  // Checked before the commit, so RecordGone leaves the transaction uncommitted.
  check_updated(db.get(), dictation_id);
  tx.commit();
  db.fold_log();
}

// Replaces the word count that save_raw took from the raw text with that of the cleaned text, so
// the column describes the newest transcript saved.
void save_cleaned(std::int64_t dictation_id, std::string_view cleaned, std::string_view mode,
                  std::string_view intensity, std::string_view status) {
  detail::Connection db = detail::connect();
  Transaction tx(db.get(), Transaction::Write);
  Statement(
      db.get(),
      "UPDATE dictations SET cleaned_transcript = ?, mode = ?, intensity = ?, status = ?, word_count = ? "
      "WHERE id = ?")
      .bind(1, cleaned)
      .bind(2, mode)
      .bind(3, intensity)
      .bind(4, status)
      .bind(5, static_cast<std::int64_t>(text::word_count(cleaned)))
      .bind(6, dictation_id)
      .run();
  check_updated(db.get(), dictation_id);
  tx.commit();
}

std::optional<fs::path> audio_path(std::int64_t dictation_id) {
  detail::Connection db = detail::connect();
  Statement select(db.get(), "SELECT audio_path FROM dictations WHERE id = ? AND audio_path IS NOT NULL");
  select.bind(1, dictation_id);
  // An unknown id and a record without an audio path give the same empty answer.
  if (!select.step()) return std::nullopt;
  return fs::path(select.text(0));
}

std::optional<std::string> last_finished_text() {
  detail::Connection db = detail::connect();
  Transaction tx(db.get(), Transaction::Read);
  // Newer records whose cleaned text is missing or empty are passed over. The id breaks ties: of
  // records 7 and 8 with the same ts, 8 wins.
  Statement select(db.get(),
                   "SELECT cleaned_transcript FROM dictations WHERE cleaned_transcript IS NOT NULL "
                   "AND cleaned_transcript != '' ORDER BY ts DESC, id DESC LIMIT 1");
  if (!select.step()) return std::nullopt;
  return select.text(0);
}

std::vector<Record> recent(int limit) {
  check_limit(limit);
  detail::Connection db = detail::connect();
  Transaction tx(db.get(), Transaction::Read);
  Statement select(db.get(), "SELECT * FROM dictations ORDER BY ts DESC LIMIT ?");
  select.bind(1, static_cast<std::int64_t>(limit));
  std::vector<Record> records;
  sqlite3_stmt* s = select.get();
  while (select.step()) {
    Record record = Record::object();
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      // Keys come from the result's column names, so a column added to the table appears in the
      // records with no change here.
      Record& value = record[sqlite3_column_name(s, i)];
      // This is the type of the value stored in this row, which in SQLite may differ from the
      // column's declared type.
      switch (sqlite3_column_type(s, i)) {
        case SQLITE_INTEGER:
          value = static_cast<std::int64_t>(sqlite3_column_int64(s, i));
          break;
        case SQLITE_FLOAT:
          value = sqlite3_column_double(s, i);
          break;
        case SQLITE_NULL:
          value = nullptr;
          break;
        default:
          value = select.text(i);
          break;
      }
    }
    records.push_back(std::move(record));
  }
  tx.commit();
  return records;
}

void prune(int keep) {
  check_limit(keep);
  std::vector<std::string> audio;
  {
    detail::Connection db = detail::connect();
    Transaction tx(db.get(), Transaction::Write);
    // Selects all but the newest rows: with 53 records and a keep of 50, the 3 oldest. SQLite
    // accepts OFFSET only after a LIMIT, hence the -1 for no limit.
    Statement select(db.get(), "SELECT id, audio_path FROM dictations ORDER BY ts DESC LIMIT -1 OFFSET ?");
    select.bind(1, static_cast<std::int64_t>(keep));
    // The ids are gathered first, so the table is not changed while the select is still stepping
    // through it.
    std::vector<std::int64_t> ids;
    while (select.step()) {
      ids.push_back(sqlite3_column_int64(select.get(), 0));
      if (sqlite3_column_type(select.get(), 1) != SQLITE_NULL) audio.push_back(select.text(1));
    }
    Statement remove(db.get(), "DELETE FROM dictations WHERE id = ?");
    for (const std::int64_t id : ids) {
      remove.bind(1, id).run();
      // A statement that has run must be reset before it can take the next id.
      remove.reset();
    }
    detail::remove_orphans(db.get());
    tx.commit();
    db.fold_log();
  }
  // Files go only after their rows are gone for good: a failed commit loses no audio.
  for (const std::string& path : audio) {
    const fs::path file(path);
    std::error_code ignored;
    // Looks at the link itself rather than its target, so a dangling symbolic link still counts as
    // existing and is removed.
    const fs::file_status status = fs::symlink_status(file, ignored);
    // Only files directly in the history directory are deleted. A row that names the recording
    // itself, or a link beside it, loses the row but not that file.
    if (file.parent_path() == paths::HISTORY_DIR() && fs::exists(status) && !fs::is_directory(status)) {
      fs::remove(file, ignored);
      // The suffix follows the whole audio name, .wav included.
      fs::remove(fs::path(path + CUTS_SUFFIX), ignored);
    }
  }
}

std::int64_t count() {
  detail::Connection db = detail::connect();
  Statement select(db.get(), "SELECT COUNT(*) FROM dictations");
  return select.step() ? sqlite3_column_int64(select.get(), 0) : 0;
}

void purge_all() {
  {
    detail::Connection db = detail::connect();
    Transaction tx(db.get(), Transaction::Write);
    detail::exec(db.get(), "DELETE FROM dictations");
    // The rows go first: if the delete or commit throws, the sweep below is never reached and the
    // audio stays.
    tx.commit();
  }
  std::error_code error;
  // With the error code, a missing or unreadable directory ends the loop instead of throwing.
  for (fs::directory_iterator it(paths::HISTORY_DIR(), error), end; !error && it != end;
       it.increment(error)) {
    const fs::path& file = it->path();
    std::error_code ignored;
    // The sweep goes by extension, not by row, so it also takes audio that no record named; files
    // with other extensions stay.
    const bool ours = file.extension() == ".wav" || file.extension() == CUTS_SUFFIX;
    if (ours && !it->is_directory(ignored)) fs::remove(file, ignored);
  }
}

}  // namespace quillory::history
