/*
 * Pins down how a Result carries either a value or the reason of a Failure, with Status as the
 * form that has no value.
 */
#include "core/frame/result.h"

#include <gtest/gtest.h>

#include <memory>

namespace quillory {
namespace {

Result<int> half(int n) {
  // Both returns convert implicitly: a Failure or a plain int becomes the Result.
  if (n % 2) return Failure{"odd"};
  return n / 2;
}

TEST(Result, CarriesValueOrReason) {
  const auto good = half(4);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 2);
  EXPECT_EQ(good.error(), "");
  const auto bad = half(3);
  EXPECT_FALSE(bad);
  EXPECT_EQ(bad.error(), "odd");

  Result<std::unique_ptr<int>> moved(std::make_unique<int>(7));
  EXPECT_EQ(*std::move(moved).value(), 7);  // move-only values work

  Status done;
  EXPECT_TRUE(done.ok());
  Status failed = Failure{"disk full"};
  EXPECT_EQ(failed.error(), "disk full");
}

}  // namespace
}  // namespace quillory
