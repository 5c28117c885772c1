#include "core/history/history.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>
#include <utility>

#include "core/frame/paths.h"
#include "core/text/unicode_text.h"

namespace fs = std::filesystem;

namespace quillory::history {

namespace detail {

namespace {
std::atomic<Journal> the_journal{Journal::WalKept};
}  // namespace

void set_journal(Journal journal) { the_journal = journal; }
Journal journal() { return the_journal; }

}  // namespace detail

namespace {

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

[[noreturn]] void fail(sqlite3* db) { throw HistoryError(sqlite3_extended_errcode(db), sqlite3_errmsg(db)); }

class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) fail(db);
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int i, std::int64_t v) { return check(sqlite3_bind_int64(stmt_, i, v)); }
  Statement& bind(int i, double v) { return check(sqlite3_bind_double(stmt_, i, v)); }
  Statement& bind(int i, std::string_view v) {
    return check(sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }

  // True while a row is available.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc != SQLITE_DONE) fail(db_);
    return false;
  }
  void run() {
    while (step()) {
    }
  }
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  Statement& check(int rc) {
    if (rc != SQLITE_OK) fail(db_);
    return *this;
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(db);
}

const char* journal_pragma(detail::Journal journal) {
  switch (journal) {
    case detail::Journal::Delete:
      return "PRAGMA journal_mode=DELETE";
    case detail::Journal::Truncate:
      return "PRAGMA journal_mode=TRUNCATE";
    case detail::Journal::Persist:
      return "PRAGMA journal_mode=PERSIST";
    case detail::Journal::Wal:
    case detail::Journal::WalKept:
      break;
  }
  return "PRAGMA journal_mode=WAL";
}

}  // namespace

namespace detail {

// One connection for one operation, closed when the operation returns.
class Connection {
 public:
  Connection(sqlite3* db, bool kept_log) : db_(db), kept_log_(kept_log) {}
  Connection(Connection&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), kept_log_(other.kept_log_) {}
  Connection& operator=(Connection&&) = delete;
  ~Connection() { sqlite3_close_v2(db_); }

  sqlite3* get() const { return db_; }

  // With the log kept across connections, SQLite never restarts it on its own (each new
  // connection rebuilds the log's index from scratch and reads it whole), so the updates
  // that follow a recording (`save_raw` and `prune`, on the worker thread) copy it into the
  // database and empty it once it passes FOLD_LOG_BYTES. The recording's insert on the UI
  // thread thus only appends to a short log, also when a pipeline fails before its prune.
  // Best effort: the commit is already durable, and a busy checkpoint is done next time.
  void fold_log() {
    if (!kept_log_) return;
    std::error_code unknown;
    const auto size = fs::file_size(fs::path(paths::HISTORY_DB()) += "-wal", unknown);
    if (!unknown && size > FOLD_LOG_BYTES)
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  }

 private:
  sqlite3* db_;
  bool kept_log_;
};

// Makes the directory tree, opens HISTORY_DB (creating it), sets the journal and the busy
// time-out, and creates the table when it is missing.
Connection connect() {
  paths::ensure_dirs();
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
  sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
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

}  // namespace detail

namespace {

// The operation's single transaction: rolled back unless committed.
class Transaction {
 public:
  enum Kind { Read, Write };
  Transaction(sqlite3* db, Kind kind) : db_(db) {
    // A writer takes its lock up front, so a busy database makes it wait here (up to the
    // busy time-out) instead of failing when a read lock would have to be upgraded.
    exec(db, kind == Write ? "BEGIN IMMEDIATE" : "BEGIN");
  }
  ~Transaction() {
    if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit() {
    exec(db_, "COMMIT");
    done_ = true;
  }

 private:
  sqlite3* db_;
  bool done_ = false;
};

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

int full_sync(int fd) {
#ifdef __APPLE__
  if (fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return fsync(fd);
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t w = ::write(fd, data, size);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    size -= static_cast<size_t>(w);
  }
  return true;
}

bool copy_contents(int from, int to) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t r = ::read(from, buffer, sizeof buffer);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) return true;
    if (!write_all(to, buffer, static_cast<size_t>(r))) return false;
  }
}

// Creates the first free "{stamp}.wav" / "{stamp}_{n}.wav"; O_EXCL makes the claim safe
// against another process saving in the same second. Returns -1 with the path empty on failure.
int create_copy_file(const std::string& stamp, fs::path& path) {
  for (int n = 1;; ++n) {
    path = paths::HISTORY_DIR() / (n == 1 ? stamp + ".wav" : stamp + "_" + std::to_string(n) + ".wav");
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) {
      path.clear();
      return -1;
    }
  }
}

// Copies `source` into the history directory with its contents, permission bits and
// timestamps, flushed to disk with its directory entry. Empty when any step fails; a
// half-written copy is removed.
fs::path copy_into_history(const fs::path& source) {
  const int from = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (from < 0) return {};
  struct stat st {};
  fs::path target;
  int to = -1;
  bool ok = fstat(from, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) ok = (to = create_copy_file(local_stamp(), target)) >= 0;
  if (ok) ok = copy_contents(from, to);
  if (ok) ok = fchmod(to, st.st_mode & 07777) == 0;
  if (ok) {
#ifdef __APPLE__
    const timespec times[2] = {st.st_atimespec, st.st_mtimespec};
#else
    const timespec times[2] = {st.st_atim, st.st_mtim};
#endif
    ok = futimens(to, times) == 0;
  }
  if (ok) ok = full_sync(to) == 0;
  if (to >= 0 && ::close(to) != 0) ok = false;
  ::close(from);
  if (!ok) {
    if (!target.empty()) ::unlink(target.c_str());
    return {};
  }
  // The new name must be durable too, not only the bytes behind it.
  if (const int dir = ::open(paths::HISTORY_DIR().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    full_sync(dir);
    ::close(dir);
  }
  return target;
}

std::string column_text(sqlite3_stmt* stmt, int i) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
  return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, i))) : std::string();
}

}  // namespace

std::int64_t save_recording(const fs::path& audio_path, const std::optional<std::string>& destination_app,
                            double duration_s) {
  detail::Connection db = detail::connect();
  Transaction tx(db.get(), Transaction::Write);
  fs::path stored = copy_into_history(audio_path);
  if (stored.empty()) stored = audio_path;
  Statement insert(
      db.get(), "INSERT INTO dictations (ts, audio_path, destination_app, duration_s) VALUES (?, ?, ?, ?)");
  insert.bind(1, now_seconds())
      .bind(2, std::string_view(stored.native()))
      .bind(3, std::string_view(destination_app.value_or("")))
      .bind(4, duration_s)
      .run();
  const std::int64_t id = sqlite3_last_insert_rowid(db.get());
  tx.commit();
  return id;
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
  tx.commit();
  db.fold_log();
}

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
  tx.commit();
}

std::vector<Record> recent(int limit) {
  detail::Connection db = detail::connect();
  Transaction tx(db.get(), Transaction::Read);
  Statement select(db.get(), "SELECT * FROM dictations ORDER BY ts DESC LIMIT ?");
  select.bind(1, static_cast<std::int64_t>(limit));
  std::vector<Record> records;
  sqlite3_stmt* s = select.get();
  while (select.step()) {
    Record record = Record::object();
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      Record& value = record[sqlite3_column_name(s, i)];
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
          value = column_text(s, i);
          break;
      }
    }
    records.push_back(std::move(record));
  }
  tx.commit();
  return records;
}

void prune(int keep) {
  std::vector<std::string> audio;
  {
    detail::Connection db = detail::connect();
    Transaction tx(db.get(), Transaction::Write);
    Statement select(db.get(), "SELECT id, audio_path FROM dictations ORDER BY ts DESC LIMIT -1 OFFSET ?");
    select.bind(1, static_cast<std::int64_t>(keep));
    std::vector<std::int64_t> ids;
    while (select.step()) {
      ids.push_back(sqlite3_column_int64(select.get(), 0));
      if (sqlite3_column_type(select.get(), 1) != SQLITE_NULL) audio.push_back(column_text(select.get(), 1));
    }
    Statement remove(db.get(), "DELETE FROM dictations WHERE id = ?");
    for (const std::int64_t id : ids) {
      remove.bind(1, id).run();
      remove.reset();
    }
    tx.commit();
    db.fold_log();
  }
  // Files go only after their rows are gone for good: a failed commit loses no audio.
  for (const std::string& path : audio) {
    const fs::path file(path);
    std::error_code ignored;
    const fs::file_status status = fs::symlink_status(file, ignored);
    if (file.parent_path() == paths::HISTORY_DIR() && fs::exists(status) && !fs::is_directory(status))
      fs::remove(file, ignored);
  }
}

void purge_all() {
  {
    detail::Connection db = detail::connect();
    Transaction tx(db.get(), Transaction::Write);
    exec(db.get(), "DELETE FROM dictations");
    tx.commit();
  }
  std::error_code error;
  for (fs::directory_iterator it(paths::HISTORY_DIR(), error), end; !error && it != end;
       it.increment(error)) {
    const fs::path& file = it->path();
    std::error_code ignored;
    if (file.extension() == ".wav" && !it->is_directory(ignored)) fs::remove(file, ignored);
  }
}

}  // namespace quillory::history
