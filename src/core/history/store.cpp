#include "core/history/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "core/frame/paths.h"

namespace fs = std::filesystem;

namespace quillory::history::detail {

namespace {

std::atomic<Journal> the_journal{Journal::WalKept};
std::atomic<int> the_busy_timeout_ms{BUSY_TIMEOUT_MS};

// A few dictations' worth of log: emptying it more often costs the worker a checkpoint per
// update and the UI thread a fresh log header to flush.
constexpr std::uintmax_t FOLD_LOG_BYTES = 256 * 1024;

constexpr const char* CREATE_TABLE =
    "CREATE TABLE IF NOT EXISTS dictations ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "ts REAL NOT NULL, "
    "audio_path TEXT, "
    "raw_transcript TEXT DEFAULT '', "
    "cleaned_transcript TEXT DEFAULT '', "
    "mode TEXT DEFAULT '', "
    "intensity TEXT DEFAULT '', "
    "destination_app TEXT DEFAULT '', "
    "duration_s REAL DEFAULT 0, "
    "word_count INTEGER DEFAULT 0, "
    "status TEXT DEFAULT 'recorded')";

const char* journal_pragma(Journal journal) {
  switch (journal) {
    case Journal::Delete:
      return "PRAGMA journal_mode=DELETE";
    case Journal::Truncate:
      return "PRAGMA journal_mode=TRUNCATE";
    case Journal::Persist:
      return "PRAGMA journal_mode=PERSIST";
    case Journal::Wal:
    case Journal::WalKept:
      break;
  }
  return "PRAGMA journal_mode=WAL";
}

}  // namespace

void set_journal(Journal journal) { the_journal = journal; }
Journal journal() { return the_journal; }

void set_busy_timeout(std::chrono::milliseconds timeout) { the_busy_timeout_ms = int(timeout.count()); }
std::chrono::milliseconds busy_timeout() { return std::chrono::milliseconds(the_busy_timeout_ms.load()); }

void fail(sqlite3* db) { throw HistoryError(sqlite3_extended_errcode(db), sqlite3_errmsg(db)); }

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db);
}

Statement::Statement(sqlite3* db, const char* sql) : db_(db) {
  if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail(db);
}

bool Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) fail(db_);
  return false;
}

std::string Statement::text(int i) const {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
  return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt_, i))) : std::string();
}

// With the log kept across connections, SQLite never restarts it on its own (each new
// connection rebuilds the log's index from scratch and reads it whole), so the updates
// that follow a recording (`save_raw` and `prune`, on the worker thread) copy it into the
// database and empty it once it passes FOLD_LOG_BYTES. The recording's insert on the UI
// thread thus only appends to a short log, also when a pipeline fails before its prune.
// Best effort: the commit is already durable, and a busy checkpoint is done next time.
void Connection::fold_log() {
  if (!kept_log_) return;
  std::error_code unknown;
  const auto size = fs::file_size(fs::path(paths::HISTORY_DB()) += "-wal", unknown);
  if (!unknown && size > FOLD_LOG_BYTES)
    sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

Connection connect(std::optional<std::chrono::milliseconds> wait) {
  paths::ensure_dirs();
  // Made while the history works, so that keeping a recording later needs no new directory
  // on a disk that may be full by then.
  (void)::mkdir(paths::RECOVERED_DIR().c_str(), 0700);
  // Made private before SQLite opens it: its -wal and -shm take the database's mode.
  if (const int fd = ::open(paths::HISTORY_DB().c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600); fd >= 0)
    ::close(fd);
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(paths::HISTORY_DB().c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    if (!db) throw HistoryError(rc, sqlite3_errstr(rc));
    HistoryError error(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
    sqlite3_close_v2(db);
    throw error;
  }
  const Journal mode = journal();
  Connection connection(db, mode == Journal::WalKept);
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, wait ? int(wait->count()) : the_busy_timeout_ms.load());
  if (mode == Journal::WalKept) sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  // Full syncs: a commit that returned survives a power loss in every journal mode.
  exec(db, journal_pragma(mode));
  exec(db, "PRAGMA synchronous=FULL");
#ifdef __APPLE__
  // On macOS a plain fsync stops at the drive cache; a power loss could still undo it.
  exec(db, "PRAGMA fullfsync=ON");
  exec(db, "PRAGMA checkpoint_fullfsync=ON");
#endif
  exec(db, CREATE_TABLE);
  return connection;
}

Transaction::Transaction(sqlite3* db, Kind kind) : db_(db) {
  // A writer takes its lock up front, so a busy database makes it wait here (up to the
  // busy time-out) instead of failing when a read lock would have to be upgraded.
  exec(db, kind == Write ? "BEGIN IMMEDIATE" : "BEGIN");
}

void Transaction::commit() {
  exec(db_, "COMMIT");
  done_ = true;
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string local_stamp() {
  const std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d_%H-%M-%S", &local);
  return buffer;
}

}  // namespace quillory::history::detail
