/*
 * Turns a voice profile written in YAML into keyed entries and renders the known ones as prompt
 * lines. Parsing takes two steps: the parser's events fill a flat vector of nodes in which an
 * alias is just a repeated index, then the root mapping's values are expanded to text under limits
 * on count, depth and bytes. Refusals travel as exceptions: parse_profile lets them through, while
 * load_profile logs them and returns nothing. Rendering works on the entries alone and knows
 * nothing of YAML.
 */
#include "core/text/profile.h"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <istream>
#include <stdexcept>
#include <streambuf>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "core/frame/files.h"
#include "core/frame/log.h"
#include "core/frame/paths.h"
#include "core/text/unicode_text.h"

namespace fs = std::filesystem;

namespace quillory::profile {

// Empty strings and empty lists add no prompt line, so an untouched template renders just the
// heading and the "Banned AI cliches" line.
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

// The row order is the order of the prompt lines, whatever the order in the file. A key without a
// row is still parsed into the profile but is not rendered.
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

// The parser resolves the "!!" shorthand to this prefix, so "!!int" arrives as
// "tag:yaml.org,2002:int".
constexpr std::string_view CORE_TAG = "tag:yaml.org,2002:";

[[noreturn]] void fail(const std::string& reason) { throw std::runtime_error(reason); }

std::string where(const YAML::Mark& mark) {
  return "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

// Plain data only: YAML's own tags; "?" is a plain scalar, "!" a quoted one.
void check_tag(const std::string& tag, const YAML::Mark& mark) {
  if (tag.empty() || tag == "?" || tag == "!") return;
  static constexpr std::array<std::string_view, 8> allowed{"str",  "int", "float", "bool",
                                                           "null", "seq", "map",   "timestamp"};
  // The min keeps substr from throwing on a tag shorter than the prefix. Such a tag leaves an
  // empty name and then fails the starts_with test: "!!int" gives "int" and passes, "!x" is
  // refused.
  const std::string_view name = std::string_view(tag).substr(std::min(tag.size(), CORE_TAG.size()));
  if (tag.starts_with(CORE_TAG) && std::find(allowed.begin(), allowed.end(), name) != allowed.end()) return;
  fail("unsupported tag " + tag + " at " + where(mark));
}

// A node as the parser reports it. An alias is a second reference to the same node, so a
// document with aliases stays as small as its text; expansion is counted later.
struct Node {
  enum class Kind { Null, Scalar, List, Map };
  Kind kind = Kind::Null;
  bool text = false;  // quoted or tagged !!str: a text, whatever it looks like
  std::string scalar;
  std::vector<std::size_t> children;  // a list's items; a mapping's keys and values, alternating
};

// Collects one document's nodes from the parser's events. Throws on a tag that is not plain
// data, nesting past MAX_DEPTH (which also bounds the parser's own recursion) and an alias
// to a value that contains it.
class Builder final : public YAML::EventHandler {
 public:
  // Links between nodes are indexes, not pointers, because the vector moves its elements as it
  // grows. A collection is added before its children, which is why the root comes first.
  std::vector<Node> nodes;  // nodes[0] is the document's root
  YAML::Mark start;

  void OnDocumentStart(const YAML::Mark& mark) override { start = mark; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { add(Node{}, anchor); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    const auto it = anchors_.find(anchor);
    if (it == anchors_.end()) fail("unknown alias at " + where(mark));
    // A collection still in open_ is not finished, so an alias to it would close a cycle and
    // expansion could not reach an end. Aliases to finished values are fine, however often they
    // repeat.
    if (std::find(open_.begin(), open_.end(), it->second) != open_.end())
      fail("the alias at " + where(mark) + " refers to a value that contains it");
    attach(it->second);
  }
  void OnScalar(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    check_tag(tag, mark);
    // A quoted "false" or "0" is marked as text and so survives is_left_out, which drops the same
    // words when they are plain.
    Node node{Node::Kind::Scalar, tag == "!" || tag == std::string(CORE_TAG) + "str", value, {}};
    add(std::move(node), anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(Node::Kind::List, tag, mark, anchor);
  }
  void OnSequenceEnd() override { open_.pop_back(); }
  void OnMapStart(const YAML::Mark& mark, const std::string& tag, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(Node::Kind::Map, tag, mark, anchor);
  }
  void OnMapEnd() override { open_.pop_back(); }

 private:
  // The child goes to the innermost open collection; the root has none around it and is attached
  // nowhere. A mapping's key and value events arrive in turn, which gives the alternating
  // children.
  void attach(std::size_t id) {
    if (!open_.empty()) nodes[open_.back()].children.push_back(id);
  }
  std::size_t add(Node node, YAML::anchor_t anchor) {
    const std::size_t id = nodes.size();
    nodes.push_back(std::move(node));
    // The anchor is recorded before the collection's children arrive, so an alias inside the
    // collection is found here and then refused as a cycle.
    if (anchor != YAML::NullAnchor) anchors_[anchor] = id;
    attach(id);
    return id;
  }
  void open(Node::Kind kind, const std::string& tag, const YAML::Mark& mark, YAML::anchor_t anchor) {
    check_tag(tag, mark);
    // Testing before the push lets exactly MAX_DEPTH collections be open at once; the next one is
    // refused.
    if (open_.size() >= MAX_DEPTH)
      fail("values are nested more than " + std::to_string(MAX_DEPTH) + " levels deep at " + where(mark));
    Node node;
    node.kind = kind;
    // add runs before the push, so the new node is attached to its parent. Pushed first, it would
    // become its own child.
    open_.push_back(add(std::move(node), anchor));
  }

  // The collections being filled, from the root to the innermost. Each start event pushes one and
  // its end event pops it.
  std::vector<std::size_t> open_;
  std::unordered_map<YAML::anchor_t, std::size_t> anchors_;
};

// Stops the parser at the first event of a document that should not be there.
class SecondDocument final : public YAML::EventHandler {
 public:
  // Not derived from any exception class, so parse_profile can tell it from the parser's own
  // errors.
  struct Found {
    YAML::Mark mark;
  };
  void OnDocumentStart(const YAML::Mark& mark) override { throw Found{mark}; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { throw Found{mark}; }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { throw Found{mark}; }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t, const std::string&) override {
    throw Found{mark};
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    throw Found{mark};
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    throw Found{mark};
  }
  void OnMapEnd() override {}
};

// YAML 1.2 core schema, with plain comparisons: regular expressions recurse per character
// and overflow a small thread stack on a long scalar.
bool is_null_word(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}
bool is_false_word(std::string_view s) { return s == "false" || s == "False" || s == "FALSE"; }

// An empty string gives false, so a bare "0x" or an exponent without digits does not pass as a
// number.
bool all_of(std::string_view s, std::string_view chars) {
  return !s.empty() && s.find_first_not_of(chars) == std::string_view::npos;
}

// Whether a plain scalar is a number, and if so whether it is zero.
enum class Number { None, Zero, NonZero };

// For "-0.0e5" the sign goes first, the exponent "5" is checked and cut off, and the mantissa
// "0.0" splits into "0" and "0", giving Zero. "1." is NonZero, while "." has no digit and gives
// None.
Number classify_number(std::string_view s) {
  constexpr std::string_view DIGITS = "0123456789";
  const auto zero_if = [](bool zero) { return zero ? Number::Zero : Number::NonZero; };
  // Octal and hexadecimal are tried before the sign is removed, so "-0x0" is no number. They also
  // come before the exponent search, which would otherwise take the "e" of "0x1e" for an exponent.
  if (s.starts_with("0o") && all_of(s.substr(2), "01234567")) return zero_if(all_of(s.substr(2), "0"));
  if (s.starts_with("0x") && all_of(s.substr(2), "0123456789abcdefABCDEF"))
    return zero_if(all_of(s.substr(2), "0"));
  // [-+]? ( .digits | digits ( . digits* )? ) ( [eE] [-+]? digits )?
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) s.remove_prefix(1);
  // With no exponent the min turns npos into the length, and the mantissa is then the whole
  // string.
  const std::size_t e = std::min(s.find_first_of("eE"), s.size());
  if (e < s.size()) {
    std::string_view exponent = s.substr(e + 1);
    if (!exponent.empty() && (exponent.front() == '-' || exponent.front() == '+')) exponent.remove_prefix(1);
    if (!all_of(exponent, DIGITS)) return Number::None;
  }
  const std::string_view mantissa = s.substr(0, e);
  const std::size_t dot = std::min(mantissa.find('.'), mantissa.size());
  const std::string_view whole = mantissa.substr(0, dot);
  // Without a dot, dot equals the length and dot + 1 would make substr throw; the min yields an
  // empty fraction instead.
  const std::string_view fraction = mantissa.substr(std::min(dot + 1, mantissa.size()));
  const bool has_dot = dot < mantissa.size();
  const bool ok = whole.empty() ? (has_dot && all_of(fraction, DIGITS))
                                : (all_of(whole, DIGITS) && (fraction.empty() || all_of(fraction, DIGITS)));
  if (!ok) return Number::None;
  // The exponent plays no part here, since zero times any power of ten is still zero: "0e9" is
  // Zero.
  return zero_if(whole.find_first_not_of('0') == std::string_view::npos &&
                 fraction.find_first_not_of('0') == std::string_view::npos);
}

// Null, false and zero values are left out of the prompt.
bool is_left_out(const Node& node) {
  if (node.kind == Node::Kind::Null) return true;
  // Lists are not tested for emptiness, because to_profile handles them before it asks this.
  if (node.kind == Node::Kind::Map) return node.children.empty();
  if (node.kind != Node::Kind::Scalar || node.text) return false;
  return is_null_word(node.scalar) || is_false_word(node.scalar) ||
         classify_number(node.scalar) == Number::Zero;
}

// Text forms of values with aliases expanded, within the expansion limits.
class Expander {
 public:
  explicit Expander(const std::vector<Node>& nodes) : nodes_(nodes) {}

  // A scalar comes back as its own text, a null as an empty string, and a list or mapping in
  // YAML's one-line flow form. Plain false and 0 are kept here, so "humor: 0" disappears but a
  // list item 0 is shown.
  std::string text_form(std::size_t id) {
    const Node& node = visit(id, 1);
    if (node.kind == Node::Kind::Null) return "";
    if (node.kind == Node::Kind::Scalar) {
      if (!node.text && is_null_word(node.scalar)) return "";
      spend(node.scalar.size());
      return node.scalar;
    }
    YAML::Emitter out;
    out << YAML::Flow;
    emit(out, id, 1);
    // emit only checks its growing output against the limit; the finished size is charged once,
    // here.
    spend(out.size());
    return out.c_str();
  }

 private:
  // Counts visits, not distinct nodes: a value reached through two aliases costs twice. Lists that
  // each hold two aliases to the list before double at every step, so a short file could otherwise
  // expand enormously.
  const Node& visit(std::size_t id, std::size_t depth) {
    if (++visited_ > MAX_EXPANDED_NODES)
      fail("its aliases expand to more than " + std::to_string(MAX_EXPANDED_NODES) + " values");
    // The Builder's limit covers nesting as written. An alias deep in one value can point to
    // another deep value, so the expanded depth is checked again, which also bounds the recursion
    // of emit.
    if (depth > MAX_DEPTH)
      fail("its aliases nest values more than " + std::to_string(MAX_DEPTH) + " levels deep");
    return nodes_[id];
  }
  void spend(std::size_t bytes) {
    check_room(bytes);
    bytes_ += bytes;
  }
  // Tests the bytes already charged plus the pending ones without charging them, so emit can call
  // it repeatedly on the same growing output.
  void check_room(std::size_t pending) const {
    if (bytes_ + pending > MAX_EXPANDED_BYTES)
      fail("its values come to more than " + std::to_string(MAX_EXPANDED_BYTES / 1024) +
           " KB of text once aliases are expanded");
  }
  // Aliases are expanded and tags left out: the prompt shows values, not YAML's machinery.
  void emit(YAML::Emitter& out, std::size_t id, std::size_t depth) {
    // text_form has already visited the node at depth 1; a second visit would count it twice.
    const Node& node = depth == 1 ? nodes_[id] : visit(id, depth);
    switch (node.kind) {
      case Node::Kind::Null:
        out << YAML::Null;
        break;
      case Node::Kind::Scalar:
        out << node.scalar;
        break;
      case Node::Kind::List:
        out << YAML::BeginSeq;
        for (std::size_t child : node.children) emit(out, child, depth + 1);
        out << YAML::EndSeq;
        break;
      case Node::Kind::Map:
        out << YAML::BeginMap;
        for (std::size_t i = 0; i + 1 < node.children.size(); i += 2) {
          out << YAML::Key;
          emit(out, node.children[i], depth + 1);
          out << YAML::Value;
          emit(out, node.children[i + 1], depth + 1);
        }
        out << YAML::EndMap;
        break;
    }
    // Checking after every node stops a runaway expansion while the output is still near the
    // limit, not after it is complete.
    check_room(out.size());
  }

  // A reference, so the nodes must outlive the expander.
  const std::vector<Node>& nodes_;
  // Both totals run across all the values of a profile, because to_profile uses one expander for
  // the whole of it.
  std::size_t visited_ = 0;
  std::size_t bytes_ = 0;
};

// Needs a root that is a mapping, which parse_profile checks beforehand. Entries keep the order of
// the file.
Profile to_profile(const std::vector<Node>& nodes) {
  Profile profile;
  Expander expander(nodes);
  // The views point into the nodes' own strings, which stay put because the vector is not changed
  // here.
  std::unordered_set<std::string_view> seen;
  const auto& pairs = nodes.front().children;
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const Node& key = nodes[pairs[i]];
    // A key that is itself a list, mapping or null is skipped, and of a repeated key the first
    // value wins. Skipped values are not expanded and cost nothing against the limits.
    if (key.kind != Node::Kind::Scalar || !seen.insert(key.scalar).second) continue;
    const std::size_t value_id = pairs[i + 1];
    const Node& value = nodes[value_id];
    Entry entry;
    entry.key = key.scalar;
    if (value.kind == Node::Kind::List) {
      entry.is_list = true;
      // Each item becomes one string; a list within the list arrives as flow text.
      for (std::size_t item : value.children) entry.items.push_back(expander.text_form(item));
    } else if (!is_left_out(value)) {
      entry.text = expander.text_form(value_id);
    }
    // A left-out value still gets its entry, with empty text, so the key remains visible to
    // callers.
    profile.push_back(std::move(entry));
  }
  return profile;
}

std::string size_text(std::uintmax_t bytes) {
  char buffer[32];
  if (bytes >= 1024 * 1024) {
    std::snprintf(buffer, sizeof buffer, "%.1f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  } else {
    // Rounds up, so a size just above a whole number of KB shows as the next one: 1025 bytes give
    // (1025 + 1023) / 1024 = 2 KB.
    std::snprintf(buffer, sizeof buffer, "%ju KB", (bytes + 1023) / 1024);
  }
  return buffer;
}

void check_size(std::uintmax_t bytes) {
  if (bytes > MAX_BYTES)
    fail("the file is " + size_text(bytes) + "; a voice profile holds at most " + size_text(MAX_BYTES));
}
}  // namespace

// An existing file is left alone even when it is empty, so the user's edits are not overwritten.
void ensure_profile_file() {
  paths::ensure_dirs();
  const fs::path& path = paths::VOICE_PROFILE_PATH();
  if (fs::exists(path)) return;
  // Never half a template: a file that exists is never written again.
  files::write_file_atomically(path, std::string(TEMPLATE), files::PRIVATE);
}

// Gives nothing when there is no document or its root is not a mapping; text that breaks the YAML
// rules or a limit throws instead.
std::optional<Profile> parse_profile(std::string_view yaml) {
  check_size(yaml.size());
  // The parser reads from a stream; a view's bytes are not copied.
  struct ViewBuffer : std::streambuf {
    // setg wants non-const pointers, but only a get area is set up and nothing is written through
    // it. When it is used up, the default underflow reports the end of the input.
    explicit ViewBuffer(std::string_view bytes) {
      char* begin = const_cast<char*>(bytes.data());
      setg(begin, begin, begin + bytes.size());
    }
  } buffer(yaml);
  std::istream in(&buffer);
  YAML::Parser parser(in);
  Builder builder;
  try {
    // One document and a look at whether another follows: yaml-cpp 0.7 and 0.8 report a
    // document without moving on for some input (a lone ","), so LoadAll's "until no
    // document is left" never ends.
    if (!parser.HandleNextDocument(builder)) return std::nullopt;
    SecondDocument second;
    parser.HandleNextDocument(second);
  } catch (const SecondDocument::Found& found) {
    // A mark at the first document's own start means the parser did not move on, so the text is
    // unreadable rather than followed by a second document.
    if (found.mark.pos == builder.start.pos) fail("cannot read the YAML at " + where(found.mark));
    fail("a second YAML document starts at " + where(found.mark) + "; a profile is a single document");
  } catch (const YAML::Exception& e) {
    // Only the parser's errors are reworded. The Builder's refusals are plain runtime errors that
    // neither handler catches, so they leave with the position already in their text.
    fail(where(e.mark) + ": " + e.msg);
  }
  if (builder.nodes.empty() || builder.nodes.front().kind != Node::Kind::Map) return std::nullopt;
  return to_profile(builder.nodes);
}

std::optional<Profile> load_profile() {
  const fs::path& path = paths::VOICE_PROFILE_PATH();
  try {
    // A missing file is an ordinary case and is not logged.
    if (!fs::exists(path)) return std::nullopt;
    check_size(fs::file_size(path));  // a huge file is refused before it is read
    const std::string bytes = files::read_file(path);
    text::check_utf8(bytes);
    return parse_profile(bytes);
  } catch (const std::exception& e) {
    say("Profile", "Load failed: " + path.filename().string() + ": " + e.what());
    return std::nullopt;
  }
}

std::string render_for_prompt(const Profile& profile) {
  std::vector<std::string> lines;
  for (const auto& field : FIELDS) {
    // Keys match exactly, case included, so "Tone" in the file does not fill the "tone" line.
    const auto entry =
        std::find_if(profile.begin(), profile.end(), [&](const Entry& e) { return e.key == field.key; });
    if (entry == profile.end()) continue;
    std::string shown;
    if (entry->is_list) {
      for (const auto& item : entry->items) {
        if (text::is_blank(item)) continue;
        // Blank items are skipped before the separator is added, so "delve", " ", "unlock" gives
        // "delve, unlock".
        if (!shown.empty()) shown += ", ";
        shown += item;
      }
    } else if (!text::is_blank(entry->text)) {
      shown = entry->text;
    }
    if (!shown.empty()) lines.push_back(std::string("- ") + field.label + ": " + shown);
  }
  // Without any line the heading is dropped too, so the prompt does not announce a voice it fails
  // to describe.
  if (lines.empty()) return "";
  std::string out = "Write in THIS writer's voice:";
  for (const auto& line : lines) out += "\n" + line;
  return out;
}

}  // namespace quillory::profile
