#pragma once
// Code-point level helpers for the text pipeline. Texts travel as UTF-8; stages that
// compare characters work on UTF-32. Decoding is lossless: a byte that is not part of
// valid UTF-8 becomes U+DC80+byte and encodes back to the same byte, so a transcript with
// a broken sequence comes out of the pipeline with its bytes intact.

#include <string>
#include <string_view>

namespace quillory::text {

std::u32string decode_utf8(std::string_view bytes);
std::string encode_utf8(std::u32string_view text);

// Throws std::runtime_error naming the byte offset of the first invalid sequence.
void check_utf8(std::string_view bytes);

// A Unicode letter or decimal digit, or the underscore.
bool is_word_char(char32_t c);
// Unicode white space, as a writer's text may carry it (no-break space included).
bool is_space(char32_t c);
// Simple case folding: one code point to one, so lengths never change.
char32_t fold(char32_t c);

std::u32string_view trim(std::u32string_view text);
std::string trim_utf8(std::string_view text);
bool is_blank(std::string_view text);

}  // namespace quillory::text
