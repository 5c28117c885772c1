#pragma once
// The writer's languages: which one the language hotkey moves to next, which listed one an
// "auto" take is transcribed in, and what an English-only model says to other languages.
// Pure functions; any thread.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/frame/config.h"

namespace quillory::languages {

// The list entry that lets each take's audio decide among the other entries.
inline constexpr const char* AUTO = "auto";

// The entry after `active` in `list`, wrapping round; the first when `active` is not listed;
// `active` itself when the list is empty.
std::string next_language(const std::vector<std::string>& list, const std::string& active);

// The listed language (other than "auto") the detection found most probable; with none of
// them in `probs`, the first listed one. None when the list names no language.
std::optional<std::string> most_probable_listed(const std::vector<std::pair<std::string, float>>& probs,
                                                const std::vector<std::string>& list);

// What the recogniser gets for a settings map: a language, or none to detect; with
// `choices`, detection picks among them only.
struct Choice {
  std::optional<std::string> language;
  std::vector<std::string> choices;
};
Choice choice_for(const config::Settings& settings);

// The short tag on the status line and in the overlay ("DE", "AUTO"); "" while the writer
// keeps a single language (no list), which needs no reminder.
std::string status_tag(const config::Settings& settings);

// Whether a model size or directory names an English-only model ("small.en", "….en").
bool english_only(const std::string& model_size_or_dir);
// Why an English-only model cannot take the languages asked for; "" when it can.
std::string english_only_refusal(const std::string& model_size_or_dir,
                                 const std::vector<std::string>& wanted);

// A language code as the settings and `dictate language` accept it: lower-case letters
// ("de", "yue") or "auto".
bool plausible_code(const std::string& code);

}  // namespace quillory::languages
