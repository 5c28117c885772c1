#pragma once
// Internals of the commands module, shared with its tests and benchmark only. Texts are
// UTF-32 so that lengths count characters; bytes that are not UTF-8 are carried as the lone
// surrogates U+DC80..U+DCFF and written back as the same bytes. Characters are classed by
// text/unicode_text.h.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace quillory::commands::detail {

using Text = std::u32string;
using TextView = std::u32string_view;

// Phrases set apart from running speech, in the order the passes run: longer phrases before
// the shorter ones they contain ("start a new section" before "new section").
inline constexpr std::array<TextView, 11> SPLITTABLE{U"new paragraph",
                                                     U"bullet list",
                                                     U"numbered list",
                                                     U"end list",
                                                     U"start a new section",
                                                     U"new section",
                                                     U"undo that",
                                                     U"keep that as written",
                                                     U"mark this as an idea",
                                                     U"i need a source for this",
                                                     U"replace the last sentence with"};

// "⟦KEEP{n}⟧" with U+27E6 and U+27E7.
inline constexpr TextView PLACEHOLDER_OPEN = U"\u27E6KEEP";
inline constexpr TextView PLACEHOLDER_CLOSE = U"\u27E7";

// The first "⟦KEEP{digits}⟧" in UTF-8 text: (offset, length) in bytes, or (size, 0).
std::pair<std::size_t, std::size_t> find_token(std::string_view text);
// n of a whole token "⟦KEEP{n}⟧" written as std::to_string writes n; nothing otherwise.
std::optional<std::uint64_t> token_number(std::string_view token);
// The digit strings of the tokens a text already holds.
std::unordered_set<std::string> token_numbers(std::string_view text);

Text decode(std::string_view utf8);
std::string encode(TextView text);

std::vector<Text> split_sentences(TextView text);
Text norm(TextView sentence);                         // trimmed, end punctuation off, lower-cased
Text rest_after(TextView sentence, TextView phrase);  // the command's content, in its own case

struct Block {
  enum class Type { para, heading, subheading, quote, divider, bullet, numbered, marker };
  Type type = Type::para;
  Text text;                    // heading, subheading, quote, marker
  std::vector<Text> sentences;  // para
  std::vector<Text> items;      // bullet, numbered
};

struct Doc {
  std::vector<Block> blocks;

  Block& current_para();
  void add_sentence(Text sentence);
  void add_block(Block block);
  void start_list(Block::Type kind);
  void end_list();
  Text pop_last_unit();  // empty when no unit is left
  void replace_last_unit(Text text);
  Text render() const;
};

}  // namespace quillory::commands::detail
