/*
 * Holds strip() and lower_ascii() to ASCII: non-ASCII characters pass through unchanged.
 */
#include "core/frame/strings.h"

#include <gtest/gtest.h>

namespace quillory::strings {
namespace {

TEST(Strings, StripRemovesSurroundingAsciiWhitespaceOnly) {
  EXPECT_EQ(strip("  TextEdit \n"), "TextEdit");
  EXPECT_EQ(strip("\t\r\n\f\v "), "");
  EXPECT_EQ(strip("a b"), "a b");
  EXPECT_EQ(strip("\u00a0x\u00a0"), "\u00a0x\u00a0");  // not ASCII: kept
}

TEST(Strings, LowerAsciiLeavesOtherBytesAlone) {
  EXPECT_EQ(lower_ascii("X-Linked-ETag"), "x-linked-etag");
  // É is two UTF-8 bytes outside ASCII, so it stays while COLE is lowered.
  EXPECT_EQ(lower_ascii("ÉCOLE"), "École");
}

}  // namespace
}  // namespace quillory::strings
