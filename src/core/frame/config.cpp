#include "core/frame/config.h"

#include "core/frame/credentials.h"
#include "core/frame/files.h"
#include "core/frame/log.h"
#include "core/frame/paths.h"

#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace quillory::config {

namespace {

constexpr const char* KEY_FIELD = "openrouter_api_key";

#if defined(__APPLE__)
constexpr const char* DEFAULT_HOTKEY = "<cmd>+<option>+d";
#else
constexpr const char* DEFAULT_HOTKEY = "<ctrl>+<alt>+d";
#endif

Settings make_defaults() {
  Settings d = Settings::object();
  d["model_size"] = "small";
  d["language"] = "en";
  d["vad_filter"] = false;
  d["beam_size"] = 5;
  d["temperature"] = 0.0;
  d["condition_on_previous_text"] = false;
  d["hotkey_enabled"] = true;
  d["hotkey"] = DEFAULT_HOTKEY;
  d["hotkey_mode"] = "hold";
  d["appearance"] = "system";
  d["mode"] = "Note";
  d["intensity"] = "Polish";
  d["voice_profile_enabled"] = true;
  d["cleaner_backend"] = "auto";
  d["ollama_url"] = "http://127.0.0.1:11434";
  d["ollama_model"] = "llama3.1:8b";
  d[KEY_FIELD] = "";
  d["openrouter_model"] = "anthropic/claude-haiku-4.5";
  d["history_limit"] = 25;
  return d;
}

// The hotkey once written "...+space" now spells the key "<space>".
void migrate_hotkey(Settings& settings) {
  auto& hotkey = settings["hotkey"];
  if (!hotkey.is_string()) return;
  std::string text = hotkey.get<std::string>();
  constexpr std::string_view suffix = "+space";
  if (text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0) {
    text.replace(text.size() - 5, 5, "<space>");
    hotkey = text;
  }
}

}  // namespace

const Settings DEFAULT_CONFIG = make_defaults();

namespace detail {

std::string serialize(const Settings& settings) {
  Settings copy = settings;
  copy[KEY_FIELD] = "";
  // Two-space indent, ", "/": " layout, everything outside ASCII as \u escapes, no newline.
  return copy.dump(2, ' ', true);
}

}  // namespace detail

Settings load_config() {
  Settings settings = DEFAULT_CONFIG;
  try {
    const fs::path& path = paths::SETTINGS_PATH();
    if (fs::exists(path)) {
      const Settings file = Settings::parse(files::read_file(path));
      if (!file.is_object()) throw std::runtime_error("settings.json does not hold a JSON object");
      for (auto& [key, value] : settings.items()) {
        if (auto it = file.find(key); it != file.end()) value = *it;
      }
    }
    // A hand-edited null or other non-text counts as no key: the stored one is used, where
    // the next save would otherwise erase it from the store.
    auto& key = settings[KEY_FIELD];
    if (!key.is_string() || key.get<std::string>().empty()) key = credential_store()->read();
  } catch (const std::exception& e) {
    say("Config", std::string("Load failed: ") + e.what());
  }
  migrate_hotkey(settings);
  return settings;
}

void save_config(const Settings& settings) {
  try {
    paths::ensure_dirs();
    const auto it = settings.find(KEY_FIELD);
    const std::string key = it != settings.end() && it->is_string() ? it->get<std::string>() : "";
    credential_store()->write(key);
    files::write_file_atomically(paths::SETTINGS_PATH(), detail::serialize(settings));
  } catch (const std::exception& e) {
    say("Config", std::string("Save failed: ") + e.what());
  }
}

}  // namespace quillory::config
