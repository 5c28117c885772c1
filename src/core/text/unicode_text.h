#pragma once
// The one UTF-8 codec and the one rule for words, white space and case, for every module
// that handles text by character. Texts travel as UTF-8; code that compares characters
// works on UTF-32. Decoding is lossless: a byte that is not part of valid UTF-8 becomes
// U+DC80+byte and encodes back to the same byte, so a transcript with a broken sequence
// comes out of the pipeline with its bytes intact. Pure functions, callable from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace quillory::text {

std::u32string decode_utf8(std::string_view bytes);
std::string encode_utf8(std::u32string_view text);

// Throws std::runtime_error naming the byte offset of the first invalid sequence.
void check_utf8(std::string_view bytes);
// Strict UTF-8: no overlong forms, surrogates or values past U+10FFFF.
bool is_valid_utf8(std::string_view bytes);

namespace detail {
bool is_word_char_slow(char32_t c);
bool is_space_slow(char32_t c);
char32_t fold_slow(char32_t c);
}  // namespace detail

// A Unicode letter or decimal digit, or the underscore.
inline bool is_word_char(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  return detail::is_word_char_slow(c);
}

// Unicode white space, as a writer's text may carry it (no-break space included).
inline bool is_space(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  return detail::is_space_slow(c);
}

// Simple case folding: one code point to one, so lengths never change.
inline char32_t fold(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  return detail::fold_slow(c);
}

std::u32string_view trim(std::u32string_view text);
std::string trim_utf8(std::string_view text);
bool is_blank(std::string_view text);

// Runs of bytes between ASCII white space: words as the speech checks compare them.
std::vector<std::string> ascii_words(std::string_view text);
// A word as those checks compare it: the ASCII punctuation around it dropped and ASCII
// letters lower-cased ("Hello," and "hello" are one word); "" when nothing is left.
std::string folded_word(std::string_view word);

// Full case mappings of the root locale (no Turkish dotless i), context included (final
// sigma): one character may become several ("İ" lowers to "i" and U+0307).
std::u32string lower(std::u32string_view text);
std::u32string upper(std::u32string_view text);

// The same on UTF-8; escaped stray bytes pass unchanged.
std::string lower_utf8(std::string_view text);
std::string upper_utf8(std::string_view text);

// Runs of characters that are not white space (is_space); stray bytes belong to words.
int word_count(std::string_view text);

}  // namespace quillory::text
