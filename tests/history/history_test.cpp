/*
 * Exercises the history store through its own calls against a real database and real files, and
 * looks behind them with a raw connection. A dictation is saved by save_recording(), which copies
 * the audio and adds a row, then completed by save_raw() and save_cleaned(); recent() reads the
 * rows, prune() and purge_all() delete them. Rows and audio files have to stay in step, so the
 * tests also lock the database, block its directory and kill a process in the middle of a save.
 * The tests share one set of paths, so each starts from an emptied history.
 */
#include "core/history/history.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <ctime>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "core/frame/paths.h"
#include "history_fixtures.h"
#include "support/test_support.h"

namespace quillory::history {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillory::testing::read_file;
using quillory::testing::test_dir;
using quillory::testing::write_file;
using namespace history::testing;

class History : public ::testing::Test {
 protected:
  void SetUp() override {
    // The database lies in this directory, so removing it drops the rows together with the audio.
    fs::remove_all(paths::HISTORY_DIR());
    fs::remove_all(test_dir() / "tmp");
  }
  void TearDown() override {
    // Both settings outlast a test; without the reset a shortened time-out or a zero age would
    // reach the next one.
    detail::set_busy_timeout(std::chrono::milliseconds(BUSY_TIMEOUT_MS));
    detail::set_orphan_age(ORPHAN_AGE);
  }
};

TEST_F(History, TableHasTheElevenColumnsInOrder) {
  // Called for its effect: the store creates its table on first use, and RawDb alone would find
  // none.
  recent();
  RawDb raw;
  const std::vector<std::vector<std::string>> expected = {
      // cid, name, type, notnull, default, pk
      {"0", "id", "INTEGER", "0", "NULL", "1"},
      {"1", "ts", "REAL", "1", "NULL", "0"},
      {"2", "audio_path", "TEXT", "0", "NULL", "0"},
      {"3", "raw_transcript", "TEXT", "0", "''", "0"},
      {"4", "cleaned_transcript", "TEXT", "0", "''", "0"},
      {"5", "mode", "TEXT", "0", "''", "0"},
      {"6", "intensity", "TEXT", "0", "''", "0"},
      {"7", "destination_app", "TEXT", "0", "''", "0"},
      {"8", "duration_s", "REAL", "0", "0", "0"},
      {"9", "word_count", "INTEGER", "0", "0", "0"},
      {"10", "status", "TEXT", "0", "'recorded'", "0"},
  };
  EXPECT_EQ(raw.rows("PRAGMA table_info(dictations)"), expected);
  // AUTOINCREMENT: ids are never reused after the newest record is deleted.
  const auto first = save_recording(recording(), std::nullopt, 1.0);
  // Deleting every row is the case that matters, since a plain rowid would then start again from
  // 1.
  purge_all();
  EXPECT_GT(save_recording(recording(), std::nullopt, 1.0), first);
}

TEST_F(History, RecordMovesThroughItsThreeStages) {
  const fs::path wav = recording();
  const auto before = std::chrono::system_clock::now();
  const auto id = save_recording(wav, std::string("TextEdit"), 2.5);
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  const double then = std::chrono::duration<double>(before.time_since_epoch()).count();

  Record r = only(recent());
  EXPECT_EQ(r["id"], id);
  EXPECT_TRUE(r["id"].is_number_integer());
  EXPECT_TRUE(r["ts"].is_number_float());
  // The clock is read before and after the save, so the stored time has to lie between the two.
  EXPECT_GE(r["ts"].get<double>(), then);
  EXPECT_LE(r["ts"].get<double>(), now);
  EXPECT_EQ(fs::path(r["audio_path"].get<std::string>()).parent_path(), paths::HISTORY_DIR());
  EXPECT_EQ(r["destination_app"], "TextEdit");
  EXPECT_EQ(r["duration_s"], 2.5);
  EXPECT_EQ(r["status"], "recorded");
  EXPECT_EQ(r["raw_transcript"], "");
  EXPECT_EQ(r["cleaned_transcript"], "");
  EXPECT_EQ(r["mode"], "");
  EXPECT_EQ(r["intensity"], "");
  EXPECT_EQ(r["word_count"], 0);
  EXPECT_TRUE(r["word_count"].is_number_integer());
  std::vector<std::string> columns;
  for (const auto& [key, value] : r.items()) columns.push_back(key);
  EXPECT_EQ(columns, (std::vector<std::string>{"id", "ts", "audio_path", "raw_transcript",
                                               "cleaned_transcript", "mode", "intensity", "destination_app",
                                               "duration_s", "word_count", "status"}));

  save_raw(id, "hello there world");
  r = only(recent());
  EXPECT_EQ(r["status"], "transcribed");
  EXPECT_EQ(r["raw_transcript"], "hello there world");
  EXPECT_EQ(r["word_count"], 3);

  // The count now follows the cleaned text: five words here against three in the raw one.
  save_cleaned(id, "Hello there, wide open world.", "Note", "Polish", "clipboard");
  r = only(recent());
  EXPECT_EQ(r["status"], "clipboard");
  EXPECT_EQ(r["cleaned_transcript"], "Hello there, wide open world.");
  EXPECT_EQ(r["raw_transcript"], "hello there world");
  EXPECT_EQ(r["mode"], "Note");
  EXPECT_EQ(r["intensity"], "Polish");
  EXPECT_EQ(r["word_count"], 5);

  // The caller's status goes in as given; texts are bound, never spliced into SQL.
  save_cleaned(id, "it's \"quoted\"; DROP TABLE dictations; --", "", "", "anything");
  r = only(recent());
  EXPECT_EQ(r["status"], "anything");
  EXPECT_EQ(r["cleaned_transcript"], "it's \"quoted\"; DROP TABLE dictations; --");
  // Words are split at white space, so the lone -- counts as the sixth.
  EXPECT_EQ(r["word_count"], 6);
}

TEST_F(History, UpdatesOfAnUnknownIdAreReportedAndChangeNothing) {
  const auto id = save_recording(recording(), std::nullopt, 1.0);
  // An UPDATE that matches no row is no error in SQL, so the store has to notice it and throw;
  // otherwise the text of a dictation whose record is gone would be lost unnoticed.
  EXPECT_THROW(save_raw(id + 100, "stray words"), RecordGone);
  EXPECT_THROW(save_cleaned(id + 100, "stray", "Note", "Shape", "inserted"), RecordGone);
  const Record r = only(recent());
  EXPECT_EQ(r["status"], "recorded");
  EXPECT_EQ(r["raw_transcript"], "");
}

TEST_F(History, DestinationIsStoredAsText) {
  const struct {
    const char* name;
    std::optional<std::string> given;
    const char* stored;
  } cases[] = {
      {"none", std::nullopt, ""},
      {"empty", std::string(), ""},
      {"named", std::string("Google Chrome"), "Google Chrome"},
      {"unicode", std::string("Bear — Notes · 2"), "Bear — Notes · 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths::HISTORY_DIR());
    save_recording(recording(), c.given, 1.0);
    EXPECT_EQ(only(recent())["destination_app"], c.stored);
  }
}

TEST_F(History, CopyKeepsContentsPermissionsAndTimestamps) {
  // The 17 extra bytes leave a short last block, which a copy by blocks could lose.
  const fs::path wav = recording("take.wav", 64 * 1024 + 17);
  fs::permissions(wav, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The nanosecond parts are not zero, so a copy that keeps whole seconds only would fail.
  const timespec times[2] = {{1'600'000'000, 123'456'789}, {1'650'000'000, 987'654'321}};  // atime, mtime
  ASSERT_EQ(utimensat(AT_FDCWD, wav.c_str(), times, 0), 0);

  save_recording(wav, std::nullopt, 1.0);
  const fs::path copy = only(recent())["audio_path"].get<std::string>();
  ASSERT_NE(copy, wav);
  struct stat st {};
  ASSERT_EQ(stat(copy.c_str(), &st), 0);  // before reading it moves the access time
  EXPECT_EQ(st.st_mode & 07777, 0640u);
#ifdef __APPLE__
  const timespec atime = st.st_atimespec, mtime = st.st_mtimespec;
#else
  const timespec atime = st.st_atim, mtime = st.st_mtim;
#endif
  EXPECT_EQ(atime.tv_sec, times[0].tv_sec);
  EXPECT_EQ(atime.tv_nsec, times[0].tv_nsec);
  EXPECT_EQ(mtime.tv_sec, times[1].tv_sec);
  EXPECT_EQ(mtime.tv_nsec, times[1].tv_nsec);
  EXPECT_EQ(read_file(copy), read_file(wav));
  EXPECT_TRUE(fs::exists(wav)) << "the temporary recording is left to the recorder";
}

// Local time in the form the store uses for its file names; 19 characters, so the buffer is ample.
std::string stamp_of(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d_%H-%M-%S", &local);
  return buffer;
}

TEST_F(History, SavesInTheSameSecondGetNumberedNames) {
  const fs::path wav = recording();
  // Start just after a second turns, so that the three saves share one stamp; a loaded
  // machine may need another try.
  for (int attempt = 0; attempt < 10; ++attempt) {
    fs::remove_all(paths::HISTORY_DIR());
    // Waits until at most 50 ms of the current second have passed: at 730 ms it sleeps in 5 ms
    // steps until the next second begins.
    while (std::chrono::system_clock::now().time_since_epoch() % std::chrono::seconds(1) >
           std::chrono::milliseconds(50))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const std::time_t start = std::time(nullptr);
    for (int i = 0; i < 3; ++i) save_recording(wav, std::nullopt, 1.0);
    // The second turned during the saves, so their stamps may differ and this try proves nothing.
    if (std::time(nullptr) != start) continue;

    const std::string stamp = stamp_of(start);
    std::vector<std::string> names;
    for (const Record& r : recent()) names.push_back(fs::path(r["audio_path"].get<std::string>()).filename());
    // Newest first: the third save got _3, the second _2 and the first the plain stamp.
    EXPECT_EQ(names, (std::vector<std::string>{stamp + "_3.wav", stamp + "_2.wav", stamp + ".wav"}));
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d)")));
    return;
  }
  FAIL() << "never managed three saves within one second";
}

TEST_F(History, NameTakenByAStrayFileIsSkipped) {
  const fs::path wav = recording();
  for (int attempt = 0; attempt < 5; ++attempt) {
    fs::remove_all(paths::HISTORY_DIR());
    paths::ensure_dirs();
    const std::time_t start = std::time(nullptr);
    const std::string stamp = stamp_of(start);
    // Neither file has a row, so the store must look at the directory and not only at its own
    // records to find a free name; _3 is the first one left.
    write_file(paths::HISTORY_DIR() / (stamp + ".wav"), "stray");
    write_file(paths::HISTORY_DIR() / (stamp + "_2.wav"), "stray");
    save_recording(wav, std::nullopt, 1.0);
    if (std::time(nullptr) != start) continue;
    EXPECT_EQ(fs::path(only(recent())["audio_path"].get<std::string>()).filename(), stamp + "_3.wav");
    EXPECT_EQ(read_file(paths::HISTORY_DIR() / (stamp + ".wav")), "stray");
    return;
  }
  FAIL() << "never saved within the second the stray files were made";
}

TEST_F(History, UncopyableRecordingIsStoredUnderItsOwnPath) {
  const struct {
    const char* name;
    fs::path source;
  } cases[] = {
      {"missing file", test_dir() / "tmp" / "gone.wav"},
      {"a directory", test_dir() / "tmp" / "folder.wav"},
  };
  fs::create_directories(test_dir() / "tmp" / "folder.wav");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths::HISTORY_DIR());
    const auto id = save_recording(c.source, std::string("Mail"), 3.0);
    const Record r = only(recent());
    EXPECT_EQ(r["id"], id);
    // The dictation is kept although its audio could not be copied, and the row holds the path
    // that was handed in.
    EXPECT_EQ(r["audio_path"], c.source.string());
    EXPECT_EQ(r["status"], "recorded");
    EXPECT_TRUE(wavs_in_history().empty()) << "no partial copy is left behind";
  }
}

TEST_F(History, RecentOnAMissingDatabaseCreatesItEmpty) {
  // Takes the models directory away as well; recent() has to bring back the whole tree, not just
  // the database.
  fs::remove_all(paths::SUPPORT_DIR());
  EXPECT_TRUE(recent().empty());
  EXPECT_TRUE(fs::is_regular_file(paths::HISTORY_DB()));
  EXPECT_TRUE(fs::is_directory(paths::MODELS_DIR()));
}

TEST_F(History, RecentIsNewestFirstByTimeUpToTheLimit) {
  const fs::path wav = recording();
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(save_recording(wav, std::nullopt, i));
  // Times out of id order: the order follows `ts`, not the id.
  RawDb raw;
  // Odd ids add their number to 1000 and even ids subtract it: id 3 gives 1003, id 4 gives 996.
  raw.exec("UPDATE dictations SET ts = 1000 - id * (CASE WHEN id % 2 = 0 THEN 1 ELSE -1 END)");
  raw.exec("UPDATE dictations SET audio_path = NULL WHERE id = " + std::to_string(ids[0]));

  std::vector<std::int64_t> order;
  for (const Record& r : recent(3)) order.push_back(r["id"]);
  // ts: id1 1001, id2 998, id3 1003, id4 996, id5 1005
  EXPECT_EQ(order, (std::vector<std::int64_t>{ids[4], ids[2], ids[0]}));
  // The row with the smallest of the three times is id 1, whose path was set to NULL; it comes
  // back as null, not as text.
  EXPECT_TRUE(recent(3)[2]["audio_path"].is_null());
  EXPECT_EQ(recent().size(), 5u);
}

// A hand-edited limit ("-1 means unlimited", 0) must never read as "keep nothing".
TEST_F(History, LimitBelowOneIsRefusedAndDeletesNothing) {
  const fs::path wav = recording();
  for (int i = 0; i < 3; ++i) save_recording(wav, std::nullopt, 1.0);
  const std::set<std::string> files = wavs_in_history();
  for (const int limit : {0, -1}) {
    SCOPED_TRACE(limit);
    EXPECT_THROW(prune(limit), HistoryError);
    EXPECT_THROW(recent(limit), HistoryError);
    // The refusal has to come before anything is deleted, so all three rows and files are still
    // there.
    EXPECT_EQ(recent(100).size(), 3u);
    EXPECT_EQ(wavs_in_history(), files);
  }
}

TEST_F(History, PruneKeepsTheNewestAndDeletesOnlyHistoryAudio) {
  const struct {
    const char* name;
    int records, keep, deleted;
  } cases[] = {
      {"30 keep 25", 30, 25, 5},
      {"20 keep 25", 20, 25, 0},
      {"30 keep 1", 30, 1, 29},
  };
  const fs::path wav = recording();
  const fs::path outside = recording("kept-temporary.wav");
  const fs::path nested = paths::HISTORY_DIR() / "nested" / "old.wav";
  const fs::path folder = paths::HISTORY_DIR() / "folder.wav";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths::HISTORY_DIR());
    std::vector<std::int64_t> ids;
    for (int i = 0; i < c.records; ++i) ids.push_back(save_recording(wav, std::nullopt, 1.0));
    RawDb raw;
    // Shuffled times, so "oldest" can only mean smallest `ts`.
    std::vector<int> times(c.records);
    for (int i = 0; i < c.records; ++i) times[i] = i;
    // A fixed seed gives the same order on each run. From here on times[i] is the age rank of
    // ids[i], 0 being the oldest.
    std::shuffle(times.begin(), times.end(), std::mt19937(7));
    for (int i = 0; i < c.records; ++i)
      raw.exec("UPDATE dictations SET ts = " + std::to_string(1000 + times[i]) +
               " WHERE id = " + std::to_string(ids[i]));
    // The three oldest name audio the store does not own, or no file at all.
    const auto oldest = [&](int rank) {
      // The position of a rank in `times` is also the position of its record in `ids`.
      return ids[std::find(times.begin(), times.end(), rank) - times.begin()];
    };
    write_file(nested, "nested");
    fs::create_directories(folder);
    raw.exec("UPDATE dictations SET audio_path = '" + outside.string() +
             "' WHERE id = " + std::to_string(oldest(0)));
    raw.exec("UPDATE dictations SET audio_path = '" + nested.string() +
             "' WHERE id = " + std::to_string(oldest(1)));
    raw.exec("UPDATE dictations SET audio_path = '" + folder.string() +
             "' WHERE id = " + std::to_string(oldest(2)));

    std::map<std::int64_t, fs::path> audio;
    // Read before pruning, since the rows that name the files are gone afterwards.
    for (const Record& r : recent(100)) audio[r["id"]] = r["audio_path"].get<std::string>();

    prune(c.keep);

    std::set<std::int64_t> left;
    for (const Record& r : recent(100)) left.insert(r["id"].get<std::int64_t>());
    for (int i = 0; i < c.records; ++i) {
      // With 30 records and 25 kept, ranks 0 to 4 go. Ranks 0 to 2 lose only their row, because
      // their paths lead outside, into a subdirectory or to a directory; ranks 3 and 4 lose row
      // and file.
      const bool gone = times[i] < c.deleted;
      EXPECT_EQ(left.count(ids[i]), gone ? 0u : 1u) << "ts rank " << times[i];
      const fs::path& file = audio[ids[i]];
      const bool owned = file.parent_path() == paths::HISTORY_DIR() && file != folder;
      EXPECT_EQ(fs::exists(file), !(gone && owned)) << file;
    }
    EXPECT_TRUE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(nested));
    EXPECT_TRUE(fs::is_directory(folder));
  }
}

TEST_F(History, PurgeAllDeletesRecordsAndEveryWavInTheHistoryOnly) {
  const fs::path wav = recording();
  const auto id = save_recording(wav, std::nullopt, 1.0);
  save_recording(test_dir() / "tmp" / "missing.wav", std::nullopt, 1.0);
  // recent() lists the newest first, so back() is the first save, whose copy is looked up before
  // its row is pointed elsewhere.
  const fs::path copy = recent(10).back()["audio_path"].get<std::string>();
  RawDb raw;
  const fs::path outside = recording("kept-temporary.wav");
  raw.exec("UPDATE dictations SET audio_path = '" + outside.string() + "' WHERE id = " + std::to_string(id));
  const fs::path stray = paths::HISTORY_DIR() / "left-over.wav";
  const fs::path nested = paths::HISTORY_DIR() / "nested" / "old.wav";
  const fs::path note = paths::HISTORY_DIR() / "notes.txt";
  write_file(stray, "stray");
  write_file(nested, "nested");
  write_file(note, "note");

  purge_all();

  EXPECT_TRUE(recent().empty());
  // No row names this copy any more, so purge_all() has to go by the directory and not by the
  // rows.
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_FALSE(fs::exists(stray));
  EXPECT_TRUE(wavs_in_history().empty());
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(fs::exists(wav));
  EXPECT_TRUE(fs::exists(nested));
  EXPECT_TRUE(fs::exists(note));
  EXPECT_TRUE(fs::exists(paths::HISTORY_DB()));
}

TEST_F(History, LogStaysShortOverManyDictations) {
  const fs::path wav = recording();
  // += appends to the file name without a separator, giving the name SQLite uses for its
  // write-ahead log.
  const fs::path log = fs::path(paths::HISTORY_DB()) += "-wal";
  std::uintmax_t largest = 0;
  for (int i = 0; i < 40; ++i) {
    const auto id = save_recording(wav, std::string("Notes"), 1.0);
    save_raw(id, "a few words");
    save_cleaned(id, "A few words.", "Note", "Polish", "inserted");
    prune(25);
    // Measured in each round and kept as a maximum, because the log can shrink again when it is
    // folded back.
    if (fs::exists(log)) largest = std::max(largest, fs::file_size(log));
  }
  EXPECT_LT(largest, 512u * 1024) << "the log is never folded back";
  EXPECT_EQ(recent(100).size(), 25u);
}

TEST_F(History, LockedDatabaseFailsEachWriteAfterTheBusyTimeOut) {
  const fs::path wav = recording();
  const auto id = save_recording(wav, std::string("Notes"), 1.0);
  const std::set<std::string> files = wavs_in_history();
  const std::vector<Record> before = recent();

  // Shortened: the wait is the same code whatever its length.
  const auto timeout = 300ms;
  detail::set_busy_timeout(timeout);
  // Holds the write lock with an uncommitted row, which recent() below must not show.
  WriteLock lock;
  // Readers are not blocked by a writer.
  EXPECT_EQ(recent(), before);

  const std::vector<std::pair<const char*, std::function<void()>>> writes = {
      {"save_recording", [&] { save_recording(wav, std::nullopt, 1.0); }},
      {"save_raw", [&] { save_raw(id, "some words"); }},
      {"save_cleaned", [&] { save_cleaned(id, "Some words.", "Note", "Polish", "inserted"); }},
      {"prune", [] { prune(1); }},
      {"purge_all", [] { purge_all(); }},
  };
  // All at once, each on its own thread and connection, so the test waits one time-out.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<std::string>> results;
  for (const auto& [name, write] : writes) {
    // launch::async forces a thread for each write; deferred calls would run one after another in
    // get(). The init capture is there because C++17 does not let a lambda capture a structured
    // binding by name; it refers into `writes`, which outlives the threads.
    results.push_back(std::async(std::launch::async, [&write = write]() -> std::string {
      try {
        write();
        return "returned normally";
      } catch (const HistoryError& e) {
        // SQLite puts the primary code in the low byte, so an extended code such as 261 (256 + 5)
        // still counts as SQLITE_BUSY, which is 5.
        return (e.code() & 0xFF) == SQLITE_BUSY ? e.what() : "code " + std::to_string(e.code());
      } catch (const std::exception& e) {
        return std::string("other error: ") + e.what();
      }
    }));
  }
  for (size_t i = 0; i < writes.size(); ++i)
    EXPECT_EQ(results[i].get(), "database is locked") << writes[i].first;
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A tenth is allowed for imprecise timing: 0.27 s of the 0.3 s must have passed.
  EXPECT_GE(waited, std::chrono::duration<double>(timeout).count() * 0.9)
      << "failed before the busy time-out";
  lock.release();

  EXPECT_EQ(recent(), before) << "no partial row, no lost row";
  EXPECT_EQ(wavs_in_history(), files) << "no orphan copy, no deleted audio";
}

TEST_F(History, WriteWaitsForALockReleasedWithinTheTimeOut) {
  const fs::path wav = recording();
  // Creates the table that WriteLock inserts into.
  recent();
  WriteLock lock;
  std::thread releaser([&] {
    // Has to stay below the store's normal time-out, which is in force here.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    lock.release();
  });
  EXPECT_NO_THROW(save_recording(wav, std::nullopt, 1.0));
  releaser.join();
  EXPECT_EQ(recent().size(), 1u);
}

TEST_F(History, UnusableHistoryFailsTheSaveAndLeavesTheRecording) {
  const struct {
    const char* name;
    fs::path blocker;  // a file or directory where the store needs the other kind
    const char* message;
  } cases[] = {
      {"history directory is a file", paths::HISTORY_DIR(), ""},
      {"database is a directory", paths::HISTORY_DB(), "unable to open database file"},
  };
  const fs::path wav = recording();
  const std::string bytes = read_file(wav);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths::HISTORY_DIR());
    if (c.blocker == paths::HISTORY_DIR()) {
      write_file(c.blocker, "not a directory");
    } else {
      fs::create_directories(c.blocker);
    }
    try {
      save_recording(wav, std::nullopt, 1.0);
      // Reached only when the save did not throw; ADD_FAILURE records it and the loop goes on.
      ADD_FAILURE() << "saved into an unusable history";
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_file(wav), bytes);
    if (fs::is_directory(paths::HISTORY_DIR())) {
      EXPECT_TRUE(wavs_in_history().empty());
    }
    fs::remove_all(paths::HISTORY_DIR());
  }
}

TEST_F(History, ReadOnlyHistoryDirectory) {
  if (geteuid() == 0)
    GTEST_SKIP() << "root writes through permission bits; see UnusableHistory… for what root can test";
  const fs::path wav = recording();
  // A fresh read-only directory: the database cannot even be created.
  paths::ensure_dirs();
  fs::permissions(paths::HISTORY_DIR(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_THROW(save_recording(wav, std::nullopt, 1.0), HistoryError);
  EXPECT_TRUE(wavs_in_history().empty());

  // An existing history made read-only: the copy cannot be made, so the record keeps the
  // recording's own path (the database files themselves are still writable).
  fs::permissions(paths::HISTORY_DIR(), fs::perms::owner_all);
  recent();
  fs::permissions(paths::HISTORY_DIR(), fs::perms::owner_read | fs::perms::owner_exec);
  // Both outcomes are accepted: SQLite may open the existing database and store the row, or fail
  // because it cannot create its side files in the directory. In the second case there must be no
  // row.
  try {
    save_recording(wav, std::nullopt, 1.0);
    EXPECT_EQ(only(recent())["audio_path"], wav.string());
  } catch (const HistoryError& e) {
    EXPECT_TRUE(recent().empty()) << e.what();
  }
  EXPECT_TRUE(wavs_in_history().empty());
  // Without write permission on the directory the next remove_all() could not empty it.
  fs::permissions(paths::HISTORY_DIR(), fs::perms::owner_all);
}

// Runs `body` in a forked child that is then killed; returns how the child ended.
int in_killed_child(const std::function<void()>& body, int kill_after_ms = -1) {
  // The result is the exit code or the negated signal number: -9 for SIGKILL, 3 for an exception
  // in `body`, 0 for a normal return. With the default of -1 the parent does not kill, and `body`
  // may end itself.
  const pid_t pid = fork();
  if (pid == 0) {
    try {
      body();
    } catch (...) {
      _exit(3);
    }
    // _exit() ends the child here, so it neither goes on with the tests nor runs the exit handlers
    // it inherited.
    _exit(0);
  }
  if (kill_after_ms >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kill_after_ms));
    // The child is not reaped until waitpid(), so the number still belongs to it even if it ended
    // early.
    kill(pid, SIGKILL);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

TEST_F(History, ProcessKilledRightAfterTheSaveKeepsRowAndWholeCopy) {
  // 44 header bytes and 60 s at 16000 samples of 2 bytes, 1,920,044 bytes in all, so that copying
  // takes a while.
  const fs::path wav = recording("quillory_recording.wav", 44 + 60 * 16000 * 2);
  recent();
  const int ended = in_killed_child([&] {
    save_recording(wav, std::string("TextEdit"), 60.0);
    // Killed without a destructor or flush, so a row that shows up had to be committed before
    // save_recording() returned.
    raise(SIGKILL);
  });
  ASSERT_EQ(ended, -SIGKILL);
  const Record r = only(recent());
  EXPECT_EQ(r["status"], "recorded");
  EXPECT_EQ(r["destination_app"], "TextEdit");
  const fs::path copy = r["audio_path"].get<std::string>();
  EXPECT_EQ(copy.parent_path(), paths::HISTORY_DIR());
  // Compared by == inside EXPECT_TRUE so that a mismatch does not print two megabytes.
  EXPECT_TRUE(read_file(copy) == read_file(wav)) << "copy is incomplete";
}

TEST_F(History, ProcessKilledMidSaveLeavesOnlyRowsWithWholeCopies) {
  const fs::path wav = recording("quillory_recording.wav", 44 + 60 * 16000 * 2);
  const std::string bytes = read_file(wav);
  recent();
  // Different delays can hit the save at different points: while copying, before the row or after
  // it.
  for (int kill_after : {20, 45, 70, 95, 120, 150, 190, 240}) {
    const int ended = in_killed_child(
        [&] {
          // The loop has no end of its own, so only the signal or an exception ends the child, and
          // ASSERT_EQ tells the two apart: -9 against 3.
          for (;;) save_recording(wav, std::nullopt, 60.0);
        },
        kill_after);
    ASSERT_EQ(ended, -SIGKILL);
  }
  const std::vector<Record> records = recent(1000);
  EXPECT_FALSE(records.empty());
  std::set<std::string> named;
  for (const Record& r : records) {
    const fs::path copy = r["audio_path"].get<std::string>();
    ASSERT_EQ(copy.parent_path(), paths::HISTORY_DIR());
    // A named file that is incomplete would mean the row was committed before the copy was
    // finished.
    ASSERT_TRUE(read_file(copy) == bytes) << copy << " is named by a row but incomplete";
    named.insert(copy.filename().string());
  }

  // What the killed saves left unnamed goes once it is old enough; every named copy stays.
  prune(1000);
  const std::set<std::string> young = wavs_in_history();
  // includes() needs both ranges sorted, as sets are. Unnamed files may still be there while they
  // are young.
  EXPECT_TRUE(std::includes(young.begin(), young.end(), named.begin(), named.end()));
  // An age of zero makes each unnamed file old enough at once, so exactly the named ones remain.
  detail::set_orphan_age(0s);
  prune(1000);
  EXPECT_EQ(wavs_in_history(), named);
}

// Audio of a save killed before its row was committed, young and old, beside what the store
// must keep: named copies, other files, and a fresh copy carrying an old recording's times.
TEST_F(History, PruneDeletesOnlyOldAudioNoRecordNames) {
  const auto id = save_recording(recording(), std::nullopt, 1.0);
  const fs::path named = only(recent())["audio_path"].get<std::string>();
  const fs::path& dir = paths::HISTORY_DIR();
  write_file(dir / "2024-01-31_14-05-09.wav", "whole copy, row never committed");
  write_file(dir / "2024-01-31_14-05-10.wav", "partial");
  write_file(dir / "notes.txt", "not audio");
  // wavs_in_history() goes by the extension alone, so this directory shows up in the sets below;
  // prune() must leave it.
  fs::create_directories(dir / "folder.wav");
  const timespec long_ago[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
  // This moves the access and modification times far back, but the system sets the change time to
  // now. An age taken from the modification time would delete the file in the first prune().
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "2024-01-31_14-05-10.wav").c_str(), long_ago, 0), 0);

  prune(25);
  EXPECT_EQ(wavs_in_history(), (std::set<std::string>{named.filename(), "2024-01-31_14-05-09.wav",
                                                      "2024-01-31_14-05-10.wav", "folder.wav"}))
      << "a file changed just now may belong to a save still running, whatever its modification time";

  detail::set_orphan_age(0s);
  prune(25);
  // Both unnamed files are gone now; the directory and the copy that a row names stay.
  EXPECT_EQ(wavs_in_history(), (std::set<std::string>{named.filename(), "folder.wav"}));
  EXPECT_TRUE(fs::exists(dir / "notes.txt"));
  EXPECT_EQ(only(recent())["id"], id);
}

}  // namespace
}  // namespace quillory::history
