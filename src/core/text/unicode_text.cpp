/*
 * Converts text between UTF-8 and UTF-32 without losing bytes, and builds trimming, case mapping
 * and word splitting on top. sequence_length is the one judge of valid UTF-8: decoding, checking
 * and validating all go through it. The functions ending in _utf8 that trim or change case decode,
 * work on code points and encode again, while ascii_words and folded_word work on the bytes
 * directly. Case mapping takes a further detour through UTF-16 for ICU. No mutable state is
 * shared, so calls may come in any order.
 */
#include "core/text/unicode_text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cctype>
#include <stdexcept>

namespace quillory::text {

namespace {

// A stray byte b (0x80..0xFF) travels as U+DC00 + b, i.e. U+DC80..U+DCFF.
constexpr char32_t ESCAPED_BYTE = 0xDC00;

// Length of the valid UTF-8 sequence starting at i, or 0.
size_t sequence_length(std::string_view s, size_t i, char32_t& out) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  size_t n;
  char32_t cp;
  char32_t min;
  if ((c & 0xE0) == 0xC0)
    n = 2, cp = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0)
    n = 3, cp = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0)
    n = 4, cp = c & 0x07, min = 0x10000;
  else
    return 0;
  // A sequence cut off by the end of the text is invalid, and this test must come before the loop
  // reads its bytes.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // min rejects overlong forms: C0 80 gives 0, below 0x80. Surrogates are refused so that ED B2 80
  // (U+DC80) in the input cannot be mistaken for an escaped byte; its three bytes are escaped one
  // by one instead and round-trip.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return n;
}

// Offset of the first byte outside a valid sequence, or npos.
size_t first_invalid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    const size_t n = sequence_length(s, i, c);
    if (n == 0) return i;
    i += n;
  }
  return std::string_view::npos;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// ICU's case mappings work on UTF-16. The escaped bytes U+DC80..U+DCFF are lone low
// surrogates there, which ICU passes through unchanged and no high surrogate precedes.
std::u16string to_utf16(std::u32string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      // 0xD7C0 is 0xD800 less 0x10000 >> 10, which takes the offset off in one step: U+1F600 gives
      // D7C0 + 7D = D83D, then DC00 + 200 = DE00.
      out.push_back(static_cast<char16_t>(0xD7C0 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
    }
  }
  return out;
}

std::u32string from_utf16(const std::u16string& text) {
  std::u32string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // Joins a high surrogate directly followed by a low one; a lone surrogate falls through
    // unchanged, which brings escaped bytes back as they went in.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    out.push_back(c);
  }
  return out;
}

// Maps the text as a whole, so ICU sees context and the length may change. The "" locale is the
// root; a null one would mean the process default.
template <class Mapping>
std::u32string map_case(std::u32string_view text, Mapping mapping) {
  const std::u16string src = to_utf16(text);
  std::u16string dest(src.size() + 8, u'\0');
  for (;;) {
    // Reset on each round, as ICU functions return at once when handed a failed status.
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n =
        mapping(reinterpret_cast<UChar*>(dest.data()), static_cast<int32_t>(dest.size()),
                reinterpret_cast<const UChar*>(src.data()), static_cast<int32_t>(src.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow n is the full length needed, so the second round fits. A result that fills the
      // buffer exactly leaves no room for a terminator, which ICU reports as a warning, not a
      // failure.
      dest.resize(static_cast<size_t>(n));
      continue;
    }
    if (U_FAILURE(status)) return std::u32string(text);  // cannot happen with valid arguments; keep the text
    dest.resize(static_cast<size_t>(n));
    return from_utf16(dest);
  }
}

}  // namespace

std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    char32_t c;
    const size_t n = sequence_length(bytes, i, c);
    if (n == 0) {
      // Escapes one byte and tries again at the next, so a good character after a broken one is
      // kept: E2 82 41 becomes U+DCE2, U+DC82, "A".
      out += ESCAPED_BYTE + static_cast<unsigned char>(bytes[i]);
      ++i;
    } else {
      out += c;
      i += n;
    }
  }
  return out;
}

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c >= ESCAPED_BYTE + 0x80 && c <= ESCAPED_BYTE + 0xFF)
      out += static_cast<char>(c - ESCAPED_BYTE);
    else
      append_utf8(out, c);
  }
  return out;
}

void check_utf8(std::string_view bytes) {
  if (const size_t at = first_invalid(bytes); at != std::string_view::npos)
    throw std::runtime_error("invalid UTF-8 at byte " + std::to_string(at));
}

bool is_valid_utf8(std::string_view bytes) { return first_invalid(bytes) == std::string_view::npos; }

namespace detail {

// Escaped bytes are surrogates to ICU, neither alphanumeric nor white space, so trim stops at
// them.
bool is_word_char_slow(char32_t c) { return u_isalnum(static_cast<UChar32>(c)); }

bool is_space_slow(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

char32_t fold_slow(char32_t c) {
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT));
}

}  // namespace detail

// The result points into the caller's buffer, which must outlive it.
std::u32string_view trim(std::u32string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && is_space(text[b])) ++b;
  while (e > b && is_space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::string trim_utf8(std::string_view text) { return encode_utf8(trim(decode_utf8(text))); }

bool is_blank(std::string_view text) { return trim(decode_utf8(text)).empty(); }

std::u32string lower(std::u32string_view text) { return map_case(text, u_strToLower); }
std::u32string upper(std::u32string_view text) { return map_case(text, u_strToUpper); }

std::string lower_utf8(std::string_view text) { return encode_utf8(lower(decode_utf8(text))); }
std::string upper_utf8(std::string_view text) { return encode_utf8(upper(decode_utf8(text))); }

int word_count(std::string_view text) {
  int words = 0;
  bool in_word = false;
  for (const char32_t c : decode_utf8(text)) {
    const bool space = is_space(c);
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

std::vector<std::string> ascii_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

// Punctuation inside the word stays: "(Don't!)" becomes "don't". The casts to unsigned char
// matter, since the cctype functions are undefined for other negative values than EOF.
std::string folded_word(std::string_view word) {
  std::size_t a = 0, b = word.size();
  while (a < b && std::ispunct(static_cast<unsigned char>(word[a]))) ++a;
  while (b > a && std::ispunct(static_cast<unsigned char>(word[b - 1]))) --b;
  std::string out(word.substr(a, b - a));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace quillory::text
