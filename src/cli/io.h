#pragma once
// What the subcommands share: standard input in, one result on standard output, and the
// checks of a named choice (--backend, --mode, --intensity).

#include <algorithm>
#include <array>
#include <string>

namespace quillory::cli {

inline constexpr std::array<const char*, 4> BACKENDS{"auto", "ollama", "openrouter", "off"};

template <size_t N>
bool one_of(const std::string& value, const std::array<const char*, N>& names) {
  return std::any_of(names.begin(), names.end(), [&](const char* n) { return value == n; });
}

// "a, b, c"
template <size_t N>
std::string listed(const std::array<const char*, N>& names) {
  std::string out;
  for (const char* n : names) out += (out.empty() ? "" : ", ") + std::string(n);
  return out;
}

// All of standard input, byte for byte. False after "quillory-cli {command}: could not read
// standard input" on standard error.
bool read_stdin(std::string& input, const char* command);

// `text` and a line feed (nothing for an empty text) on standard output; the exit status,
// 1 when standard output cannot be written.
int write_line(std::string text);

}  // namespace quillory::cli
