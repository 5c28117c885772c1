#include "core/text/commands.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <tuple>
#include <unordered_set>
#include <utility>

#include "core/text/commands_detail.h"
#include "core/text/unicode_text.h"

namespace quillory::commands {
namespace detail {
namespace {

using text::is_space;
using text::is_word_char;
using text::trim;

bool is_end_mark(char32_t c) { return c == U'.' || c == U'!' || c == U'?'; }

bool word_break_at(TextView text, size_t at) { return at >= text.size() || !is_word_char(text[at]); }

TextView trim_end_run(TextView text, TextView chars) {
  while (!text.empty() && chars.find(text.back()) != TextView::npos) text.remove_suffix(1);
  return text;
}

// The text being split, with one byte per character beside it for finding phrases at memchr
// speed: ASCII lower-cased, a character whose simple case folding is ASCII folded (the Kelvin
// sign is "k"), anything else 0x80, which no phrase holds. Since a phrase's spaces are plain
// spaces, a no-break space inside a phrase is no match, as in a character-by-character compare.
struct Passes {
  Text text, next;
  std::string folded, next_folded;

  explicit Passes(TextView input) {
    // Each match adds at most one character; room for growth spares reallocations.
    const size_t room = input.size() + input.size() / 8 + 64;
    text.reserve(room);
    next.reserve(room);
    folded.reserve(room);
    next_folded.reserve(room);
    text = input;
    for (const char32_t c : text) {
      const char32_t f = text::fold(c);
      folded.push_back(static_cast<char>(f < 0x80 ? f : 0x80));
    }
  }

  bool matches_at(size_t at, std::string_view phrase) const {
    return at <= folded.size() && std::string_view(folded).substr(at).starts_with(phrase);
  }
  // The output of a pass is built only once it finds a match; most phrases are absent from
  // most dictations.
  void begin_output(bool& found) {
    if (found) return;
    found = true;
    next.clear();
    next_folded.clear();
  }
  void copy(size_t from, size_t to) {
    next.append(text, from, to - from);
    next_folded.append(folded, from, to - from);
  }
  void full_stop() {
    next += U". ";
    next_folded += ". ";
  }
  void finish(bool found, size_t copied) {
    if (!found) return;
    copy(copied, text.size());
    text.swap(next);
    folded.swap(next_folded);
  }
};

// Break before: a whitespace run directly followed by the phrase (and a word break) becomes
// ". ", unless it follows a sentence end. The run inside "start a new section" is left to
// that longer phrase when the shorter "new section" is processed.
void break_before(Passes& p, std::string_view phrase) {
  constexpr std::string_view START_A = "start a";
  const bool new_section = phrase == "new section";
  const TextView text = p.text;
  bool found = false;
  size_t copied = 0;
  for (size_t at = p.folded.find(phrase); at != std::string::npos; at = p.folded.find(phrase, at + 1)) {
    if (at == 0 || !is_space(text[at - 1]) || !word_break_at(text, at + phrase.size())) continue;
    size_t run = at - 1;  // the whole run, whatever its length
    while (run > 0 && is_space(text[run - 1])) --run;
    if (run > 0 && is_end_mark(text[run - 1])) continue;
    if (new_section && at - run == 1 && text[run] == U' ' && run >= START_A.size() &&
        p.matches_at(run - START_A.size(), START_A) &&
        (run == START_A.size() || !is_word_char(text[run - START_A.size() - 1]))) {
      continue;
    }
    p.begin_output(found);
    p.copy(copied, run);
    p.full_stop();
    copied = at;
  }
  p.finish(found, copied);
}

// Break after: the phrase (at a word start), an optional "," or ".", and a whitespace run
// before a letter become the phrase and ". ". A digit, punctuation or the end of the text
// after the phrase gets no break.
void break_after(Passes& p, std::string_view phrase) {
  const TextView text = p.text;
  bool found = false;
  size_t copied = 0;
  for (size_t at = p.folded.find(phrase); at != std::string::npos; at = p.folded.find(phrase, at + 1)) {
    if (at < copied || (at > 0 && is_word_char(text[at - 1]))) continue;
    size_t k = at + phrase.size();
    if (k < text.size() && (text[k] == U',' || text[k] == U'.')) ++k;
    size_t r = k;
    while (r < text.size() && is_space(text[r])) ++r;
    // Any letter, not only A to Z: "new paragraph Émile arrived" must break like
    // "new paragraph Emile arrived", or the command words would stay in the text.
    if (r == k || r == text.size() || !u_isalpha(static_cast<UChar32>(text[r]))) continue;
    p.begin_output(found);
    p.copy(copied, at + phrase.size());
    p.full_stop();
    copied = r;
  }
  p.finish(found, copied);
}

bool is_break_after_phrase(TextView phrase) {
  return phrase != U"mark this as an idea" && phrase != U"replace the last sentence with";
}

// "Begins with" for the commands that take content: the phrase must end at a word break,
// so a sentence that merely starts with a command's letters ("Headings matter.", "Quoted
// from the paper.", "mark this as an ideal") stays ordinary text.
bool begins_with_word(TextView normal, TextView phrase) {
  return normal.starts_with(phrase) && word_break_at(normal, phrase.size());
}

Block make_block(Block::Type type, Text text = {}) {
  Block block;
  block.type = type;
  block.text = std::move(text);
  return block;
}

bool holds_unit(const Block& block) {
  switch (block.type) {
    case Block::Type::para:
      return !block.sentences.empty();
    case Block::Type::bullet:
    case Block::Type::numbered:
      return !block.items.empty();
    case Block::Type::heading:
    case Block::Type::subheading:
    case Block::Type::quote:
      return !block.text.empty();
    case Block::Type::divider:
    case Block::Type::marker:
      return false;
  }
  return false;
}

bool is_list(const Block& block) {
  return block.type == Block::Type::bullet || block.type == Block::Type::numbered;
}

// Trims out[from..] in place.
void trim_from(Text& out, size_t from) {
  const TextView piece = trim(TextView(out).substr(from));
  const size_t lead = static_cast<size_t>(piece.data() - (out.data() + from));
  out.erase(from + lead + piece.size());
  out.erase(from, lead);
}

// Appends the block's markdown to `out`; a block that gives nothing appends nothing.
void render_block(const Block& block, Text& out) {
  const size_t start = out.size();
  switch (block.type) {
    case Block::Type::para:
      for (const auto& s : block.sentences) {
        if (s.empty()) continue;
        if (out.size() > start) out += U' ';
        out += s;
      }
      trim_from(out, start);
      return;
    case Block::Type::heading:
    case Block::Type::subheading:
    case Block::Type::quote:
      if (block.text.empty()) return;
      out += block.type == Block::Type::heading      ? U"## "
             : block.type == Block::Type::subheading ? U"### "
                                                     : U"> ";
      out += block.text;
      return;
    case Block::Type::divider:
      out += U"---";
      return;
    case Block::Type::bullet:
    case Block::Type::numbered: {
      size_t number = 0;
      for (const auto& item : block.items) {
        if (item.empty()) continue;
        if (out.size() > start) out += U'\n';
        if (block.type == Block::Type::bullet) {
          out += U"- ";
        } else {
          const std::string digits = std::to_string(++number);
          out.append(digits.begin(), digits.end());
          out += U". ";
        }
        out += item;
      }
      return;
    }
    case Block::Type::marker:
      out += block.text;
      return;
  }
}

}  // namespace

// Strict UTF-8 (no overlong forms, surrogates or values past U+10FFFF); each byte outside a
// valid sequence is kept as an escape so that encode() gives it back.
Text decode(std::string_view utf8) { return text::decode_utf8(utf8); }

std::string encode(TextView text) { return text::encode_utf8(text); }

std::vector<Text> split_sentences(TextView input) {
  input = trim(input);
  if (input.empty()) return {};
  Passes passes(input);
  for (TextView phrase : SPLITTABLE) {
    const std::string ascii(phrase.begin(), phrase.end());  // the phrases are ASCII
    break_before(passes, ascii);
    if (is_break_after_phrase(phrase)) break_after(passes, ascii);
  }
  const Text& text = passes.text;
  std::vector<Text> sentences;
  const auto keep = [&](TextView piece) {
    piece = trim(piece);
    if (!piece.empty()) sentences.emplace_back(piece);
  };
  const TextView view = text;
  size_t start = 0;
  for (size_t i = 0; i + 1 < view.size(); ++i) {
    if (is_end_mark(view[i]) && is_space(view[i + 1])) {
      keep(view.substr(start, i + 1 - start));
      size_t j = i + 1;
      while (j < view.size() && is_space(view[j])) ++j;
      start = j;
      i = j - 1;
    }
  }
  keep(view.substr(std::min(start, view.size())));
  return sentences;
}

Text norm(TextView sentence) { return text::lower(trim(trim_end_run(trim(sentence), U".!?,"))); }

Text rest_after(TextView sentence, TextView phrase) {
  TextView rest = sentence.substr(std::min(phrase.size(), sentence.size()));
  while (!rest.empty() &&
         (is_space(rest.front()) || TextView(U",.:;").find(rest.front()) != TextView::npos)) {
    rest.remove_prefix(1);
  }
  return Text(trim(trim_end_run(rest, U".!?,")));
}

Block& Doc::current_para() {
  if (blocks.empty() || blocks.back().type != Block::Type::para) blocks.push_back(Block{});
  return blocks.back();
}

void Doc::add_sentence(Text sentence) {
  if (!blocks.empty() && is_list(blocks.back())) {
    blocks.back().items.emplace_back(trim(trim_end_run(sentence, U".")));
  } else {
    current_para().sentences.push_back(std::move(sentence));
  }
}

void Doc::add_block(Block block) { blocks.push_back(std::move(block)); }

void Doc::start_list(Block::Type kind) { blocks.push_back(make_block(kind)); }

void Doc::end_list() { blocks.push_back(Block{}); }

Text Doc::pop_last_unit() {
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    if (!holds_unit(*it)) continue;
    if (it->type == Block::Type::para || is_list(*it)) {
      auto& units = it->type == Block::Type::para ? it->sentences : it->items;
      Text unit = std::move(units.back());
      units.pop_back();
      return unit;
    }
    // A heading, subheading or quote keeps its place (still ending a paragraph or list) but
    // renders nothing.
    return std::exchange(it->text, Text());
  }
  return Text();
}

void Doc::replace_last_unit(Text text) {
  pop_last_unit();
  add_sentence(std::move(text));
}

Text Doc::render() const {
  size_t size = 0;
  for (const auto& block : blocks) {
    size += block.text.size() + 8;
    for (const auto& s : block.sentences) size += s.size() + 1;
    for (const auto& s : block.items) size += s.size() + 8;
  }
  Text out;
  out.reserve(size);
  for (const auto& block : blocks) {
    const size_t before = out.size();
    if (!out.empty()) out += U"\n\n";
    const size_t start = out.size();
    render_block(block, out);
    if (out.size() == start) out.resize(before);  // blocks that give nothing leave no gap
  }
  trim_from(out, 0);
  return out;
}

namespace {
constexpr std::string_view OPEN = "\u27E6KEEP", CLOSE = "\u27E7";
}  // namespace

std::pair<std::size_t, std::size_t> find_token(std::string_view text) {
  for (std::size_t at = text.find(OPEN); at != std::string_view::npos; at = text.find(OPEN, at + 1)) {
    std::size_t end = at + OPEN.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end > at + OPEN.size() && text.substr(end).starts_with(CLOSE)) return {at, end + CLOSE.size() - at};
  }
  return {text.size(), 0};
}

std::optional<std::uint64_t> token_number(std::string_view token) {
  if (!token.starts_with(OPEN) || !token.ends_with(CLOSE)) return std::nullopt;
  const std::string_view digits = token.substr(OPEN.size(), token.size() - OPEN.size() - CLOSE.size());
  // As std::to_string writes them: no leading zero, and few enough digits to fit.
  if (digits.empty() || digits.size() > 18 || (digits.size() > 1 && digits.front() == '0'))
    return std::nullopt;
  std::uint64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return number;
}

std::unordered_set<std::string> token_numbers(std::string_view text) {
  std::unordered_set<std::string> numbers;
  for (auto [at, length] = find_token(text); length > 0; std::tie(at, length) = find_token(text)) {
    numbers.emplace(text.substr(at + OPEN.size(), length - OPEN.size() - CLOSE.size()));
    text.remove_prefix(at + length);
  }
  return numbers;
}

}  // namespace detail

Processed process_commands(std::string_view transcript) {
  using namespace detail;
  using Type = Block::Type;
  Doc doc;
  std::vector<std::pair<Text, Text>> spans;
  // A token that the transcript itself holds (typed into a dictionary value, say) is text,
  // never a placeholder: its number is skipped, so restoring cannot nest what was not kept.
  const std::unordered_set<std::string> taken = token_numbers(transcript);
  std::size_t last = 0;
  const auto protect = [&](Text content) {
    std::string number;
    do number = std::to_string(++last);
    while (taken.contains(number));
    Text token = Text(PLACEHOLDER_OPEN) + Text(number.begin(), number.end()) + Text(PLACEHOLDER_CLOSE);
    spans.emplace_back(token, std::move(content));
    return token;
  };

  for (Text& sentence : split_sentences(decode(transcript))) {
    const Text n = norm(sentence);
    if (n == U"new paragraph") {
      doc.add_block(Block{});
    } else if (n == U"divider" || n == U"new section" || n == U"start a new section") {
      doc.add_block(make_block(Type::divider));
    } else if (n == U"bullet list") {
      doc.start_list(Type::bullet);
    } else if (n == U"numbered list") {
      doc.start_list(Type::numbered);
    } else if (n == U"end list") {
      doc.end_list();
    } else if (n == U"undo that") {
      doc.pop_last_unit();
    } else if (n == U"keep that as written") {
      Text unit = doc.pop_last_unit();
      if (!unit.empty()) doc.add_sentence(protect(std::move(unit)));
    } else if (begins_with_word(n, U"replace the last sentence with")) {
      Text content = rest_after(sentence, U"replace the last sentence with");
      if (!content.empty()) {
        doc.replace_last_unit(text::upper(TextView(content).substr(0, 1)) + content.substr(1) + U".");
      }
    } else if (begins_with_word(n, U"mark this as an idea")) {
      Text content = rest_after(sentence, U"mark this as an idea");
      if (content.empty()) content = doc.pop_last_unit();
      content = Text(trim(trim_end_run(content, U".")));
      if (!content.empty()) {
        doc.add_block(make_block(Type::marker, protect(U"[IDEA: " + content + U"]")));
      }
    } else if (n == U"i need a source for this" || n == U"source needed" || n == U"i need a source") {
      doc.add_block(make_block(Type::marker, protect(U"[SOURCE NEEDED]")));
    } else if (begins_with_word(n, U"subheading")) {
      doc.add_block(make_block(Type::subheading, rest_after(sentence, U"subheading")));
    } else if (begins_with_word(n, U"heading")) {
      doc.add_block(make_block(Type::heading, rest_after(sentence, U"heading")));
    } else if (begins_with_word(n, U"quote")) {
      Text content = rest_after(sentence, U"quote");
      if (!content.empty()) doc.add_block(make_block(Type::quote, content + U"."));
    } else {
      doc.add_sentence(std::move(sentence));
    }
  }

  Processed result{encode(doc.render()), {}};
  result.spans.reserve(spans.size());
  for (const auto& [token, content] : spans) result.spans.push_back({encode(token), encode(content)});
  return result;
}

std::string restore_protected(std::string_view text, const ProtectedMap& spans) {
  if (spans.empty()) return std::string(text);
  // The spans by token number, for lookups that stay fast on big maps; of two spans with the
  // same token the first counts.
  std::vector<std::pair<std::uint64_t, std::size_t>> by_number;
  by_number.reserve(spans.size());
  for (std::size_t i = 0; i < spans.size(); ++i) {
    if (const auto number = detail::token_number(spans[i].token)) by_number.emplace_back(*number, i);
  }
  std::stable_sort(by_number.begin(), by_number.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto find_span = [&](std::string_view token) -> std::optional<std::size_t> {
    const auto number = detail::token_number(token);
    if (!number) return std::nullopt;
    const auto it = std::lower_bound(by_number.begin(), by_number.end(), std::pair(*number, std::size_t{0}));
    if (it == by_number.end() || it->first != *number) return std::nullopt;
    return it->second;
  };

  // One pass that never rescans what it put back. A span's text may hold the tokens of
  // earlier spans (a kept unit kept again, or turned into an idea), which are put back in
  // place; within one token of the text each span is put back at most once, so the output
  // stays linear in the input whatever the map holds.
  struct Frame {
    std::string_view rest;
    std::size_t below;  // only spans numbered below this one may be put back here
  };
  std::vector<Frame> stack{{text, spans.size()}};
  std::vector<std::size_t> put_back_for(spans.size(), 0);
  std::size_t occurrence = 0;
  std::string out;
  out.reserve(text.size());
  while (!stack.empty()) {
    const std::string_view rest = stack.back().rest;
    const auto [at, length] = detail::find_token(rest);
    out.append(rest.substr(0, at));
    if (at == rest.size()) {
      stack.pop_back();
      continue;
    }
    const std::string_view token = rest.substr(at, length);
    stack.back().rest = rest.substr(at + length);
    const auto span = find_span(token);
    const bool nested = stack.size() > 1;
    if (!nested) ++occurrence;
    if (!span || *span >= stack.back().below || (nested && put_back_for[*span] == occurrence)) {
      out.append(token);
      continue;
    }
    put_back_for[*span] = occurrence;
    stack.push_back({spans[*span].text, *span});
  }
  return out;
}

}  // namespace quillory::commands
