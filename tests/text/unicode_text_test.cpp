/*
 * Pins down the UTF-8 helpers for decoding, character classes, case mapping, trimming and word
 * counting, with no state shared between tests. One rule runs through them: malformed bytes
 * survive. Decoding turns such a byte into a code point of its own in the U+DC80 to U+DCFF range,
 * encoding turns it back, and the other helpers treat it as ordinary content.
 */
#include "core/text/unicode_text.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace quillory::text {
namespace {

TEST(UnicodeText, DecodingIsLosslessAndStrict) {
  // An escaped byte is 0xDC00 plus its value, so 0xFF becomes U+DCFF. A bad sequence is escaped
  // byte by byte, as the cut-short E4 B8 shows. The NUL case needs explicit lengths, or its
  // strings would end at the NUL.
  const struct {
    const char* name;
    std::string bytes;
    std::u32string code_points;
    bool valid;
  } cases[] = {
      {"ASCII", "ok", U"ok", true},
      {"two, three and four bytes", "é中😀", U"é中😀", true},
      {"NUL is a character", std::string("a\0b", 3), std::u32string(U"a\0b", 3), true},
      {"stray byte", "a\xff", U"a\xDCFF", false},
      {"overlong slash", "\xc0\xaf", U"\xDCC0\xDCAF", false},
      {"encoded surrogate", "\xed\xa0\x80", U"\xDCED\xDCA0\xDC80", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", U"\xDCF4\xDC90\xDC80\xDC80", false},
      {"cut short", "x\xe4\xb8", U"x\xDCE4\xDCB8", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8(c.bytes), c.code_points) << c.name;
    // The round trip must hold for the invalid inputs as well.
    EXPECT_EQ(encode_utf8(decode_utf8(c.bytes)), c.bytes) << c.name;
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
  }
  try {
    check_utf8("abc\xe4\xb8");
    FAIL() << "accepted";
  } catch (const std::runtime_error& e) {
    // The position counts from zero and names the start of the bad sequence: "abc" fills bytes 0
    // to 2.
    EXPECT_STREQ(e.what(), "invalid UTF-8 at byte 3");
  }
}

TEST(UnicodeText, WhiteSpaceAndWordCharacters) {
  const struct {
    const char* name;
    char32_t c;
    // A character can be in neither class, such as the hyphen or the combining accent.
    bool space, word;
  } cases[] = {
      {"space", U' ', true, false},
      {"tab", U'\t', true, false},
      {"line feed", U'\n', true, false},
      {"file separator, as str.isspace", U'\x1c', true, false},
      {"next line", U'\x85', true, false},
      {"no-break space", U'\xa0', true, false},
      {"em space", U'\x2003', true, false},
      {"ideographic space", U'\x3000', true, false},
      {"zero-width space", U'\x200b', false, false},
      {"letter", U'q', false, true},
      {"digit", U'7', false, true},
      {"underscore", U'_', false, true},
      {"hyphen", U'-', false, false},
      {"accented letter", U'é', false, true},
      {"ideograph", U'中', false, true},
      {"Arabic-Indic digit", U'\x0663', false, true},
      {"combining acute", U'\x0301', false, false},
      {"superscript two", U'²', false, false},
      {"escaped byte", U'\xDCFF', false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_space(c.c), c.space) << c.name;
    EXPECT_EQ(is_word_char(c.c), c.word) << c.name;
  }
}

TEST(UnicodeText, CaseMappingsAreFullAndKeepStrayBytes) {
  EXPECT_EQ(lower_utf8("ÉCOLE Ab"), "école ab");
  EXPECT_EQ(upper_utf8("straße"), "STRASSE");  // one character becomes two
  EXPECT_EQ(lower_utf8("İ"), "i\u0307");       // root locale: no Turkish dotless rule
  EXPECT_EQ(lower_utf8("A\xffZ"), "a\xffz");
  EXPECT_EQ(lower(U"Ω😀\xDCFF"), U"ω😀\xDCFF");
  // fold maps one character to one character, so unlike upper_utf8 it cannot lengthen a text.
  EXPECT_EQ(fold(U'K'), U'k');
  EXPECT_EQ(fold(U'\x212A'), U'k');  // Kelvin sign
}

TEST(UnicodeText, TrimAndBlank) {
  EXPECT_EQ(trim(U"\u00a0 a b\n\u3000"), U"a b");
  EXPECT_EQ(trim_utf8("\t é \n"), "é");
  EXPECT_EQ(trim_utf8("\xff "), "\xff");
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\u00a0\u2003\n"));
  EXPECT_FALSE(is_blank(" . "));
  // A stray byte is content, not white space.
  EXPECT_FALSE(is_blank("\xff"));
}

TEST(UnicodeText, WordCountCountsRunsOfNonWhitespace) {
  // Words are split at white space alone, so "stop—now" counts as one word despite its dash.
  const struct {
    const char* text;
    int words;
  } cases[] = {
      {"", 0},
      {" \t\n ", 0},
      {"one", 1},
      {"  one   two\tthree\nfour\r\n", 4},
      {"don't stop—now", 2},
      {"a\u00a0b", 2},         // no-break space
      {"a\u2003b\u3000c", 3},  // em space, ideographic space
      {"déjà vu naïve", 3},
      {"\xff\xfe stray bytes", 3},  // malformed UTF-8 is part of a word
  };
  for (const auto& c : cases) EXPECT_EQ(word_count(c.text), c.words) << '"' << c.text << '"';
}

}  // namespace
}  // namespace quillory::text
