#include "core/frame/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <stdexcept>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace quillory::files {
namespace {

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override {
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir);
  }

  // Every name in the directory but the target's.
  std::vector<std::string> others() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path() != target) names.push_back(e.path().filename().string());
    return names;
  }

  const fs::path dir = testing::test_dir() / "files";
  const fs::path target = dir / "settings.json";
};

TEST_F(Files, NewContentReplacesTheOldOnlyAtTheRename) {
  testing::write_file(target, "old");
  testing::write_file(dir / "settings.json.tmp", "someone else's");
  std::vector<std::string> during;
  write_file_atomically(target, [&](int fd) {
    ASSERT_EQ(::write(fd, "new", 3), 3);
    EXPECT_EQ(testing::read_file(target), "old");  // the reader still meets the whole old file
    during = others();
  });
  EXPECT_EQ(testing::read_file(target), "new");
  ASSERT_EQ(during.size(), 2u);  // the temporary beside the target, under a name of its own
  EXPECT_EQ(testing::read_file(dir / "settings.json.tmp"), "someone else's");
  EXPECT_EQ(others(), std::vector<std::string>{"settings.json.tmp"});

  write_file_atomically(target, std::string("bytes\0kept", 10));
  EXPECT_EQ(testing::read_file(target), std::string("bytes\0kept", 10));
  EXPECT_NE(temporary_sibling(target), temporary_sibling(target));
  EXPECT_EQ(temporary_sibling(target).parent_path(), dir);
}

TEST_F(Files, PermissionsAreTheCallersLessTheUmask) {
  write_file_atomically(
      target, [](int) {}, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const mode_t before = ::umask(022);
  write_file_atomically(target, "x");
  ::umask(before);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0644));
}

TEST_F(Files, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    fs::path path;
    FileWriter write;
    bool needs_non_root;
  } cases[] = {
      {"the writer throws", [] {}, target,
       [](int fd) {
         ASSERT_EQ(::write(fd, "half", 4), 4);
         throw std::runtime_error("device gone");
       },
       false},
      {"the target is a directory", [&] { fs::create_directories(dir / "taken" / "inside"); }, dir / "taken",
       [](int fd) { ASSERT_EQ(::write(fd, "x", 1), 1); }, false},
      {"the directory is missing", [] {}, dir / "missing" / "settings.json", [](int) {}, false},
      {"the directory is read-only", [&] { fs::permissions(dir, fs::perms(0555)); }, target, [](int) {},
       true},
  };
  for (const auto& c : cases) {
    SetUp();
    if (c.needs_non_root && ::geteuid() == 0) continue;  // root writes anyway
    testing::write_file(target, "old");
    c.arrange();
    const auto before = others();
    EXPECT_ANY_THROW(write_file_atomically(c.path, c.write)) << c.name;
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
    EXPECT_EQ(testing::read_file(target), "old") << c.name;
    EXPECT_EQ(others(), before) << c.name;
  }
}

TEST_F(Files, AWriterKilledHalfwayLeavesTheOldFileWhole) {
  testing::write_file(target, "old settings");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      write_file_atomically(target, [](int fd) {
        if (::write(fd, "new se", 6) != 6) ::_exit(2);
        ::raise(SIGKILL);
      });
    } catch (...) {
    }
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(testing::read_file(target), "old settings");
}

TEST_F(Files, ReadFileNamesTheFileItCannotRead) {
  testing::write_file(target, std::string("a\0b", 3));
  EXPECT_EQ(read_file(target), std::string("a\0b", 3));
  try {
    read_file(dir / "missing");
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find((dir / "missing").string()), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace quillory::files
