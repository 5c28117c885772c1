// The remote-control socket with real sockets: the server in this process, clients here,
// in a child running as another user, and the quillory-cli executable.

#include "core/frame/remote_control.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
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
  // The handler runs on the server's side while the test waits in send() or does other work, so
  // the fields below are shared between threads and are read and written under this lock.
  std::mutex mutex;
  std::vector<Verb> verbs;
  // Grows in step with `verbs`: entry i of both belongs to the same command.
  std::vector<std::string> arguments;
  std::string answer = "ok: listening";  // what the handler says; "" says nothing
  // The closure holds a bare `this`, so the Received has to outlive the server. The tests declare
  // it before the Server, which makes it the later of the two to be destroyed.
  Server::Handler handler() {
    return [this](const Command& c, const Server::Reply& reply) {
      // The answer is copied under the lock and sent after it is released, so a slow reply cannot
      // hold up got() or answer_with().
      std::string text;
      {
        std::lock_guard lock(mutex);
        verbs.push_back(c.verb);
        arguments.push_back(c.argument);
        text = answer;
      }
      // With no text the reply is not called and the client stays unanswered, which
      // SlowPeersHoldUpNoOneElse uses to have a peer waiting while the server stops.
      if (!text.empty()) reply(text);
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

// Connects and sends nothing. The caller has to close the descriptor it gets; -1 means that no
// connection was made.
int connect_to(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One raw line to the socket and the raw answer.
std::string exchange(const fs::path& path, const std::string& line) {
  // Unlike send(), this writes the bytes exactly as given, so a test can send a malformed line or
  // leave out the line feed.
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
  // Collects pieces until read() returns 0 or fails. It depends on the server closing the
  // connection after its answer; otherwise the loop would go on waiting.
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
    // send() turns the wire text into an Answer: for "ok: listening" it sets `ok` and cuts the
    // prefix, leaving "listening", while "busy: transcribing" further down arrives whole with `ok`
    // false.
    const Answer answer = send(path, v);
    EXPECT_FALSE(answer.not_running);
    EXPECT_TRUE(answer.ok) << verb_name(v);
    EXPECT_EQ(answer.text, "listening");
  }
  EXPECT_EQ(received.got(), (std::vector<Verb>{Verb::Start, Verb::Stop, Verb::Toggle, Verb::Cancel}));

  received.answer_with("busy: transcribing");
  const Answer busy = send(path, Verb::Start);
  EXPECT_FALSE(busy.ok);
  EXPECT_EQ(busy.text, "busy: transcribing");

  struct Row {
    const char* line;
    const char* answer;
  };
  for (const Row& row :
       {Row{"dictate dance\n",
            "error: unknown command \"dictate dance\" (dictate start, stop, toggle, cancel or language "
            "next|LANG, or paste-last)\n"},
        Row{"hello\n",
            "error: unknown command \"hello\" (dictate start, stop, toggle, cancel or language next|LANG, or "
            "paste-last)\n"},
        Row{"dictate start", ""}})  // no line feed: the peer's time runs out, nothing is done
    EXPECT_EQ(exchange(path, row.line), row.answer) << row.line;
  // Four verbs from the loop plus the busy Start make five, so none of the three malformed lines
  // reached the handler.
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
    // bind() creates the file and close() leaves it behind. Nobody listens on it, so connecting
    // fails although the name exists.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  EXPECT_TRUE(send(path, Verb::Start).not_running);
  Received received;
  Server server;
  ASSERT_TRUE(server.start(path, received.handler()));
  EXPECT_TRUE(send(path, Verb::Toggle).ok);
  server.stop();

  testing::write_file(path, "not a socket");
  // The same Server is started again after stop(). A regular file at the path makes start() fail
  // and has to keep its contents.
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

  // remove() takes only an empty directory, which holds here because socket_path() makes the
  // directory but no socket in it.
  fs::remove(runtime / "quillory");
  fs::create_directory_symlink(test_dir(), runtime / "quillory");
  const auto linked = socket_path();
  ASSERT_FALSE(linked);
  EXPECT_NE(linked.error().find("is a symbolic link"), std::string::npos) << linked.error();
}

// The credential check itself: the socket opened to everyone, a client of another user is
// still refused and nothing is done.
TEST(RemoteControl, AnotherUsersConnectionIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  // In /tmp because the other user has to pass every directory above the socket. mkdtemp() fills
  // in the X's in place, so the template is a writable array.
  char dir_template[] = "/tmp/quillory-rc-XXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const fs::path dir = dir_template;
  ::chmod(dir.c_str(), 0711);
  const fs::path path = dir / "control.sock";
  Received received;
  Server server;
  ASSERT_TRUE(server.start(path, received.handler()));
  ::chmod(path.c_str(), 0666);

  // The child keeps only the forking thread, so the server goes on in the parent and the child is
  // just a client. It leaves by _exit() to skip the destructors and test teardown it inherited.
  const pid_t child = ::fork();
  if (child == 0) {
    // The group goes first: once setuid() has given up root, setgid() would no longer be allowed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    // Exit code 0 is a refusal, 1 a verb that was served, 2 another answer, and 3 above a failed
    // change of user.
    const Answer answer = send(path, Verb::Start);
    ::_exit(answer.text.find("refused") != std::string::npos ? 0 : answer.ok ? 1 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_TRUE(received.got().empty());
  EXPECT_TRUE(send(path, Verb::Stop).ok);  // the owner still gets through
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
    // Still no server, yet the status is 2 and not 1: the arguments are judged before a missing
    // server is reported.
    EXPECT_EQ(usage.exit_code, 2);
    EXPECT_EQ(usage.err,
              "quillory-cli dictate: give one of start, stop, toggle, cancel or language next|LANG\n");
  }

  // The executable got the variable through options.env; setting it here too makes the server
  // listen on the path the executable computes.
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  const auto path = socket_path();
  ASSERT_TRUE(path) << path.error();
  Received received;
  Server server;
  ASSERT_TRUE(server.start(*path, received.handler()));
  const auto started = cli({"start"});
  EXPECT_EQ(started.exit_code, 0);
  EXPECT_EQ(started.out, "listening\n");
  received.answer_with("ok: cancelled");
  EXPECT_EQ(cli({"cancel"}).out, "cancelled\n");
  // Nothing started: said, with status 1.
  for (const char* answer : {"busy: transcribing", "not ready: no model — the file is damaged"}) {
    received.answer_with(answer);
    const auto refused = cli({"toggle"});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.err, std::string("quillory-cli dictate: ") + answer + "\n");
  }
  // The prefix "error: " is cut from the message, where "busy: " and "not ready: " above are kept.
  received.answer_with("error: the microphone did not open");
  const auto failed = cli({"start"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.err, "quillory-cli dictate: the microphone did not open\n");
  // The language and the last dictation again, with what they carry.
  received.answer_with("ok: language de");
  const auto language = cli({"language", "DE"});
  EXPECT_EQ(language.out, "language de\n");
  EXPECT_EQ(cli({"language"}).exit_code, 2);
  received.answer_with("ok: inserted");
  const auto again = run_process({QUILLORY_CLI_BIN, "paste-last"}, options);
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.out, "inserted\n");
  EXPECT_EQ(received.got(), (std::vector<Verb>{Verb::Start, Verb::Cancel, Verb::Toggle, Verb::Toggle,
                                               Verb::Start, Verb::Language, Verb::PasteLast}));
  // `arguments` has no accessor, so the lock is taken by hand. Entries 0 to 4 are Start, Cancel,
  // two Toggles and Start, which makes Language entry 5; "DE" was typed and "de" arrived.
  std::lock_guard lock(received.mutex);
  EXPECT_EQ(received.arguments[5], "de");
}

// A peer that trickles its line a byte at a time, and a thousand that connect and say
// nothing, hold up neither another peer's verb nor the quit.
TEST(RemoteControl, SlowPeersHoldUpNoOneElse) {
  // Both ends of a connection are in this process: 1000 idle peers may take 2000 descriptors and
  // the 100 later ones 200 more, hence 2200. The soft limit can be raised without privileges up to
  // the hard one.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 2200) GTEST_SKIP() << "needs 2200 open files";
  using Clock = std::chrono::steady_clock;
  const fs::path path = test_dir() / "slow.sock";
  Received received;
  Server server;
  ASSERT_TRUE(server.start(path, received.handler()));

  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) idle.push_back(connect_to(path));
  const int trickler = connect_to(path);
  std::atomic<bool> cut_off{false};
  double trickled_for = 0;
  std::thread trickle([&] {
    const auto start = Clock::now();
    // 14 bytes at 400 ms apart need 5.6 s, so a deadline renewed by each byte would let the whole
    // line through and break the 3.5 s bound below.
    const std::string line = "dictate start\n";
    for (char c : line) {
      // Without MSG_NOSIGNAL, writing after the server has closed would raise SIGPIPE and end the
      // test process.
      if (::send(trickler, &c, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
    char byte;
    (void)!::read(trickler, &byte, 1);  // ends when the server lets go
    trickled_for = std::chrono::duration<double>(Clock::now() - start).count();
    cut_off = true;
  });

  const auto asked = Clock::now();
  const Answer answer = send(path, Verb::Toggle);
  EXPECT_TRUE(answer.ok) << answer.text;
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - asked).count(), 1.0);

  trickle.join();
  EXPECT_TRUE(cut_off);
  EXPECT_GT(trickled_for, 1.5);  // one deadline for the whole line, not one per byte
  EXPECT_LT(trickled_for, 3.5);
  std::printf("a trickling peer was let go after %.2f s\n", trickled_for);
  EXPECT_EQ(received.got(), std::vector<Verb>{Verb::Toggle});  // half a line does nothing

  // A verb whose answer never comes, and more idle peers, while the server stops.
  received.answer_with("");
  std::thread waiting([&] { EXPECT_EQ(send(path, Verb::Start).text, "Quillory is quitting"); });
  // Two verbs, the Toggle and this Start, show that the handler has the unanswered verb before
  // stop() is called.
  ASSERT_TRUE(testing::wait_until([&] { return received.got().size() == 2; }, 5));
  for (int i = 0; i < 100; ++i) idle.push_back(connect_to(path));
  const auto quitting = Clock::now();
  server.stop();
  const double quit_s = std::chrono::duration<double>(Clock::now() - quitting).count();
  // The trickler was given more than 1.5 s; a stop() that sat out the same time for the new idle
  // peers would miss this bound.
  EXPECT_LT(quit_s, 0.5);
  std::printf("quit with waiting peers: %.0f ms\n", quit_s * 1000);
  waiting.join();
  ::close(trickler);
  for (int fd : idle) ::close(fd);
}

// With no descriptor left for a peer every accept fails (EMFILE) while the peer waits in the
// backlog: the server pauses between tries instead of spinning on the listening socket.
TEST(RemoteControl, FailedAcceptsBackOffInsteadOfSpinning) {
  const fs::path path = test_dir() / "full.sock";
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The child gives the server a descriptor limit and a CPU count of its own, apart from those of
  // the test process.
  const pid_t child = ::fork();
  if (child == 0) {
    Received received;
    Server server;
    if (!server.start(path, received.handler())) ::_exit(3);
    // Lowered after start(), which still needed descriptors; then dup() fills the table up to 64
    // and accept() has none left.
    rlimit files{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) ::_exit(4);
    while (::dup(0) >= 0) {
    }
    // RUSAGE_SELF sums the CPU time of all threads, so the server's is in it, while this sleeping
    // thread adds next to nothing.
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ::getrusage(RUSAGE_SELF, &after);
    const auto ms = [](const rusage& u) {
      return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000L +
             (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000L;
    };
    const long busy = ms(after) - ms(before);
    (void)!::write(report[1], &busy, sizeof busy);
    ::_exit(0);
  }
  ::close(report[1]);
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(path); }, 5));
  // The socket file appears before the limit is lowered; the pause lets the child fill its table,
  // or the peer would simply be accepted.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int waiting = connect_to(path);  // stays in the backlog: the server has no descriptor for it
  long busy = -1;
  // The parent's write end is closed, so a child that died early gives end of file here instead of
  // a wait without end.
  EXPECT_EQ(::read(report[0], &busy, sizeof busy), static_cast<ssize_t>(sizeof busy));
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_GE(busy, 0);
  // 400 ms is a fifth of the 2 s measured; a spinning loop would use nearly all of one core.
  EXPECT_LT(busy, 400) << "ms of CPU in 2 s while accept kept failing";
  ::close(waiting);
  ::close(report[0]);
}

TEST(RemoteControl, AnswersSayWhatHappened) {
  using A = Activity;
  struct Row {
    Verb verb;
    A before, after;
    const char* answer;
  };
  // The answer comes from the activity before and after the verb. Start that goes from Idle to
  // Idle means the microphone did not open; Toggle while Listening is a stop, so ending in
  // Transcribing gives "ok: transcribing" and ending in Idle gives "ok: stopped".
  for (const Row& row : {
           Row{Verb::Start, A::Idle, A::Listening, "ok: listening"},
           Row{Verb::Start, A::Listening, A::Listening, "ok: already listening"},
           Row{Verb::Start, A::Transcribing, A::Transcribing, "busy: transcribing"},
           Row{Verb::Start, A::Idle, A::Idle, "error: the microphone did not open"},
           Row{Verb::Toggle, A::Idle, A::Listening, "ok: listening"},
           Row{Verb::Toggle, A::Listening, A::Transcribing, "ok: transcribing"},
           Row{Verb::Toggle, A::Listening, A::Idle, "ok: stopped"},
           Row{Verb::Toggle, A::Transcribing, A::Transcribing, "busy: transcribing"},
           Row{Verb::Stop, A::Listening, A::Transcribing, "ok: transcribing"},
           Row{Verb::Stop, A::Idle, A::Idle, "ok: not listening"},
           Row{Verb::Stop, A::Transcribing, A::Transcribing, "ok: not listening"},
           Row{Verb::Cancel, A::Listening, A::Idle, "ok: cancelled"},
           Row{Verb::Cancel, A::Idle, A::Idle, "ok: not listening"},
       })
    EXPECT_EQ(answer_for(row.verb, row.before, row.after), row.answer) << verb_name(row.verb);
  EXPECT_EQ(no_model_answer("model.bin is damaged"), "not ready: no model — model.bin is damaged");
}

}  // namespace
}  // namespace quillory::remote_control
