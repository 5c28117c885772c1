// The remote-control socket with real sockets: the server in this process, clients here,
// in a child running as another user, and the quillory-cli executable.

#include "core/frame/remote_control.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace quillory::remote_control {
namespace {

using testing::ProcessOptions;
using testing::run_process;
using testing::test_dir;

// Every verb the server was handed, in order.
struct Received {
  std::mutex mutex;
  std::vector<Verb> verbs;
  std::string answer;  // what the handler says ("" = done)
  Server::Handler handler() {
    return [this](Verb v) {
      std::lock_guard lock(mutex);
      verbs.push_back(v);
      return answer;
    };
  }
  std::vector<Verb> got() {
    std::lock_guard lock(mutex);
    return verbs;
  }
  void answer_with(std::string text) {
    std::lock_guard lock(mutex);
    answer = std::move(text);
  }
};

// One raw line to the socket and the raw answer.
std::string exchange(const fs::path& path, const std::string& line) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return "connect failed";
  }
  (void)!::write(fd, line.data(), line.size());
  std::string answer;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return answer;
}

TEST(RemoteControl, ServerHandsEachVerbOnAndAnswers) {
  const fs::path path = test_dir() / "control.sock";
  Received received;
  Server server;
  ASSERT_TRUE(server.start(path, received.handler()));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // this user only

  for (Verb v : {Verb::Start, Verb::Stop, Verb::Toggle, Verb::Cancel}) {
    const Answer answer = send(path, v);
    EXPECT_FALSE(answer.not_running);
    EXPECT_EQ(answer.error, "") << verb_name(v);
  }
  EXPECT_EQ(received.got(), (std::vector<Verb>{Verb::Start, Verb::Stop, Verb::Toggle, Verb::Cancel}));

  received.answer_with("busy");
  EXPECT_EQ(send(path, Verb::Start).error, "busy");

  struct Row {
    const char* line;
    const char* answer;
  };
  for (const Row& row :
       {Row{"dictate dance\n",
            "error: unknown command \"dictate dance\" (dictate start, stop, toggle or cancel)\n"},
        Row{"hello\n", "error: unknown command \"hello\" (dictate start, stop, toggle or cancel)\n"},
        Row{"dictate start", ""}})  // no line feed: the peer's time runs out, nothing is done
    EXPECT_EQ(exchange(path, row.line), row.answer) << row.line;
  EXPECT_EQ(received.got().size(), 5u);

  server.stop();
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(send(path, Verb::Start).not_running);
}

TEST(RemoteControl, StaleSocketIsReplacedAndOtherFilesAreNot) {
  const fs::path path = test_dir() / "control.sock";
  {
    // A socket left by a process that ended without removing it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  EXPECT_TRUE(send(path, Verb::Start).not_running);
  Received received;
  Server server;
  ASSERT_TRUE(server.start(path, received.handler()));
  EXPECT_EQ(send(path, Verb::Toggle).error, "");
  server.stop();

  testing::write_file(path, "not a socket");
  EXPECT_FALSE(server.start(path, received.handler()));
  EXPECT_EQ(testing::read_file(path), "not a socket");
}

TEST(RemoteControl, SocketDirectoryIsPrivate) {
  const fs::path runtime = test_dir() / "run";
  fs::create_directories(runtime);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  const auto path = socket_path();
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, runtime / "quillory" / "control.sock");
  struct stat st {};
  ASSERT_EQ(::lstat(path->parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::chmod(path->parent_path().c_str(), 0755);
  const auto open_dir = socket_path();
  ASSERT_FALSE(open_dir);
  EXPECT_NE(open_dir.error().find("open to other users"), std::string::npos) << open_dir.error();

  fs::remove(runtime / "quillory");
  fs::create_directory_symlink(test_dir(), runtime / "quillory");
  const auto linked = socket_path();
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().find("not a directory"), std::string::npos) << linked.error();
}

// The credential check itself: the socket opened to everyone, a client of another user is
// still refused and nothing is done.
TEST(RemoteControl, AnotherUsersConnectionIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  char dir_template[] = "/tmp/quillory-rc-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const fs::path dir = dir_template;
  ::chmod(dir.c_str(), 0711);
  const fs::path path = dir / "control.sock";
  Received received;
  Server server;
  ASSERT_TRUE(server.start(path, received.handler()));
  ::chmod(path.c_str(), 0666);

  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const Answer answer = send(path, Verb::Start);
    ::_exit(answer.error.find("refused") != std::string::npos ? 0 : answer.error.empty() ? 1 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_TRUE(received.got().empty());
  EXPECT_EQ(send(path, Verb::Stop).error, "");  // the owner still gets through
  server.stop();
  fs::remove_all(dir);
}

TEST(RemoteControl, CommandLine) {
  const fs::path runtime = test_dir() / "cli-run";
  fs::create_directories(runtime);
  ::chmod(runtime.c_str(), 0700);
  ProcessOptions options;
  options.env["XDG_RUNTIME_DIR"] = runtime.string();
  const auto cli = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {QUILLORY_CLI_BIN, "dictate"});
    return run_process(args, options);
  };

  const auto none = cli({"toggle"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "quillory-cli dictate: Quillory is not running — start it, then try again.\n");

  for (const auto& args : {std::vector<std::string>{"dance"}, {}, {"start", "now"}}) {
    const auto usage = cli(args);
    EXPECT_EQ(usage.exit_code, 2);
    EXPECT_EQ(usage.err, "quillory-cli dictate: give one of start, stop, toggle or cancel\n");
  }

  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  const auto path = socket_path();
  ASSERT_TRUE(path) << path.error();
  Received received;
  Server server;
  ASSERT_TRUE(server.start(*path, received.handler()));
  EXPECT_EQ(cli({"start"}).exit_code, 0);
  EXPECT_EQ(cli({"cancel"}).exit_code, 0);
  received.answer_with("the microphone is busy");
  const auto failed = cli({"toggle"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.err, "quillory-cli dictate: the microphone is busy\n");
  EXPECT_EQ(received.got(), (std::vector<Verb>{Verb::Start, Verb::Cancel, Verb::Toggle}));
}

}  // namespace
}  // namespace quillory::remote_control
