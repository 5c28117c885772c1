/*
 * Checks that replacing a file goes through a temporary and a rename, that reads and failures
 * report properly, and that a private directory is made, taken or refused. The tests share a
 * fixture directory that is emptied before each of them, and they judge a call by its result or
 * exception together with what is left on disk: the target's bytes, the names beside it and the
 * permission bits. Table-driven tests reset that state between rows, and the umask, which belongs
 * to the whole process, is put back after each change.
 */
#include "core/frame/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <iostream>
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
    // A non-root user cannot delete entries from a directory that is not writable, so owner access
    // comes back before the removal.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir);
  }

  // Every name in the directory but the target's.
  std::vector<std::string> others() const {
    std::vector<std::string> names;
    // The iterator gives no fixed order. Whole-list comparisons work because at most one other
    // name is present then; with two, during a write, only the size is compared.
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path() != target) names.push_back(e.path().filename().string());
    return names;
  }

  const fs::path dir = testing::test_dir() / "files";
  // Built from dir, so it has to be declared after it.
  const fs::path target = dir / "settings.json";
};

TEST_F(Files, NewContentReplacesTheOldOnlyAtTheRename) {
  testing::write_file(target, "old");
  // Occupies the obvious temporary name, so a writer that used a fixed suffix would overwrite a
  // stranger's file and fail the checks below.
  testing::write_file(dir / "settings.json.tmp", "someone else's");
  std::vector<std::string> during;
  write_file_atomically(target, [&](int fd) {
    // A failed ASSERT returns from the lambda only; the test itself goes on after the call.
    ASSERT_EQ(::write(fd, "new", 3), 3);
    EXPECT_EQ(testing::read_file(target), "old");  // the reader still meets the whole old file
    during = others();
  });
  EXPECT_EQ(testing::read_file(target), "new");
  ASSERT_EQ(during.size(), 2u);  // the temporary beside the target, under a name of its own
  EXPECT_EQ(testing::read_file(dir / "settings.json.tmp"), "someone else's");
  EXPECT_EQ(others(), std::vector<std::string>{"settings.json.tmp"});

  // The length is given because a plain literal would end at the NUL: 5 letters, the NUL and 4
  // letters make 10 bytes.
  write_file_atomically(target, std::string("bytes\0kept", 10));
  EXPECT_EQ(testing::read_file(target), std::string("bytes\0kept", 10));
  // Two calls must differ even for one target, or concurrent writers would share a temporary. The
  // parent must be the target's, since a rename cannot cross file systems.
  EXPECT_NE(temporary_sibling(target), temporary_sibling(target));
  EXPECT_EQ(temporary_sibling(target).parent_path(), dir);
}

TEST_F(Files, PermissionsAreTheCallersLessTheUmask) {
  write_file_atomically(
      target, [](int) {}, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // Fixes the mask so the result does not depend on the caller's shell: 0666 less 022 is 0644. The
  // target is still 0600 from the write above, so this also shows that the old file's mode is not
  // carried over.
  const mode_t before = ::umask(022);
  write_file_atomically(target, "x");
  ::umask(before);
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0644));
}

TEST_F(Files, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  struct Case {
    const char* name;
    // Runs after the old target is written, so it can close the directory without blocking that
    // setup.
    std::function<void()> arrange;
    fs::path path;
    FileWriter write;
    bool needs_non_root;
  } cases[] = {
      {"the writer throws", [] {}, target,
       [](int fd) {
         // Puts bytes into the temporary before the throw, so the cleanup has a partly written
         // file to remove.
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
    // The framework calls SetUp once per test, so each further row needs this call to start from
    // an empty directory.
    SetUp();
    if (c.needs_non_root && ::geteuid() == 0) continue;  // root writes anyway
    testing::write_file(target, "old");
    c.arrange();
    // Taken after arrange, so what the row itself made, such as "taken", counts as expected and
    // only a leftover temporary makes a difference.
    const auto before = others();
    EXPECT_ANY_THROW(write_file_atomically(c.path, c.write)) << c.name;
    // Undoes the read-only row before the next SetUp or TearDown has to delete the directory's
    // contents.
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
    // The child must not return into the test framework, where it would run the remaining tests a
    // second time. Exceptions are therefore swallowed and the paths that survive end in _exit,
    // which also skips exit handlers and the copied output buffers.
    try {
      write_file_atomically(target, [](int fd) {
        // SIGKILL cannot be caught, so no destructor or handler gets to tidy up. A short write
        // exits with 2 instead, which the parent sees as a child that was not killed by a signal.
        if (::write(fd, "new se", 6) != 6) ::_exit(2);
        ::raise(SIGKILL);
      });
    } catch (...) {
    }
    ::_exit(1);
  }
  int status = 0;
  // Waiting also makes sure the child is gone before the target is read.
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

// What stands where a private directory goes: made when missing, taken when it is ours and
// closed, refused (and left as it is) otherwise.
TEST_F(Files, PrivateDirectoryIsMadeOrRefusedWithTheReason) {
  const fs::path at = dir / "private";
  const fs::path elsewhere = dir / "elsewhere";
  const struct {
    const char* name;
    std::function<void()> place;
    // A suffix: the full message expected is the path followed by this text.
    std::string refusal;  // "" when taken
    bool needs_root;      // only root can give a directory to another user
  } cases[] = {
      {"missing", [] {}, "", false},
      {"ours, 0700", [&] { fs::create_directory(at), ::chmod(at.c_str(), 0700); }, "", false},
      {"open to the group", [&] { fs::create_directory(at), ::chmod(at.c_str(), 0770); },
       " is open to other users", false},
      {"readable by all", [&] { fs::create_directory(at), ::chmod(at.c_str(), 0705); },
       " is open to other users", false},
      {"a link to a private directory",
       [&] {
         // The link's destination would be accepted on its own, so only the link itself can cause
         // the refusal.
         fs::create_directory(elsewhere), ::chmod(elsewhere.c_str(), 0700),
             fs::create_directory_symlink(elsewhere, at);
       },
       " is a symbolic link", false},
      {"a file", [&] { testing::write_file(at, "x"); }, " is not a directory", false},
      {"another user's",
       [&] {
         fs::create_directory(at), ::chmod(at.c_str(), 0700);
         ASSERT_EQ(::chown(at.c_str(), 65534, 65534), 0);
       },
       " belongs to another user", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) {
      std::cout << "skipped \"" << c.name << "\": only root can give a directory to another user\n";
      continue;
    }
    // remove_all deletes a link without following it, so the directory behind the link needs a
    // removal of its own.
    fs::remove_all(at);
    fs::remove_all(elsewhere);
    c.place();
    // Looks at the entry itself, not at what a link points to, so a link replaced by a directory
    // would show up as a changed type.
    const fs::file_status before = fs::symlink_status(at);
    const Status made = private_directory(at);
    EXPECT_EQ(made.error(), c.refusal.empty() ? "" : at.string() + c.refusal);
    struct stat st {};
    ASSERT_EQ(::lstat(at.c_str(), &st), 0);
    if (c.refusal.empty()) {
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    } else {
      EXPECT_EQ(fs::symlink_status(at).permissions(), before.permissions())
          << "a refused place is left as it was";
      EXPECT_EQ(fs::symlink_status(at).type(), before.type());
    }
  }
}

// A umask that takes the owner's own bits still gives a directory the owner can use.
TEST_F(Files, PrivateDirectoryIgnoresAHarshUmask) {
  // Under this mask a plain mkdir with 0700 would yield 0500, a directory its owner cannot write
  // to. The old mask returns before the assertion, which may leave the test early.
  const mode_t before = ::umask(0277);
  const Status made = private_directory(dir / "private");
  ::umask(before);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(fs::status(dir / "private").permissions(), fs::perms::owner_all);
}

}  // namespace
}  // namespace quillory::files
