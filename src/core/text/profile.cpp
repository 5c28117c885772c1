#include "core/text/profile.h"

#include "core/frame/files.h"

#include <array>
#include <regex>
#include <stdexcept>
#include <vector>

#include "core/frame/log.h"
#include "core/frame/paths.h"
#include "core/text/unicode_text.h"

namespace fs = std::filesystem;

namespace quillory::profile {

const std::string_view TEMPLATE =
    "# Your Writing Voice \u2014 edit freely. Plain language beats jargon.\n"
    "# Delete any line that doesn't sound like you. This file is the whole \"model.\"\n"
    "\n"
    "tone: \"\"                      # e.g. direct, warm, wry\n"
    "sentence_length: \"\"           # e.g. mostly short, occasional long\n"
    "paragraph_length: \"\"          # e.g. 1-3 sentences\n"
    "reading_level: \"\"             # e.g. plain conversational English\n"
    "humor: \"\"                     # e.g. dry, sparing\n"
    "directness: \"\"                # e.g. lead with the point\n"
    "vocabulary_preferences: []    # words/phrases you actually use\n"
    "opening_patterns: []          # how your pieces tend to start\n"
    "transition_style: \"\"          # how you move between ideas\n"
    "formatting_tendencies: \"\"     # e.g. short sections, rare bullets\n"
    "phrases_to_avoid: []\n"
    "banned_ai_cliches:\n"
    "  - \"delve\"\n"
    "  - \"furthermore\"\n"
    "  - \"in today's fast-paced world\"\n"
    "  - \"it's important to note\"\n"
    "  - \"game-changer\"\n"
    "  - \"unlock\"\n"
    "  - \"elevate\"\n"
    "  - \"leverage\"\n"
    "  - \"in conclusion\"\n";

namespace {

struct Field {
  const char* key;
  const char* label;
};

constexpr std::array<Field, 12> FIELDS{{
    {"tone", "Tone"},
    {"sentence_length", "Sentence length"},
    {"paragraph_length", "Paragraph length"},
    {"reading_level", "Reading level"},
    {"humor", "Humor"},
    {"directness", "Directness"},
    {"vocabulary_preferences", "Preferred vocabulary"},
    {"opening_patterns", "Opening patterns"},
    {"transition_style", "Transitions"},
    {"formatting_tendencies", "Formatting"},
    {"phrases_to_avoid", "Never use these phrases"},
    {"banned_ai_cliches", "Banned AI cliches"},
}};

constexpr std::string_view CORE_TAG = "tag:yaml.org,2002:";

enum class Kind { Null, False, Zero, Text, Other };

// Quoted scalars and !!str are texts; plain ones resolve by the core schema.
bool is_text_scalar(const YAML::Node& node) {
  return node.Tag() == "!" || node.Tag() == std::string(CORE_TAG) + "str";
}

Kind classify(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return Kind::Null;
  if (!node.IsScalar()) return Kind::Other;
  const std::string& s = node.Scalar();
  if (is_text_scalar(node)) return Kind::Text;
  static const std::regex null_re("|~|null|Null|NULL");
  static const std::regex false_re("false|False|FALSE");
  static const std::regex int_re("[-+]?[0-9]+|0o[0-7]+|0x[0-9a-fA-F]+");
  static const std::regex float_re(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  if (std::regex_match(s, null_re)) return Kind::Null;
  if (std::regex_match(s, false_re)) return Kind::False;
  if (std::regex_match(s, int_re) || std::regex_match(s, float_re)) {
    const bool prefixed = s.starts_with("0o") || s.starts_with("0x");
    const size_t start = prefixed ? 2 : 0;
    // In hex, e and E are digits, not an exponent.
    const size_t end = prefixed ? s.size() : std::min(s.find_first_of("eE"), s.size());
    for (size_t i = start; i < end; ++i) {
      if (s[i] >= '1' && s[i] <= '9') return Kind::Other;
      if ((s[i] >= 'a' && s[i] <= 'f') || (s[i] >= 'A' && s[i] <= 'F')) return Kind::Other;
    }
    return Kind::Zero;
  }
  return Kind::Other;
}

std::string text_form(const YAML::Node& node) {
  if (classify(node) == Kind::Null) return "";
  if (node.IsScalar()) return node.Scalar();
  YAML::Emitter out;
  out << YAML::Flow << node;
  return out.c_str();
}

void check_tags(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  if (!(tag.empty() || tag == "?" || tag == "!")) {
    static const std::array<std::string_view, 8> allowed{"str",  "int", "float", "bool",
                                                         "null", "seq", "map",   "timestamp"};
    bool ok = false;
    if (std::string_view(tag).starts_with(CORE_TAG)) {
      for (auto name : allowed) ok = ok || std::string_view(tag).substr(CORE_TAG.size()) == name;
    }
    if (!ok)
      throw std::runtime_error("unsupported tag " + tag + " at line " + std::to_string(node.Mark().line + 1));
  }
  if (node.IsSequence()) {
    for (const auto& child : node) check_tags(child);
  } else if (node.IsMap()) {
    for (const auto& pair : node) {
      check_tags(pair.first);
      check_tags(pair.second);
    }
  }
}

}  // namespace

void ensure_profile_file() {
  paths::ensure_dirs();
  const fs::path& path = paths::VOICE_PROFILE_PATH();
  if (fs::exists(path)) return;
  // Never half a template: a file that exists is never written again.
  files::write_file_atomically(path, std::string(TEMPLATE));
}

std::optional<YAML::Node> load_profile() {
  try {
    const fs::path& path = paths::VOICE_PROFILE_PATH();
    if (!fs::exists(path)) return std::nullopt;
    const std::string bytes = files::read_file(path);
    text::check_utf8(bytes);
    const std::vector<YAML::Node> documents = YAML::LoadAll(bytes);
    if (documents.size() > 1)
      throw std::runtime_error("expected a single YAML document, found " + std::to_string(documents.size()));
    if (documents.empty()) return std::nullopt;
    check_tags(documents.front());
    if (!documents.front().IsMap()) return std::nullopt;
    return documents.front();
  } catch (const std::exception& e) {
    say("Profile", std::string("Load failed: ") + e.what());
    return std::nullopt;
  }
}

std::string render_for_prompt(const YAML::Node& profile) {
  std::vector<std::string> lines;
  if (!profile.IsMap()) return "";
  for (const auto& field : FIELDS) {
    const YAML::Node value = profile[field.key];
    if (!value.IsDefined()) continue;
    std::string shown;
    if (value.IsSequence()) {
      for (const auto& element : value) {
        std::string item = text_form(element);
        if (text::is_blank(item)) continue;
        if (!shown.empty()) shown += ", ";
        shown += item;
      }
    } else {
      const Kind kind = classify(value);
      if (kind == Kind::Null || kind == Kind::False || kind == Kind::Zero) continue;
      if (value.IsMap() && value.size() == 0) continue;
      shown = text_form(value);
      if (text::is_blank(shown)) continue;
    }
    if (!shown.empty()) lines.push_back(std::string("- ") + field.label + ": " + shown);
  }
  if (lines.empty()) return "";
  std::string out = "Write in THIS writer's voice:";
  for (const auto& line : lines) out += "\n" + line;
  return out;
}

}  // namespace quillory::profile
