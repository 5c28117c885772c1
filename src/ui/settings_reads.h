#pragma once
// The settings the windows read, each with its default, in one place: values of the wrong
// type count as absent. (To be replaced by the typed reads of core/frame/config.h.)

#include "core/frame/config.h"

#include <string>

namespace quillory::ui::settings_reads {

std::string text(const config::Settings& settings, const char* key, const char* fallback);

inline bool hotkey_enabled(const config::Settings& s) {
  const auto it = s.find("hotkey_enabled");
  return it != s.end() && it->is_boolean() && it->get<bool>();
}
inline std::string hotkey(const config::Settings& s) { return text(s, "hotkey", ""); }
inline std::string hotkey_mode(const config::Settings& s) { return text(s, "hotkey_mode", "hold"); }
inline std::string appearance(const config::Settings& s) { return text(s, "appearance", "system"); }
inline std::string mode(const config::Settings& s) { return text(s, "mode", "Note"); }
inline std::string intensity(const config::Settings& s) { return text(s, "intensity", "Polish"); }
inline std::string model_size(const config::Settings& s) { return text(s, "model_size", ""); }
// A whole number, or digits in a text; 25 otherwise.
int history_limit(const config::Settings& s);

}  // namespace quillory::ui::settings_reads
