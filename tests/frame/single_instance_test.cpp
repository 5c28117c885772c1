#include "core/frame/single_instance.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "core/frame/paths.h"
#include "support/test_support.h"

namespace quillory::single_instance {
namespace {

using Kind = Acquired::Kind;

TEST(SingleInstance, SecondLockOnTheSameFileIsRefused) {
  EXPECT_EQ(acquire().kind, Kind::Held);
  EXPECT_GE(detail::lock_handle, 0);
  EXPECT_TRUE(std::filesystem::exists(paths::SUPPORT_DIR() / "app.lock"));
  EXPECT_TRUE(std::filesystem::is_directory(paths::HISTORY_DIR()));
  // flock belongs to the open file, so a second open in this very process is refused too.
  EXPECT_EQ(acquire().kind, Kind::Running);
}

// Not "already running": the reason the lock file could not be made.
TEST(SingleInstance, SupportDirectoryThatCannotBeMadeIsAFailure) {
  testing::write_file(paths::SUPPORT_DIR(), "a file in the way");
  const Acquired refused = acquire();
  EXPECT_EQ(refused.kind, Kind::Failed);
  EXPECT_NE(refused.error.find("Not a directory"), std::string::npos) << refused.error;
  std::filesystem::remove(paths::SUPPORT_DIR());
  paths::ensure_dirs();
  std::filesystem::permissions(paths::SUPPORT_DIR(),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const Acquired read_only = acquire();
  std::filesystem::permissions(paths::SUPPORT_DIR(), std::filesystem::perms::owner_all);
  if (::geteuid() != 0) {  // root writes into a read-only directory all the same
    EXPECT_EQ(read_only.kind, Kind::Failed);
    EXPECT_NE(read_only.error.find("Permission denied"), std::string::npos) << read_only.error;
  }
}

}  // namespace
}  // namespace quillory::single_instance
