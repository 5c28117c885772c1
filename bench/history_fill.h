#pragma once
// The benches' history: `records` dictations written straight into the database in one
// transaction, each with a sentence or two of text like a real one.

#include <sqlite3.h>

#include <string>

#include "core/frame/paths.h"
#include "core/history/history.h"

namespace quillory::bench {

inline void fill_history(int records) {
  (void)history::recent(1);  // the table
  sqlite3* db = nullptr;
  sqlite3_open(paths::HISTORY_DB().c_str(), &db);
  sqlite3_exec(
      db,
      ("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(records) +
       ") INSERT INTO dictations (ts, audio_path, raw_transcript, cleaned_transcript, destination_app, "
       "word_count, status) SELECT 1700000000 + i * 60, '', 'so um the meeting moved to thursday at ten "
       "and we still need the slides ' || i, 'The meeting moved to Thursday at ten, and we still need the "
       "slides ' || i || '.', 'Notes', 16, 'inserted' FROM n")
          .c_str(),
      nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

}  // namespace quillory::bench
