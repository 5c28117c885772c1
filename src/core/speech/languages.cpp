/*
 * Answers small questions about language codes by scanning short lists and the settings, keeping
 * no state between calls. The entry "auto" gets special handling nearly throughout: it is skipped
 * wherever a concrete language is needed, and reaches the recogniser as an absent language plus a
 * list of candidates. The model checks look at the name alone and never open the model.
 */
#include "core/speech/languages.h"

#include <algorithm>

#include "core/frame/strings.h"

namespace quillory::languages {

std::string next_language(const std::vector<std::string>& list, const std::string& active) {
  if (list.empty()) return active;
  const auto it = std::find(list.begin(), list.end(), active);
  // The end test comes first, since it + 1 must not be formed from the end iterator.
  if (it == list.end() || it + 1 == list.end()) return list.front();
  return *(it + 1);
}

std::optional<std::string> most_probable_listed(const std::vector<std::pair<std::string, float>>& probs,
                                                const std::vector<std::string>& list) {
  std::optional<std::string> best;
  // Starting below zero lets a listed code with probability 0 still win; on a tie the earlier
  // entry of probs stays.
  float best_p = -1;
  for (const auto& [code, p] : probs) {
    if (code == AUTO || std::find(list.begin(), list.end(), code) == list.end()) continue;
    if (p > best_p) best = code, best_p = p;
  }
  if (best) return best;
  for (const std::string& code : list)
    if (code != AUTO) return code;
  return std::nullopt;
}

Choice choice_for(const config::Settings& settings) {
  const config::View view(settings);
  const std::string language = view.language();
  // With no language set, both fields stay empty, so detection is not narrowed to the list.
  if (language.empty()) return {};
  if (language != AUTO) return {language, {}};
  Choice choice;
  for (const std::string& code : view.languages())
    if (code != AUTO) choice.choices.push_back(code);
  return choice;
}

std::string status_tag(const config::Settings& settings) {
  const config::View view(settings);
  if (view.languages().empty()) return "";
  const std::string language = view.language();
  return language.empty() ? "AUTO" : strings::upper_ascii(language);
}

bool english_only(const std::string& model) {
  // Trailing separators go first, so a directory such as "models/small.en/" still ends in ".en".
  std::string name = model;
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.pop_back();
  return name.size() >= 3 && name.compare(name.size() - 3, 3, ".en") == 0;
}

std::string english_only_refusal(const std::string& model, const std::vector<std::string>& wanted) {
  if (!english_only(model)) return "";
  std::vector<std::string> others;
  // For {"en", "de", "auto", "fr"} this keeps de and fr, and the message ends in "de, fr".
  for (const std::string& code : wanted)
    if (code != "en" && code != AUTO) others.push_back(code);
  if (others.empty()) return "";
  std::string list;
  for (const std::string& code : others) list += (list.empty() ? "" : ", ") + code;
  return "This model knows English only — choose a model without \".en\" for " + list;
}

bool plausible_code(const std::string& code) {
  if (code == AUTO) return true;
  return code.size() >= 2 && code.size() <= 3 &&
         std::all_of(code.begin(), code.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace quillory::languages
