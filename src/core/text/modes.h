#pragma once
// The prompt texts of the Clean Draft request: the base rules sent with every request and
// one fragment per writing mode and intensity. A new mode is a new table row.

#include <array>
#include <optional>
#include <string_view>

namespace quillory::modes {

struct NamedPrompt {
  std::string_view name;
  std::optional<std::string_view> text;  // none: the name is known but adds nothing
};

extern const std::string_view BASE_RULES;

// In picker order. "Raw Capture" carries no fragment: that mode never reaches a model.
extern const std::array<NamedPrompt, 4> MODE_PROMPTS;
extern const std::array<NamedPrompt, 3> INTENSITY_PROMPTS;

// The fragment filed under exactly `name`, if any.
template <size_t N>
std::optional<std::string_view> find_prompt(const std::array<NamedPrompt, N>& table, std::string_view name) {
  for (const auto& row : table) {
    if (row.name == name) return row.text;
  }
  return std::nullopt;
}

}  // namespace quillory::modes
