#include "core/frame/paths.h"

#include "core/frame/app_info.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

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

void ensure_dirs() {
  fs::create_directories(SUPPORT_DIR());
  fs::create_directories(MODELS_DIR());
  fs::create_directories(HISTORY_DIR());
}

}  // namespace quillory::paths
