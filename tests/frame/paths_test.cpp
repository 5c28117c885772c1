#include "core/frame/paths.h"

#include <gtest/gtest.h>
#include <cstdlib>

namespace quillory::paths {
namespace {

TEST(Paths, SupportDirectoryPerPlatform) {
  struct Case {
    Platform platform;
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
  std::filesystem::create_directories(SUPPORT_DIR().parent_path());
  { std::FILE* f = std::fopen(SUPPORT_DIR().c_str(), "w"); std::fclose(f); }  // a file where the directory goes
  EXPECT_THROW(ensure_dirs(), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace quillory::paths
