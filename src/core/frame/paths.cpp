#include "core/frame/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/frame/app_info.h"
#include "core/frame/files.h"

namespace fs = std::filesystem;

namespace quillory::paths {

namespace detail {

fs::path support_dir_for(Platform platform, const char* home, const char* appdata) {
  const fs::path home_dir = home ? home : "";
  switch (platform) {
    case Platform::MacOS:
      return home_dir / "Library" / "Application Support" / APP_NAME;
    case Platform::Windows:
      return (appdata && *appdata ? fs::path(appdata) : home_dir) / APP_NAME;
    case Platform::Linux:
      break;
  }
  return home_dir / ".config" / "quillory";
}

}  // namespace detail

const char* home_directory() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

namespace {

struct Locations {
  fs::path support, models, history, history_db, recovered, settings, dictionary, voice_profile, log;
};

const Locations& locations() {
  static const Locations l = [] {
    Locations r;
    r.support = detail::support_dir_for(THIS_PLATFORM, home_directory(), std::getenv("APPDATA"));
    r.models = r.support / "models";
    r.history = r.support / "history";
    r.history_db = r.history / "history.sqlite3";
    r.recovered = r.support / "recovered";
    r.settings = r.support / "settings.json";
    r.dictionary = r.support / "dictionary.json";
    r.voice_profile = r.support / "voice-profile.yaml";
    r.log = r.support / "debug.log";
    return r;
  }();
  return l;
}

}  // namespace

const fs::path& SUPPORT_DIR() { return locations().support; }
const fs::path& MODELS_DIR() { return locations().models; }
const fs::path& HISTORY_DIR() { return locations().history; }
const fs::path& HISTORY_DB() { return locations().history_db; }
const fs::path& RECOVERED_DIR() { return locations().recovered; }
const fs::path& SETTINGS_PATH() { return locations().settings; }
const fs::path& DICTIONARY_PATH() { return locations().dictionary; }
const fs::path& VOICE_PROFILE_PATH() { return locations().voice_profile; }
const fs::path& LOG_PATH() { return locations().log; }

namespace {

// `dir` with its parents; made closed to others when this call makes it. One already there
// is taken as it is, through a link too (a writer may keep it elsewhere): make_private closes
// it at start-up.
void private_directory(const fs::path& dir) {
  if (fs::is_directory(dir)) return;
  fs::create_directories(dir.parent_path());
  const Status made = files::private_directory(dir);
  const int error = errno;
  // Made meanwhile by someone else: taken as it is, like one found above.
  if (!made && !fs::is_directory(dir))
    throw fs::filesystem_error(made.error(), dir, std::error_code(error, std::generic_category()));
}

// The mode of `path` when it is a directory or regular file of ours (never through a link).
void restrict_to_owner(const fs::path& path, mode_t mode) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || st.st_uid != ::geteuid()) return;
  if ((st.st_mode & 07777) != mode) ::chmod(path.c_str(), mode);
}

}  // namespace

void ensure_dirs() {
  private_directory(SUPPORT_DIR());
  private_directory(MODELS_DIR());
  private_directory(HISTORY_DIR());
}

void make_private() {
  for (const fs::path& dir : {SUPPORT_DIR(), HISTORY_DIR(), RECOVERED_DIR()}) restrict_to_owner(dir, 0700);
  const fs::path db = HISTORY_DB();
  for (const fs::path& file : {SETTINGS_PATH(), DICTIONARY_PATH(), VOICE_PROFILE_PATH(), LOG_PATH(),
                               SUPPORT_DIR() / "my-voice-skill.md", SUPPORT_DIR() / "app.lock", db,
                               fs::path(db) += "-wal", fs::path(db) += "-shm", fs::path(db) += "-journal"})
    restrict_to_owner(file, 0600);
}

}  // namespace quillory::paths
