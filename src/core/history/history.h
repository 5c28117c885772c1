#pragma once
// The dictation history: one SQLite table in HISTORY_DB plus WAV copies in HISTORY_DIR.
// Every operation opens its own connection, runs as one transaction (rolled back when it
// fails) and closes the connection before returning, so any thread may call any operation.
//
// Failures: database failures throw HistoryError carrying SQLite's message, after the
// transaction has been rolled back; a history directory that cannot be created throws
// std::filesystem::filesystem_error. Both are std::runtime_error. A connection waits up to
// BUSY_TIMEOUT_MS for a database locked by another connection before failing.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::history {

inline constexpr int BUSY_TIMEOUT_MS = 5000;

// One row of `dictations`: every column name mapped to the row's value, as an integer,
// a floating-point number, a text or null, in column order.
using Record = nlohmann::ordered_json;

class HistoryError : public std::runtime_error {
 public:
  HistoryError(int code, const std::string& message) : std::runtime_error(message), code_(code) {}
  // SQLite's extended result code, e.g. SQLITE_BUSY for a locked database.
  int code() const { return code_; }

 private:
  int code_;
};

// Copies the WAV at `audio_path` into HISTORY_DIR as "{stamp}.wav" (or "{stamp}_{n}.wav")
// and inserts a record with status "recorded"; when the copy fails the record names
// `audio_path` itself. The copy and the row are on disk when this returns.
// Returns the new record's id.
std::int64_t save_recording(const std::filesystem::path& audio_path,
                            const std::optional<std::string>& destination_app, double duration_s);

// Stores the raw transcript and its word count; status "transcribed".
void save_raw(std::int64_t dictation_id, std::string_view raw);

// Stores the final text, its word count, the mode, the intensity and `status` as given.
void save_cleaned(std::int64_t dictation_id, std::string_view cleaned, std::string_view mode,
                  std::string_view intensity, std::string_view status);

// At most `limit` records, newest first by `ts`.
std::vector<Record> recent(int limit = 25);

// Deletes every record after the newest `keep`, and their audio copies inside HISTORY_DIR.
// Audio elsewhere is never touched; a file that cannot be deleted is left.
void prune(int keep = 25);

// Deletes every record, then every "*.wav" directly inside HISTORY_DIR (also files no
// record names). Audio elsewhere is never touched.
void purge_all();

namespace detail {
// How the database journals its commits, all with full syncs. The program uses WalKept;
// the others are here for the benchmark that compares them.
enum class Journal {
  Delete,    // rollback journal, deleted after each commit (SQLite's default)
  Truncate,  // rollback journal, truncated
  Persist,   // rollback journal, header zeroed
  Wal,       // write-ahead log, checkpointed when the last connection closes
  WalKept,   // write-ahead log kept across connections, checkpointed by `prune`
};
void set_journal(Journal journal);
Journal journal();
}  // namespace detail

}  // namespace quillory::history
