#include "core/frame/single_instance.h"

#include <gtest/gtest.h>

#include "core/frame/paths.h"
#include "support/test_support.h"

namespace quillory::single_instance {
namespace {

TEST(SingleInstance, SecondLockOnTheSameFileIsRefused) {
  EXPECT_TRUE(acquire());
  EXPECT_GE(detail::lock_handle, 0);
  EXPECT_TRUE(std::filesystem::exists(paths::SUPPORT_DIR() / "app.lock"));
  EXPECT_TRUE(std::filesystem::is_directory(paths::HISTORY_DIR()));
  // flock belongs to the open file, so a second open in this very process is refused too.
  EXPECT_FALSE(acquire());
}

TEST(SingleInstance, SupportDirectoryThatCannotBeMadeRefuses) {
  testing::write_file(paths::SUPPORT_DIR(), "a file in the way");
  EXPECT_FALSE(acquire());
}

}  // namespace
}  // namespace quillory::single_instance
