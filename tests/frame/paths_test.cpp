/*
 * Checks where the program's files lie on each platform, that the directories are created only on
 * request, and that directories and files are closed to other users. The expected locations are
 * built from HOME, which must be set, and the tests assume that the support directory does not
 * exist when they begin. The privacy test has the real settings, dictionary, profile, log and
 * history code create the files, then reads the mode bits.
 */
#include "core/frame/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "core/frame/config.h"
#include "core/frame/log.h"
#include "core/history/history.h"
#include "core/text/dictionary.h"
#include "core/text/profile.h"

namespace quillory::paths {
namespace {

TEST(Paths, SupportDirectoryPerPlatform) {
  struct Case {
    Platform platform;
    // Null stands for a variable that is not set: Windows then falls back to the home directory.
    // The Linux row passes a value to show that it has no effect there.
    const char* appdata;
    const char* expected;
  } cases[] = {
      {Platform::MacOS, nullptr, "/home/w/Library/Application Support/Quillory"},
      {Platform::Windows, "C:/Users/w/AppData/Roaming", "C:/Users/w/AppData/Roaming/Quillory"},
      {Platform::Windows, nullptr, "/home/w/Quillory"},
      {Platform::Linux, "ignored", "/home/w/.config/quillory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::support_dir_for(c.platform, "/home/w", c.appdata), c.expected);
  }
}

TEST(Paths, LocationsLieInTheSupportDirectory) {
  // This is the Linux form of the directory, so the expected values hold for a Linux build.
  const std::filesystem::path support = std::filesystem::path(std::getenv("HOME")) / ".config/quillory";
  EXPECT_EQ(SUPPORT_DIR(), support);
  EXPECT_EQ(MODELS_DIR(), support / "models");
  EXPECT_EQ(HISTORY_DIR(), support / "history");
  EXPECT_EQ(HISTORY_DB(), support / "history" / "history.sqlite3");
  EXPECT_EQ(RECOVERED_DIR(), support / "recovered");
  EXPECT_EQ(SETTINGS_PATH(), support / "settings.json");
  EXPECT_EQ(DICTIONARY_PATH(), support / "dictionary.json");
  EXPECT_EQ(VOICE_PROFILE_PATH(), support / "voice-profile.yaml");
  EXPECT_EQ(LOG_PATH(), support / "debug.log");
  EXPECT_FALSE(std::filesystem::exists(support)) << "nothing is created before it is asked for";
}

TEST(Paths, EnsureDirsCreatesTheTreeAndAcceptsItAgain) {
  ensure_dirs();
  ensure_dirs();
  EXPECT_TRUE(std::filesystem::is_directory(MODELS_DIR()));
  EXPECT_TRUE(std::filesystem::is_directory(HISTORY_DIR()));
}

TEST(Paths, EnsureDirsPassesFailuresToTheCaller) {
  // A stream that cannot open its file reports nothing by itself, so the parent must exist first,
  // and the assertion below confirms that the obstacle is really there.
  std::filesystem::create_directories(SUPPORT_DIR().parent_path());
  std::ofstream(SUPPORT_DIR()) << "not a directory";  // a file where the directory goes
  ASSERT_TRUE(std::filesystem::is_regular_file(SUPPORT_DIR()));
  EXPECT_THROW(ensure_dirs(), std::filesystem::filesystem_error);
}

// A writer's transcripts are as private as their audio: closed to other users when made,
// and an install made before is closed at start-up.
TEST(Paths, TheWritersFilesAreClosedToOthers) {
  namespace fs = std::filesystem;
  // The mask keeps the setuid, setgid and sticky bits, so a stray one fails the comparison as
  // well. A missing path gives -1, which matches no expected mode and so fails too.
  const auto mode = [](const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
  };
  const fs::path db = HISTORY_DB();
  const std::vector<fs::path> dirs = {SUPPORT_DIR(), HISTORY_DIR()};
  // SQLite keeps recent changes in "-wal" and its index in "-shm", so they need the same
  // protection as the database. It normally deletes both when the last connection closes, so the
  // check needs the database still open. Each += works on a temporary copy and leaves db
  // unchanged.
  const std::vector<fs::path> files = {
      SETTINGS_PATH(),        DICTIONARY_PATH(),     VOICE_PROFILE_PATH(), LOG_PATH(), db,
      fs::path(db) += "-wal", fs::path(db) += "-shm"};
  const auto expect_private = [&] {
    for (const fs::path& dir : dirs) EXPECT_EQ(mode(dir), 0700) << dir;
    for (const fs::path& file : files) EXPECT_EQ(mode(file), 0600) << file;
  };
  {
    SCOPED_TRACE("a fresh start");
    // Under this mask ordinary creation gives 0755 and 0644, so 0700 and 0600 can only come from
    // the code under test.
    const mode_t old = ::umask(022);
    (void)config::save_config(config::DEFAULT_CONFIG);  // without a key store only the key is refused
    ASSERT_TRUE(dictionary::save_dictionary({{"quill", "Quill"}}));
    profile::ensure_profile_file();
    log("[Main] started");
    (void)history::recent(1);  // the database, its log kept beside it
    ::umask(old);
    expect_private();
  }
  {
    SCOPED_TRACE("an old install, 0755 and 0644");
    // Reuses the files made in the block above, so the two blocks must stay in this order.
    for (const fs::path& dir : dirs) fs::permissions(dir, fs::perms(0755));
    for (const fs::path& file : files) fs::permissions(file, fs::perms(0644));
    make_private();
    expect_private();
  }
}

}  // namespace
}  // namespace quillory::paths
