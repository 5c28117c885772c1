/*
 * Reads single settings, falling back to a default when a value is missing or has the wrong type.
 */
#include "ui/settings_reads.h"

#include <charconv>

namespace quillory::ui::settings_reads {

std::string text(const config::Settings& settings, const char* key, const char* fallback) {
  const auto it = settings.find(key);
  return it != settings.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// The whole text must parse: "40" gives 40, while "40x", an empty text or a number too large for
// int gives 25. A minus sign is accepted.
int history_limit(const config::Settings& s) {
  const auto it = s.find("history_limit");
  if (it != s.end() && it->is_number_integer()) return it->get<int>();
  if (it != s.end() && it->is_string()) {
    const auto& digits = it->get_ref<const std::string&>();
    int value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc() && end == digits.data() + digits.size() && !digits.empty()) return value;
  }
  return 25;
}

}  // namespace quillory::ui::settings_reads
