#pragma once
// The dictation history: one SQLite table in HISTORY_DB plus WAV copies in HISTORY_DIR.
// Every operation opens its own connection, runs as one transaction (rolled back when it
// fails) and closes the connection before returning, so any thread may call any operation.
//
// Failures: database failures throw HistoryError carrying SQLite's message, after the
// transaction has been rolled back; a history directory that cannot be created throws
// std::filesystem::filesystem_error. Both are std::runtime_error. A connection waits up to
// BUSY_TIMEOUT_MS for a database locked by another connection before failing.
//
// A recording the history cannot take is kept by `keep_recording` in RECOVERED_DIR and
// brought in by `import_recovered` once the history works again (recovery.cpp).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/frame/result.h"

namespace quillory::history {

inline constexpr int BUSY_TIMEOUT_MS = 5000;
// The wait for a locked database on the UI thread, where a dictation is stored first: past
// it the take is kept in RECOVERED_DIR and imported later.
inline constexpr std::chrono::milliseconds UI_WAIT{200};

// A "*.wav" in HISTORY_DIR that no record names is audio a crashed save left behind once
// its status has not changed for this long (a live save finishes within seconds).
inline constexpr std::chrono::seconds ORPHAN_AGE{5 * 60};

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

// An update named a record that is no longer there (Clear All, or pruned meanwhile).
class RecordGone : public HistoryError {
 public:
  explicit RecordGone(std::int64_t dictation_id);
};

// Copies the WAV at `audio_path` into HISTORY_DIR as "{stamp}.wav" (or "{stamp}_{n}.wav")
// and inserts a record with status "recorded". When the copy fails (a full disk) the file
// gets a second name instead, in HISTORY_DIR or else beside it ("{name}-{stamp}.wav"), so
// the recorder's next take cannot replace it; only when that fails too does the record name
// `audio_path` itself. The audio and the row are on disk when this returns; when the row
// cannot be stored, no new file is left behind. Returns the new record's id.
// `wait` replaces the busy time-out for a locked database (UI_WAIT on the UI thread).
std::int64_t save_recording(const std::filesystem::path& audio_path,
                            const std::optional<std::string>& destination_app, double duration_s,
                            std::optional<std::chrono::milliseconds> wait = std::nullopt);

// Stores the raw transcript and its word count; status "transcribed". Throws RecordGone,
// storing nothing, when the record no longer exists (so does save_cleaned).
void save_raw(std::int64_t dictation_id, std::string_view raw);

// Stores the final text, its word count, the mode, the intensity and `status` as given.
void save_cleaned(std::int64_t dictation_id, std::string_view cleaned, std::string_view mode,
                  std::string_view intensity, std::string_view status);

// Where the record's audio is, or none (no such record, or no audio).
std::optional<std::filesystem::path> audio_path(std::int64_t dictation_id);

// A file kept beside a record's audio, "{audio}.cuts" (the cut points of a take made in
// pieces): it goes with the audio.
inline constexpr const char* CUTS_SUFFIX = ".cuts";

// At most `limit` records, newest first by `ts`. A `limit` below 1 throws HistoryError.
std::vector<Record> recent(int limit = 25);

// The final text of the newest dictation that has one (a finished dictation), or none.
std::optional<std::string> last_finished_text();

// Deletes every record after the newest `keep`, and their audio copies inside HISTORY_DIR.
// A `keep` below 1 throws HistoryError and deletes nothing.
// Audio elsewhere is never touched; a file that cannot be deleted is left. Also deletes the
// audio crashed saves left in HISTORY_DIR (see ORPHAN_AGE).
void prune(int keep = 25);

// How many records the store holds.
std::int64_t count();

// Deletes every record, then every "*.wav" directly inside HISTORY_DIR (also files no
// record names). Audio elsewhere is never touched.
void purge_all();

// For a recording `save_recording` failed to store (a damaged, locked or full database):
// moves the WAV at `audio_path` out of the recorder's way, into RECOVERED_DIR as
// "{stamp}.wav" (a rename on the same file system, so a full disk does not stop it; a
// flushed copy from another one). When that fails it is renamed beside itself
// ("{name}-{stamp}.wav"). Returns where the audio now is; fails with the reason when it
// could not be moved, the file then staying where it was. UI thread or any; never throws.
Result<std::filesystem::path> keep_recording(const std::filesystem::path& audio_path);

// For audio that only exists in memory (the recorder could not write its file): `write`
// makes the file at the path it is given, in RECOVERED_DIR, which is then published there
// as "{stamp}.wav" for `import_recovered`. Returns where it is; fails with the reason, leaving
// nothing behind. Never throws.
Result<std::filesystem::path> keep_new_recording(
    const std::function<void(const std::filesystem::path&)>& write);
// keep_new_recording of a take's 16-bit samples at `sample_rate`, as a WAV.
Result<std::filesystem::path> keep_samples(const std::vector<std::int16_t>& samples, int sample_rate);

// Brings each recording in RECOVERED_DIR into the history, oldest first, as a record with
// status "recorded", the time of the import, no destination and the file's duration, its
// audio moved into HISTORY_DIR; also deletes the audio crashed saves left there (as prune
// does). Returns how many were imported, or the reason none could be (the files stay for
// the next try). Never throws. Any thread; called at start-up and after each dictation.
// Audio kept beside the recorder's file in the temporary directory (a full support disk, now
// or in an older run) comes home too: a record's second name moves into HISTORY_DIR with
// the record following it, a kept recording is imported like those in RECOVERED_DIR.
Result<int> import_recovered();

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

// How long a connection waits for a lock (BUSY_TIMEOUT_MS unless a test shortens it).
void set_busy_timeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds busy_timeout();
// The age after which unnamed audio in HISTORY_DIR is deleted (ORPHAN_AGE unless a test
// changes it).
void set_orphan_age(std::chrono::seconds age);
}  // namespace detail

}  // namespace quillory::history
