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

// Creates the support, models and history directories (with parents), in that order.
// Throws std::filesystem::filesystem_error on failure; existing directories are fine.
void ensure_dirs();

namespace detail {
// The support directory for a given environment; exposed for tests of each platform's rule.
std::filesystem::path support_dir_for(Platform platform, const char* home, const char* appdata);
}  // namespace detail

}  // namespace quillory::paths
