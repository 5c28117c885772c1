#pragma once
// What the history tests share: a raw connection of their own, a held write lock, and
// stand-ins for the recorder's file.

#include <sqlite3.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/history/history.h"

namespace quillory::history::testing {

// A plain connection of our own, to look at the file and to hold its lock.
class RawDb {
 public:
  RawDb();
  ~RawDb();
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  void exec(const std::string& sql);
  std::vector<std::vector<std::string>> rows(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
};

// A connection holding the write lock, as another thread or process mid-transaction would.
class WriteLock {
 public:
  WriteLock();
  ~WriteLock() { release(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;
  void release();

 private:
  sqlite3* db_ = nullptr;
};

// The "*.wav" names directly in HISTORY_DIR.
std::set<std::string> wavs_in_history();

// A WAV-sized file of varied bytes outside the history (the recorder's file stands in).
std::filesystem::path recording(const std::string& name = "quillory_recording.wav", size_t bytes = 44 + 3200);

// A real 16 kHz mono 16-bit WAV of `seconds`, written the way the recorder does: a new
// file renamed over `path`, so an earlier file's other names keep the earlier bytes.
void write_take(const std::filesystem::path& path, double seconds, short level);

// The single record in `records` (a test failure when there is not exactly one).
Record only(const std::vector<Record>& records);

}  // namespace quillory::history::testing
