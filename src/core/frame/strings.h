#pragma once
// ASCII white space and case, the same everywhere and in every locale. Text the writer
// dictates goes through text/unicode_text.h instead.

#include <string>
#include <string_view>

namespace quillory::strings {

inline constexpr std::string_view ASCII_SPACE = " \t\n\r\f\v";

// `text` without leading and trailing ASCII white space.
constexpr std::string_view strip(std::string_view text) {
  const size_t first = text.find_first_not_of(ASCII_SPACE);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(ASCII_SPACE) - first + 1);
}

// A-Z lowered; every other byte kept.
inline std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// a-z raised; every other byte kept.
inline std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// A count and its noun, singular for exactly one: "1 word", "0 words", "12 words".
inline std::string counted(long long n, std::string_view one, std::string_view many) {
  return std::to_string(n) + ' ' + std::string(n == 1 ? one : many);
}
inline std::string words(long long n) { return counted(n, "word", "words"); }

}  // namespace quillory::strings
