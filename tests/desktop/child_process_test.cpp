// The child-process runner every platform tool goes through, against real programs.

#include "core/desktop/child_process.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>

#include "support/test_support.h"

namespace quillory::child_process {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// True when this process has no child left, running or zombie.
bool no_children() {
  int status = 0;
  return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

TEST(ChildProcess, PassesArgumentsVerbatimWithoutAShell) {
  const std::vector<std::string> args = {"printf", "%s|",          "two words", "$HOME",
                                         "a;b",    "\"q\" \\ 'x'", "Café — 😀",  "*"};
  const Result r = run(args);
  EXPECT_TRUE(r.succeeded()) << r.failure();
  EXPECT_EQ(r.out, "two words|$HOME|a;b|\"q\" \\ 'x'|Café — 😀|*|");
  EXPECT_EQ(r.failure(), "");
}

TEST(ChildProcess, FeedsStandardInputAndCapturesBothStreamsAndTheStatus) {
  const std::string text = "Café ⟦KEEP1⟧ — 😀\nsecond line";
  Result r = run({"cat"}, 3s, text);
  EXPECT_TRUE(r.succeeded());
  EXPECT_EQ(r.out, text);

  // Large input to a program that never reads it: no SIGPIPE takes the caller down.
  r = run({"true"}, 3s, std::string(4 << 20, 'x'));
  EXPECT_TRUE(r.succeeded()) << r.failure();

  r = run({"sh", "-c", "printf out; printf '  not allowed \\n' >&2; exit 3"});
  EXPECT_TRUE(r.finished());
  EXPECT_FALSE(r.succeeded());
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out");
  EXPECT_EQ(r.err, "  not allowed \n");
  EXPECT_EQ(r.failure(), "sh exited with status 3: not allowed");
}

TEST(ChildProcess, AMissingProgramIsReportedWithoutRunningAnything) {
  const Result r = run({"quillory-no-such-tool", "x"});
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.finished());
  EXPECT_EQ(r.failure(), "quillory-no-such-tool: No such file or directory");
  EXPECT_EQ(start({"quillory-no-such-tool"}), "quillory-no-such-tool: No such file or directory");
  EXPECT_FALSE(find_executable("quillory-no-such-tool"));
  EXPECT_TRUE(find_executable("sh"));

  // Found but not executable as a program.
  const fs::path script = testing::test_dir() / "not-a-program";
  testing::write_file(script,
                      "\x7f"
                      "ELF garbage");
  fs::permissions(script, fs::perms::owner_all);
  const Result bad = run({script.string()});
  EXPECT_FALSE(bad.started);
  EXPECT_EQ(bad.failure(), script.string() + ": Exec format error");
  EXPECT_TRUE(no_children());
}

TEST(ChildProcess, ATimeOutKillsTheProgramAndWhatItStarted) {
  const fs::path marker = testing::test_dir() / "survivor";
  // The inner sleep would touch the marker if it outlived the kill.
  const Result r = run({"sh", "-c", "(sleep 1; touch '" + marker.string() + "') & sleep 30"}, 200ms);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.finished());
  EXPECT_EQ(r.failure(), "sh timed out after 0.2 s");
  EXPECT_EQ(run({"sleep", "5"}, 1s).failure(), "sleep timed out after 1 s");
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(no_children());
}

TEST(ChildProcess, ReturnsWhenTheProgramEndsEvenIfItsBackgroundChildKeepsThePipes) {
  // Like xclip, which leaves a child holding our pipes to serve the clipboard.
  const Result r = run({"sh", "-c", "sleep 3 & echo served"}, 10s);
  EXPECT_TRUE(r.succeeded()) << r.failure();
  EXPECT_EQ(r.out, "served\n");
}

TEST(ChildProcess, EnvironmentChangesReachOnlyTheChild) {
  Options options;
  options.env = {{"QUILLORY_PROBE", "set"}, {"HOME", std::nullopt}};
  const Result r = run({"sh", "-c", "echo \"$QUILLORY_PROBE|${HOME-unset}\""}, options);
  EXPECT_EQ(r.out, "set|unset\n");
  EXPECT_EQ(std::getenv("QUILLORY_PROBE"), nullptr);
}

TEST(ChildProcess, StartDoesNotWaitAndLeavesNoZombie) {
  const fs::path marker = testing::test_dir() / "started";
  EXPECT_EQ(start({"sh", "-c", "sleep 0.3; echo ran > '" + marker.string() + "'"}), "");
  // Back before the program has done its work, with no child of ours left behind.
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(no_children());
  EXPECT_TRUE(
      testing::wait_until([&] { return fs::exists(marker) && testing::read_file(marker) == "ran\n"; }));
}

}  // namespace
}  // namespace quillory::child_process
