/*
 * Checks the layout of a log line, appending from one thread and from many, and that a log that
 * cannot be written never disturbs its caller. The tests go through the real log path and read the
 * file back whole, so they rely on starting without lines from an earlier test.
 */
#include "core/frame/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>

#include "core/frame/paths.h"
#include "support/test_support.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

TEST(Log, StampCutsMilliseconds) {
  struct Case {
    int h, m, s;
    // Microseconds within the second, cut and not rounded: 7900 gives 007, and 999999 gives 999
    // where rounding would reach 1000.
    long us;
    const char* expected;
  } cases[] = {
      {9, 5, 3, 7900, "[09:05:03.007] [Hotkey] activated\n"},
      {23, 59, 59, 999999, "[23:59:59.999] [Hotkey] activated\n"},
      {0, 0, 0, 0, "[00:00:00.000] [Hotkey] activated\n"},
  };
  for (const auto& c : cases) {
    std::tm t{};
    t.tm_hour = c.h;
    t.tm_min = c.m;
    t.tm_sec = c.s;
    EXPECT_EQ(detail::log_line(t, c.us, "[Hotkey] activated"), c.expected);
  }
}

TEST(Log, AppendsStampedLinesAndRecreatesTheDirectories) {
  log("[Main] first");
  // Takes the first line away with the tree. The match below covers the whole file, so it passes
  // only if the second call made a new file; a handle kept open would have written to the deleted
  // one.
  fs::remove_all(paths::SUPPORT_DIR());
  log("[Main] second");
  EXPECT_TRUE(fs::is_directory(paths::MODELS_DIR()));
  EXPECT_TRUE(fs::is_directory(paths::HISTORY_DIR()));
  EXPECT_TRUE(std::regex_match(read_file(paths::LOG_PATH()),
                               std::regex(R"(\[\d\d:\d\d:\d\d\.\d{3}\] \[Main\] second\n)")));
}

TEST(Log, ManyThreadsLeaveOnlyWholeLines) {
  constexpr int threads = 8, lines = 400;
  // Long lines make a write that is split or interleaved with another thread's more likely to show
  // as a broken line.
  const std::string filler(300, 'x');
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < lines; ++i)
        log("[Test] " + std::to_string(t) + " " + std::to_string(i) + " " + filler);
    });
  }
  for (auto& th : pool) th.join();

  std::istringstream in(read_file(paths::LOG_PATH()));
  // The thread number is a single digit here, which suits 8 threads; more than 10 would need a
  // wider group.
  const std::regex shape(R"(\[\d\d:\d\d:\d\d\.\d{3}\] \[Test\] (\d) (\d+) x{300})");
  std::vector<int> seen(threads, 0);
  std::string line;
  int total = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << "broken line: " << line.substr(0, 80);
    ++seen[std::stoi(m[1].str())];
    ++total;
  }
  EXPECT_EQ(total, threads * lines);
  // The total of 3200 could hide a lost line behind a doubled one from another thread, so each
  // thread's count is checked too.
  for (int n : seen) EXPECT_EQ(n, lines);
}

TEST(Log, UnwritableLogIsSilentForTheCaller) {
  paths::ensure_dirs();
  // A directory where the log file goes cannot be opened for appending, even by root.
  fs::create_directory(paths::LOG_PATH());
  EXPECT_NO_THROW(log("[Main] lost"));
  EXPECT_TRUE(fs::is_empty(paths::LOG_PATH()));

  // Root may write whatever the permission bits say, so the read-only case proves something only
  // for other users.
  if (geteuid() != 0) {
    fs::remove(paths::LOG_PATH());
    testing::write_file(paths::LOG_PATH(), "kept\n");
    fs::permissions(paths::LOG_PATH(), fs::perms::owner_read);
    EXPECT_NO_THROW(log("[Main] lost"));
    EXPECT_EQ(read_file(paths::LOG_PATH()), "kept\n");
  }
}

TEST(Log, SupportDirectoryThatCannotBeCreatedLosesTheLine) {
  // With a file in its place the directory cannot be made, so the failure comes before the log
  // file is ever opened.
  testing::write_file(paths::SUPPORT_DIR(), "a file in the way");
  EXPECT_NO_THROW(log("[Main] lost"));
}

TEST(Log, SayWritesOneTaggedLine) {
  ::testing::internal::CaptureStdout();
  say("Config", "Load failed: boom");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[Config] Load failed: boom\n");
  EXPECT_EQ(tagged("Cleaner", "Ollama failed: x"), "[Cleaner] Ollama failed: x");
}

}  // namespace
}  // namespace quillory
