/*
 * Backs the history tests with direct SQLite access to the store's database file and with audio
 * files to save. RawDb and WriteLock each open a connection of their own, so they see and block
 * the store as another process would. RawDb and only() report problems as test failures without
 * throwing, so the test goes on after them.
 */
#include "history_fixtures.h"

#include <gtest/gtest.h>

#include "core/capture/audio.h"
#include "core/frame/paths.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace quillory::history::testing {

RawDb::RawDb() {
  if (sqlite3_open(paths::HISTORY_DB().c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
}

RawDb::~RawDb() { sqlite3_close_v2(db_); }

void RawDb::exec(const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK)
    ADD_FAILURE() << sql << ": " << error;
  sqlite3_free(error);
}

std::vector<std::vector<std::string>> RawDb::rows(const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
    ADD_FAILURE() << sqlite3_errmsg(db_);
  // After a failed prepare `s` is still null, so the loop is skipped and no rows come back.
  while (s && sqlite3_step(s) == SQLITE_ROW) {
    auto& row = out.emplace_back();
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
      // SQL NULL comes back as a null pointer and is written as the text NULL.
      row.push_back(t ? t : "NULL");
    }
  }
  sqlite3_finalize(s);
  return out;
}

WriteLock::WriteLock() {
  sqlite3_open(paths::HISTORY_DB().c_str(), &db_);
  // IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write.
  sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_exec(db_, "INSERT INTO dictations (ts, audio_path) VALUES (1, 'uncommitted')", nullptr, nullptr,
               nullptr);
}

void WriteLock::release() {
  if (!db_) return;
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db_);
  // Null makes a second call harmless, as when the destructor follows an explicit release().
  db_ = nullptr;
}

std::set<std::string> wavs_in_history() {
  std::set<std::string> names;
  if (!fs::is_directory(paths::HISTORY_DIR())) return names;
  for (const auto& e : fs::directory_iterator(paths::HISTORY_DIR()))
    if (e.path().extension() == ".wav") names.insert(e.path().filename().string());
  return names;
}

fs::path recording(const std::string& name, size_t bytes) {
  std::string data(bytes, '\0');
  // 131 is odd, so the values repeat only after 256 bytes (7, 138, 13, ...) and a copy with a
  // zeroed stretch does not compare equal.
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>(i * 131 + 7);
  const fs::path path = quillory::testing::test_dir() / "tmp" / name;
  quillory::testing::write_file(path, data);
  return path;
}

void write_take(const fs::path& path, double seconds, short level) {
  fs::create_directories(path.parent_path());
  const auto frames = static_cast<std::size_t>(seconds * audio::SAMPLE_RATE);
  audio::detail::write_wav(path, std::vector<std::int16_t>(frames, level), audio::SAMPLE_RATE);
}

Record only(const std::vector<Record>& records) {
  EXPECT_EQ(records.size(), 1u);
  return records.empty() ? Record() : records.front();
}

}  // namespace quillory::history::testing
