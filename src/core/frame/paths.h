#pragma once
// Where Quillory keeps the writer's files. Every location is fixed on first use
// (from HOME, or APPDATA on Windows) and constant for the life of the process.

#include <filesystem>

#include "core/frame/app_info.h"

namespace quillory::paths {

const std::filesystem::path& SUPPORT_DIR();
const std::filesystem::path& MODELS_DIR();
const std::filesystem::path& HISTORY_DIR();
const std::filesystem::path& HISTORY_DB();
// Recordings the history could not take, kept until it can ("recovered" in the support
// directory; created by the history store, not by ensure_dirs).
const std::filesystem::path& RECOVERED_DIR();
const std::filesystem::path& SETTINGS_PATH();
const std::filesystem::path& DICTIONARY_PATH();
const std::filesystem::path& VOICE_PROFILE_PATH();
const std::filesystem::path& LOG_PATH();

// HOME, else the password database's home directory, else "".
const char* home_directory();

// Creates the support, models and history directories (with parents), in that order, the
// ones it makes closed to other users (0700). Throws std::filesystem::filesystem_error on
// failure; existing directories are fine.
void ensure_dirs();

// Closes an existing install to other users: the support, history and recovered directories
// 0700, the writer's files in them (settings, dictionary, profile, skill file, debug log, lock,
// the database with its -wal/-shm) 0600. Links and others' files are left alone; never fails.
void make_private();

namespace detail {
// The support directory for a given environment; exposed for tests of each platform's rule.
std::filesystem::path support_dir_for(Platform platform, const char* home, const char* appdata);
}  // namespace detail

}  // namespace quillory::paths
