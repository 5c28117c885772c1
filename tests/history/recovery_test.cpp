// A recording outlives a history that cannot take it: a locked or damaged database, a full
// disk. It is kept where the recorder's next take cannot replace it, and joins the history
// once the history works again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "core/capture/audio.h"
#include "core/dictation/parts.h"
#include "core/frame/paths.h"
#include "core/history/history.h"
#include "history_fixtures.h"
#include "support/fake_streams.h"
#include "support/test_support.h"

namespace quillory::history {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace history::testing;
using quillory::testing::read_file;
using quillory::testing::test_dir;
using quillory::testing::TinyDisk;
using quillory::testing::write_file;
using ::testing::HasSubstr;

class Recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(paths::SUPPORT_DIR());
    fs::remove_all(test_dir() / "tmp");
    wav = test_dir() / "tmp" / "quillory_recording.wav";
  }
  void TearDown() override {
    detail::set_busy_timeout(std::chrono::milliseconds(BUSY_TIMEOUT_MS));
    detail::set_orphan_age(ORPHAN_AGE);
  }

  // save_recording's failure message; a test failure when it stored the recording.
  std::string failed_save() {
    try {
      save_recording(wav, std::string("TextEdit"), 1.5);
      ADD_FAILURE() << "the history took the recording";
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  }

  fs::path wav;  // the recorder's file
};

TEST_F(Recovery, RecordingTheHistoryCannotTakeIsKeptAndImportedLater) {
  std::optional<WriteLock> lock;
  const struct {
    const char* name;
    std::function<void()> spoil, mend;
    const char* error;
  } cases[] = {
      {"locked by another program",
       [&] {
         detail::set_busy_timeout(200ms);
         lock.emplace();
       },
       [&] { lock.reset(); }, "database is locked"},
      {"damaged database",
       [] {
         fs::remove(fs::path(paths::HISTORY_DB()) += "-wal");
         fs::remove(fs::path(paths::HISTORY_DB()) += "-shm");
         write_file(paths::HISTORY_DB(), std::string(8192, '\x5a'));
       },
       [] { fs::remove(paths::HISTORY_DB()); }, "file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    EXPECT_TRUE(recent().empty());
    write_take(wav, 1.5, 1000);
    const std::string take = read_file(wav);
    c.spoil();

    const std::string error = failed_save();
    EXPECT_THAT(error, HasSubstr(c.error));
    EXPECT_TRUE(wavs_in_history().empty()) << "no copy without a row";

    const Result<fs::path> kept = keep_recording(wav);
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_EQ(kept->parent_path(), paths::RECOVERED_DIR());
    EXPECT_FALSE(fs::exists(wav)) << "moved, not copied";
    write_take(wav, 0.5, -2000);  // the next recording
    EXPECT_TRUE(read_file(*kept) == take);

    const Result<int> too_early = import_recovered();
    EXPECT_FALSE(too_early);
    EXPECT_TRUE(fs::exists(*kept)) << "waits for a history that works";

    c.mend();
    const Result<int> imported = import_recovered();
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(*imported, 1);
    const Record r = only(recent());
    EXPECT_EQ(r["status"], "recorded");
    EXPECT_EQ(r["destination_app"], "");
    EXPECT_EQ(r["duration_s"], 1.5);
    const fs::path stored = r["audio_path"].get<std::string>();
    EXPECT_EQ(stored.parent_path(), paths::HISTORY_DIR());
    EXPECT_EQ(stored.filename(), kept->filename()) << "named when it was recorded";
    EXPECT_TRUE(read_file(stored) == take);
    EXPECT_FALSE(fs::exists(*kept));
    EXPECT_EQ(import_recovered().value(), 0);
    EXPECT_EQ(recent().size(), 1u);
  }
}

TEST_F(Recovery, ImportsOldestFirstAndSurvivesACrashAtEitherEnd) {
  paths::ensure_dirs();
  fs::create_directories(paths::RECOVERED_DIR());
  const fs::path older = paths::RECOVERED_DIR() / "2026-01-01_10-00-00.wav";
  const fs::path newer = paths::RECOVERED_DIR() / "2026-01-01_09-00-00.wav";  // names do not order them
  write_take(older, 1.0, 100);
  write_take(newer, 2.0, 200);
  fs::last_write_time(older, fs::last_write_time(newer) - 1h);
  // A crash before the commit left a second name in the history with no record.
  ASSERT_EQ(link(older.c_str(), (paths::HISTORY_DIR() / "2026-01-01_10-00-00.wav").c_str()), 0);
  write_file(paths::RECOVERED_DIR() / "2026-01-01_11-00-00.wav.part", "a copy cut short");

  ASSERT_EQ(import_recovered().value(), 2);
  const std::vector<Record> records = recent();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["duration_s"], 2.0) << "newest first: the later recording";
  EXPECT_EQ(records[1]["duration_s"], 1.0);
  EXPECT_EQ(fs::path(records[1]["audio_path"].get<std::string>()).filename(), "2026-01-01_10-00-00_2.wav");

  // A crash after the commit left the kept name behind: it is not imported twice.
  ASSERT_EQ(link(records[0]["audio_path"].get<std::string>().c_str(), newer.c_str()), 0);
  EXPECT_EQ(import_recovered().value(), 0);
  EXPECT_FALSE(fs::exists(newer));
  EXPECT_EQ(recent().size(), 2u);

  // The stray name from the first crash goes once old; the records' audio stays whole.
  detail::set_orphan_age(0s);
  EXPECT_EQ(import_recovered().value(), 0);
  EXPECT_EQ(wavs_in_history(),
            (std::set<std::string>{"2026-01-01_09-00-00.wav", "2026-01-01_10-00-00_2.wav"}));
  EXPECT_FALSE(fs::exists(paths::RECOVERED_DIR() / "2026-01-01_11-00-00.wav.part"));
  for (const Record& r : recent()) EXPECT_GT(fs::file_size(r["audio_path"].get<std::string>()), 44u);
}

TEST_F(Recovery, KeepingAMissingRecordingSaysWhy) {
  const Result<fs::path> kept = keep_recording(wav);  // no file there
  EXPECT_THAT(kept.error(), HasSubstr("cannot keep " + wav.string() + ": No such file or directory"));
}

TEST_F(Recovery, FullDiskKeepsEveryRecordingOutOfTheNextTakesWay) {
  const struct {
    const char* name;
    bool same_disk;       // the recorder's file lies on the full disk too
    std::uintmax_t room;  // free bytes left: room for the row but not the copy, or none
    std::string where;    // where the audio ends up
    int imported;         // new records once the disk has room again
  } cases[] = {
      {"copy refused, recording on the same disk", true, 64 * 1024, "history", 0},
      {"copy refused, recording elsewhere", false, 64 * 1024, "beside", 0},
      {"row refused, recording on the same disk", true, 0, "recovered", 1},
      {"row refused, recording elsewhere", false, 0, "beside", 1},
  };
  // The recorder's own directory in the temporary directory, where the sweep looks.
  setenv("TMPDIR", (test_dir() / "tmp").c_str(), 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    TinyDisk disk(paths::SUPPORT_DIR());
    if (!disk.unavailable().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.unavailable();
    fs::create_directories(test_dir() / "tmp");
    wav = c.same_disk ? paths::SUPPORT_DIR() / "tmp" / "quillory_recording.wav"
                      : audio::detail::private_dir(test_dir() / "tmp") / "quillory_recording.wav";
    EXPECT_TRUE(recent().empty());
    write_take(wav, 4.0, 3000);  // 128 KB
    const std::string take = read_file(wav);
    disk.fill(c.room);

    fs::path audio;
    try {
      save_recording(wav, std::string("TextEdit"), 4.0);
      audio = only(recent())["audio_path"].get<std::string>();
    } catch (const std::exception& e) {
      const Result<fs::path> kept = keep_recording(wav);
      ASSERT_TRUE(kept) << e.what() << "; " << kept.error();
      audio = *kept;
    }
    EXPECT_NE(audio, wav) << "would be replaced by the next take";
    const fs::path expected_dir = c.where == "history"     ? paths::HISTORY_DIR()
                                  : c.where == "recovered" ? paths::RECOVERED_DIR()
                                                           : wav.parent_path();
    EXPECT_EQ(audio.parent_path(), expected_dir);
    EXPECT_TRUE(wavs_in_history().empty() || audio.parent_path() == paths::HISTORY_DIR()) << "no stray copy";

    disk.make_room();
    write_take(wav, 1.0, -500);  // the next recording
    EXPECT_TRUE(read_file(audio) == take);
    const Result<int> imported = import_recovered();
    ASSERT_TRUE(imported) << imported.error();
    EXPECT_EQ(*imported, c.imported);
    // Every take is home in the history, with nothing left where a reboot may clear it.
    const Record r = only(recent());
    const fs::path home = r["audio_path"].get<std::string>();
    EXPECT_EQ(home.parent_path(), paths::HISTORY_DIR());
    EXPECT_TRUE(read_file(home) == take);
    for (const auto& entry : fs::directory_iterator(wav.parent_path()))
      EXPECT_EQ(entry.path(), wav) << "left beside the recorder's file";
  }
  unsetenv("TMPDIR");
}

// A full temporary directory fails the recorder's file, not the take: its samples go to
// recovered/, or wait in memory until a disk has room, and join the history from there.
TEST_F(Recovery, FullTemporaryDirectoryKeepsTheSamples) {
  const struct {
    const char* name;
    bool support_full;
  } cases[] = {{"room in the support directory", false}, {"no room anywhere", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    paths::ensure_dirs();
    TinyDisk tmp(test_dir() / "tmp");
    TinyDisk support(paths::SUPPORT_DIR());
    if (!tmp.unavailable().empty()) GTEST_SKIP() << "cannot mount a tmpfs here: " << tmp.unavailable();
    setenv("TMPDIR", (test_dir() / "tmp").c_str(), 1);
    audio::detail::private_dir(test_dir() / "tmp");
    tmp.fill(0);
    if (c.support_full) support.fill(0);

    audio::AudioRecorder recorder(audio::SAMPLE_RATE,
                                  [] { return std::make_unique<quillory::testing::QuietStream>(); });
    const auto port = dictation::real_recorder(recorder);
    ASSERT_TRUE(port->start({}));
    const std::vector<float> block(16000, 0.25f);
    recorder.on_block(block.data(), block.size());
    const dictation::StoppedTake stopped = port->stop();
    EXPECT_EQ(stopped.kind, dictation::StoppedTake::Kind::Failed);
    EXPECT_THAT(stopped.error, HasSubstr("No space left on device"));

    const std::optional<fs::path> kept = port->keep_failed_take();
    EXPECT_EQ(kept.has_value(), !c.support_full);
    EXPECT_EQ(port->write_held(), !c.support_full);
    support.make_room();
    EXPECT_TRUE(port->write_held()) << "written once there is room";
    ASSERT_EQ(import_recovered().value(), 1);
    const Record r = only(recent());
    EXPECT_EQ(r["duration_s"], 1.0);
    EXPECT_EQ(fs::path(r["audio_path"].get<std::string>()).parent_path(), paths::HISTORY_DIR());
    unsetenv("TMPDIR");
  }
}

}  // namespace
}  // namespace quillory::history
