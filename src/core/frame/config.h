#pragma once
// The writer's settings: nineteen keys with defaults, kept in "settings.json" (the
// OpenRouter key excepted, which lives in the credential store).

#include <array>
#include <string>

#include <nlohmann/json.hpp>

namespace quillory::config {

using Settings = nlohmann::ordered_json;

// Keys in file order. The hotkey default depends on the platform.
extern const Settings DEFAULT_CONFIG;

inline constexpr std::array<const char*, 5> MODEL_SIZES{"tiny", "base", "small", "medium", "large"};
inline constexpr std::array<const char*, 4> MODES{"Article", "Note", "Reply", "Raw Capture"};
inline constexpr std::array<const char*, 3> INTENSITIES{"Preserve", "Polish", "Shape"};

// Defaults overlaid with settings.json and the stored key. Never throws: failures print
// "[Config] Load failed: {e}" and keep what was read so far.
Settings load_config();

// Stores the key, then rewrites settings.json whole. Never throws: failures print
// "[Config] Save failed: {e}"; a failed key store leaves the file untouched.
void save_config(const Settings& settings);

namespace detail {
// The exact bytes of settings.json for a map (key written empty).
std::string serialize(const Settings& settings);
}  // namespace detail

}  // namespace quillory::config
