#pragma once
// Inside the history store: one SQLite connection per operation, its statements and its
// single transaction. Every failure throws HistoryError with SQLite's message.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/history/history.h"

namespace quillory::history::detail {

[[noreturn]] void fail(sqlite3* db);
void exec(sqlite3* db, const char* sql);

class Statement {
 public:
  Statement(sqlite3* db, const char* sql);
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int i, std::int64_t v) { return check(sqlite3_bind_int64(stmt_, i, v)); }
  Statement& bind(int i, double v) { return check(sqlite3_bind_double(stmt_, i, v)); }
  Statement& bind(int i, std::string_view v) {
    return check(sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }

  // True while a row is available.
  bool step();
  void run() {
    while (step()) {
    }
  }
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  sqlite3_stmt* get() const { return stmt_; }
  // Column `i` of the current row as text ("" for null).
  std::string text(int i) const;

 private:
  Statement& check(int rc) {
    if (rc != SQLITE_OK) fail(db_);
    return *this;
  }
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// One connection for one operation, closed when the operation returns.
class Connection {
 public:
  Connection(sqlite3* db, bool kept_log) : db_(db), kept_log_(kept_log) {}
  Connection(Connection&& other) noexcept
      : db_(std::exchange(other.db_, nullptr)), kept_log_(other.kept_log_) {}
  Connection& operator=(Connection&&) = delete;
  ~Connection() { sqlite3_close_v2(db_); }

  sqlite3* get() const { return db_; }
  // Copies a long kept log back into the database (best effort; see history.cpp).
  void fold_log();

 private:
  sqlite3* db_;
  bool kept_log_;
};

// Makes the directory tree, opens HISTORY_DB (creating it), sets the journal and the busy
// time-out, and creates the table when it is missing.
// `wait` replaces the busy time-out.
Connection connect(std::optional<std::chrono::milliseconds> wait = std::nullopt);

// The operation's single transaction: rolled back unless committed.
class Transaction {
 public:
  enum Kind { Read, Write };
  Transaction(sqlite3* db, Kind kind);
  ~Transaction() {
    if (!done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit();

 private:
  sqlite3* db_;
  bool done_ = false;
};

// Seconds since the Unix epoch, with fraction.
double now_seconds();
// The local time as "%Y-%m-%d_%H-%M-%S", the stem of every audio name the store makes.
std::string local_stamp();

// Deletes audio a crashed save left in HISTORY_DIR: "*.wav" files directly inside it that no
// row names, whose status changed at least ORPHAN_AGE ago. Runs inside the caller's write
// transaction, which keeps every live save out (a save copies under its write lock).
void remove_orphans(sqlite3* db);

}  // namespace quillory::history::detail
