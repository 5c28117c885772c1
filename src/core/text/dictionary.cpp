#include "core/text/dictionary.h"

#include <algorithm>
#include <set>
#include <system_error>
#include <unordered_map>

#include "core/frame/files.h"
#include "core/frame/json_file.h"
#include "core/frame/log.h"
#include "core/frame/paths.h"
#include "core/text/unicode_text.h"

namespace fs = std::filesystem;

namespace quillory::dictionary {

namespace {

constexpr size_t GLOSSARY_LIMIT = 40;

// What counts as a line break in the settings window's box: \n, \r (and \r\n as one), the
// vertical tab, form feed, file/group/record separators, NEL and the Unicode line and
// paragraph separators.
constexpr std::u32string_view LINE_BREAKS = U"\n\r\v\f\x1c\x1d\x1e\x85\u2028\u2029";

std::u32string folded(std::u32string_view text) {
  std::u32string out(text);
  for (auto& c : out) c = text::fold(c);
  return out;
}

// Replaces each occurrence of `spoken` (already folded, not empty) in `text`, left to right,
// without overlap, bounded by word boundaries on both sides. `folded_text` is `text` folded
// (simple folding keeps every index) and is kept in step. `out` and `folded_out` are scratch
// buffers swapped with the texts, so one call of apply_dictionary allocates them only once.
void replace_whole_words(std::u32string& text, std::u32string& folded_text, std::u32string& out,
                         std::u32string& folded_out, const std::u32string& spoken,
                         const std::u32string& written) {
  const size_t n = spoken.size();
  const auto boundary = [&](size_t pos) {
    const bool before = pos > 0 && text::is_word_char(text[pos - 1]);
    const bool after = pos < text.size() && text::is_word_char(text[pos]);
    return before != after;
  };
  std::u32string folded_written;
  size_t copied = 0;
  bool changed = false;
  for (size_t i = folded_text.find(spoken); i != std::u32string::npos; i = folded_text.find(spoken, i)) {
    if (!boundary(i) || !boundary(i + n)) {
      ++i;
      continue;
    }
    if (!changed) {
      changed = true;
      out.clear();
      folded_out.clear();
      folded_written = folded(written);
    }
    out.append(text, copied, i - copied);
    out += written;
    folded_out.append(folded_text, copied, i - copied);
    folded_out += folded_written;
    i += n;
    copied = i;
  }
  if (!changed) return;
  out.append(text, copied);
  folded_out.append(folded_text, copied);
  text.swap(out);
  folded_text.swap(folded_out);
}

}  // namespace

namespace detail {

std::string serialize(const Dictionary& dictionary) {
  // Later duplicates overwrite the value but keep the first place, as a map would. Members
  // go straight to the end (the index finds repeats), so this stays linear.
  json_file::Json file = json_file::Json::object();
  auto& members = file.get_ref<json_file::Json::object_t&>();
  std::unordered_map<std::string_view, size_t> index;
  index.reserve(dictionary.size());
  for (const auto& [spoken, written] : dictionary) {
    const auto [at, added] = index.try_emplace(spoken, members.size());
    if (added) {
      members.Container::emplace_back(spoken, written);
    } else {
      members.Container::operator[](at->second).second = written;
    }
  }
  // Two-space indent, ": " after names, non-ASCII as itself; throws on invalid UTF-8.
  return file.dump(2);
}

}  // namespace detail

Dictionary load_dictionary() {
  Dictionary result;
  try {
    const fs::path& path = paths::DICTIONARY_PATH();
    if (!fs::exists(path)) return result;
    const std::string bytes = files::read_file(path);
    text::check_utf8(bytes);
    const auto json = json_file::parse(bytes);
    if (!json.is_object()) return result;
    result.reserve(json.size());
    for (const auto& [spoken, value] : json.items()) {
      result.emplace_back(spoken, value.is_string() ? value.get<std::string>() : value.dump());
    }
  } catch (const std::exception& e) {
    say("Dictionary", std::string("Load failed: ") + e.what());
    result.clear();
  }
  return result;
}

Status save_dictionary(const Dictionary& dictionary) {
  try {
    paths::ensure_dirs();
    const std::string bytes = detail::serialize(dictionary);
    // A dictation loading at the same moment, or a crash halfway, never meets half a dictionary.
    files::write_file_atomically(paths::DICTIONARY_PATH(), bytes, files::PRIVATE);
    return {};
  } catch (const std::exception& e) {
    const std::string reason = std::string("Save failed: ") + e.what();
    say("Dictionary", reason);
    return Failure{reason};
  }
}

std::string to_lines(const Dictionary& dictionary) {
  std::string out;
  for (size_t i = 0; i < dictionary.size(); ++i) {
    if (i > 0) out += '\n';
    out += dictionary[i].first + " = " + dictionary[i].second;
  }
  return out;
}

Dictionary from_lines(std::string_view text) {
  Dictionary result;
  std::unordered_map<std::string, size_t> place;
  const std::u32string all = text::decode_utf8(text);
  std::u32string_view rest = all;
  while (!rest.empty()) {
    const size_t end = rest.find_first_of(LINE_BREAKS);
    const std::u32string_view line = rest.substr(0, end);
    size_t next = end == std::u32string_view::npos ? rest.size() : end + 1;
    if (end != std::u32string_view::npos && rest[end] == U'\r' && next < rest.size() && rest[next] == U'\n')
      ++next;
    rest.remove_prefix(next);

    const size_t eq = line.find(U'=');
    if (eq == std::u32string_view::npos) continue;
    std::string spoken = text::encode_utf8(text::trim(line.substr(0, eq)));
    std::string written = text::encode_utf8(text::trim(line.substr(eq + 1)));
    if (spoken.empty() || written.empty()) continue;
    const auto [it, fresh] = place.try_emplace(spoken, result.size());
    if (fresh) {
      result.emplace_back(std::move(spoken), std::move(written));
    } else {
      result[it->second].second = std::move(written);
    }
  }
  return result;
}

std::string initial_prompt_terms(const Dictionary& dictionary) {
  std::vector<std::string_view> terms;
  std::set<std::string_view> seen;
  for (const auto& entry : dictionary) {
    if (seen.insert(entry.second).second) terms.push_back(entry.second);
  }
  if (terms.empty()) return "";
  std::string out = "Glossary: ";
  for (size_t i = 0; i < terms.size() && i < GLOSSARY_LIMIT; ++i) {
    if (i > 0) out += ", ";
    out += terms[i];
  }
  out += '.';
  return out;
}

std::string apply_dictionary(std::string_view text_in, const Dictionary& dictionary) {
  if (dictionary.empty()) return std::string(text_in);
  struct Prepared {
    std::u32string spoken;  // folded
    std::u32string written;
  };
  std::vector<Prepared> entries;
  entries.reserve(dictionary.size());
  for (const auto& [spoken, written] : dictionary) {
    const std::u32string form = text::decode_utf8(spoken);
    if (text::trim(form).empty()) continue;
    entries.push_back({folded(form), text::decode_utf8(written)});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Prepared& a, const Prepared& b) { return a.spoken.size() > b.spoken.size(); });
  std::u32string text = text::decode_utf8(text_in);
  std::u32string folded_text = folded(text);
  std::u32string out, folded_out;
  out.reserve(text.size() + text.size() / 4);
  folded_out.reserve(out.capacity());
  for (const auto& entry : entries) {
    replace_whole_words(text, folded_text, out, folded_out, entry.spoken, entry.written);
  }
  return text::encode_utf8(text);
}

}  // namespace quillory::dictionary
