#include "core/desktop/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/frame/portable.h"
#include "core/frame/strings.h"

extern char** environ;

namespace quillory::child_process {

namespace {

using Clock = std::chrono::steady_clock;

// Everything execve needs, built before fork: between fork and exec only
// async-signal-safe calls are allowed, so no allocation happens there.
struct Prepared {
  std::string path;
  std::vector<std::string> arg_strings, env_strings;
  std::vector<char*> argv, envp;
};

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& entry : env) {
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=')
      return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}

std::optional<std::string> search_path(const std::string& name, const std::string& path_list) {
  auto executable = [](const std::string& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0;
  };
  if (name.empty()) return std::nullopt;
  if (name.find('/') != std::string::npos) return executable(name) ? std::optional(name) : std::nullopt;
  size_t begin = 0;
  while (begin <= path_list.size()) {
    size_t end = path_list.find(':', begin);
    if (end == std::string::npos) end = path_list.size();
    // An empty entry means the current directory.
    const std::string dir = end > begin ? path_list.substr(begin, end - begin) : std::string(".");
    const std::string candidate = dir + "/" + name;
    if (executable(candidate)) return candidate;
    begin = end + 1;
  }
  return std::nullopt;
}

// Fills `prepared`, or returns why the program cannot be run.
std::string prepare(const std::vector<std::string>& argv,
                    const std::map<std::string, std::optional<std::string>>& env, Prepared& prepared) {
  if (argv.empty()) return "no program given";
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!env.contains(name)) prepared.env_strings.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) prepared.env_strings.push_back(name + "=" + *value);
  }
  const auto found = search_path(argv[0], env_value(prepared.env_strings, "PATH").value_or("/usr/bin:/bin"));
  if (!found) return argv[0] + ": " + std::strerror(ENOENT);
  prepared.path = *found;
  prepared.arg_strings = argv;
  for (auto& a : prepared.arg_strings) prepared.argv.push_back(a.data());
  prepared.argv.push_back(nullptr);
  for (auto& e : prepared.env_strings) prepared.envp.push_back(e.data());
  prepared.envp.push_back(nullptr);
  return "";
}

// In the child, after fork: default signal handling, then exec; on failure the errno goes
// back through `report_fd` (close-on-exec, so a successful exec simply closes it).
[[noreturn]] void exec_child(const Prepared& p, int report_fd) {
  ::signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
  const int error = errno;
  [[maybe_unused]] const ssize_t ignored = ::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

// Reads the errno a failed exec reported; 0 when the exec happened.
int read_exec_error(int report_fd) {
  int error = 0;
  ssize_t n;
  do {
    n = ::read(report_fd, &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof error) ? error : 0;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Appends what can be read now; closes the descriptor at end of file or on error.
void read_available(int& fd, std::string& sink) {
  char buffer[65536];
  while (fd >= 0) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    close_fd(fd);
  }
}

void fill_status(Result& result, int status) {
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

std::string seconds_text(std::chrono::milliseconds ms) {
  const auto count = ms.count();
  if (count % 1000 == 0) return std::to_string(count / 1000) + " s";
  std::string text = std::to_string(static_cast<double>(count) / 1000.0);
  while (!text.empty() && text.back() == '0') text.pop_back();
  return text + " s";
}

// Blocks SIGPIPE in this thread while we write to a child that may already be gone; a
// pending one is swallowed before the old mask returns.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_);
  }
  ~SigpipeGuard() {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
#if defined(__linux__)
      const timespec zero{0, 0};
      ::sigtimedwait(&pipe_only, nullptr, &zero);
#else
      int received = 0;
      ::sigwait(&pipe_only, &received);
#endif
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t old_;
};

}  // namespace

std::string Result::failure() const {
  if (!started) return error;
  if (timed_out) return error;
  if (signal != 0) return program + " was ended by signal " + std::to_string(signal);
  if (exit_code == 0) return "";
  std::string text = program + " exited with status " + std::to_string(exit_code);
  const std::string message(strings::strip(err));
  if (!message.empty()) text += ": " + message;
  return text;
}

std::optional<std::string> find_executable(const std::string& name) {
  const char* path = std::getenv("PATH");
  return search_path(name, path ? path : "/usr/bin:/bin");
}

namespace {

// A started child and our ends of its standard streams (-1 once closed).
struct Child {
  pid_t pid = -1;
  int in_fd = -1, out_fd = -1, err_fd = -1;
};

// Forks and executes `prepared` in its own process group. On failure `result.error` says why
// and no child is left; otherwise `result.started` is set.
Child spawn(const Prepared& prepared, Result& result) {
  Child child;
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  if (!portable::cloexec_pipe(in) || !portable::cloexec_pipe(out) || !portable::cloexec_pipe(err) ||
      !portable::cloexec_pipe(report)) {
    result.error = result.program + ": " + std::strerror(errno);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], report[0], report[1]})
      if (fd >= 0) ::close(fd);
    return child;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);  // its own group, so a time-out kills whatever it started too
    ::dup2(in[0], STDIN_FILENO);
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    exec_child(prepared, report[1]);
  }
  for (int fd : {in[0], out[1], err[1], report[1]}) ::close(fd);
  if (pid < 0) {
    result.error = result.program + ": " + std::strerror(errno);
    for (int fd : {in[1], out[0], err[0], report[0]}) ::close(fd);
    return child;
  }
  ::setpgid(pid, pid);
  const int exec_error = read_exec_error(report[0]);
  ::close(report[0]);
  if (exec_error != 0) {
    for (int fd : {in[1], out[0], err[0]}) ::close(fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.error = result.program + ": " + std::strerror(exec_error);
    return child;
  }
  result.started = true;
  return {pid, in[1], out[0], err[0]};
}

// Feeds `input`, collects the output and waits for the child's exit until `timeout`; a child
// still running then is killed with its group. Closes the child's streams.
void exchange(Child& child, std::string_view input, std::chrono::milliseconds timeout, Result& result) {
  SigpipeGuard sigpipe_guard;
  if (input.empty())
    close_fd(child.in_fd);
  else
    set_nonblocking(child.in_fd);
  set_nonblocking(child.out_fd);
  set_nonblocking(child.err_fd);

  const auto deadline = Clock::now() + timeout;
  int status = 0;
  bool exited = false;
  while (!exited) {
    pollfd fds[3];
    nfds_t n = 0;
    if (child.out_fd >= 0) fds[n++] = {child.out_fd, POLLIN, 0};
    if (child.err_fd >= 0) fds[n++] = {child.err_fd, POLLIN, 0};
    if (child.in_fd >= 0) fds[n++] = {child.in_fd, POLLOUT, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // Short slices: the exit of the program itself is noticed even while a background
    // child of it keeps the output pipes open.
    const int slice = static_cast<int>(std::min<long long>(left.count(), 10));
    if (n == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(slice));
    else if (::poll(fds, n, slice) < 0 && errno != EINTR)
      break;
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == child.in_fd) {
        const ssize_t w = ::write(child.in_fd, input.data(), input.size());
        if (w > 0) input.remove_prefix(static_cast<size_t>(w));
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || input.empty()) close_fd(child.in_fd);
      } else if (fds[i].fd == child.out_fd) {
        read_available(child.out_fd, result.out);
      } else if (fds[i].fd == child.err_fd) {
        read_available(child.err_fd, result.err);
      }
    }
    exited = ::waitpid(child.pid, &status, WNOHANG) == child.pid;
  }
  if (exited) {
    // Whatever the program wrote before it ended is already in the pipes.
    read_available(child.out_fd, result.out);
    read_available(child.err_fd, result.err);
    fill_status(result, status);
  } else {
    ::kill(-child.pid, SIGKILL);
    ::kill(child.pid, SIGKILL);
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.timed_out = true;
    result.error = result.program + " timed out after " + seconds_text(timeout);
  }
  close_fd(child.in_fd);
  close_fd(child.out_fd);
  close_fd(child.err_fd);
}

}  // namespace

Result run(const std::vector<std::string>& argv, const Options& options) {
  Result result;
  result.program = argv.empty() ? "" : argv[0];
  Prepared prepared;
  result.error = prepare(argv, options.env, prepared);
  if (!result.error.empty()) return result;
  Child child = spawn(prepared, result);
  if (!result.started) return result;
  exchange(child, options.input, options.timeout, result);
  return result;
}

Result run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
           const std::string& input) {
  Options options;
  options.input = input;
  options.timeout = timeout;
  return run(argv, options);
}

std::string start(const std::vector<std::string>& argv) {
  Prepared prepared;
  std::string error = prepare(argv, {}, prepared);
  if (!error.empty()) return error;
  const std::string program = argv[0];
  int report[2];
  if (!portable::cloexec_pipe(report)) return program + ": " + std::strerror(errno);
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devnull < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return program + ": " + std::strerror(errno);
  }
  const pid_t middle = ::fork();
  if (middle == 0) {
    // The middle process exits at once; the grandchild is adopted and reaped by init.
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::dup2(devnull, STDIN_FILENO);
      ::dup2(devnull, STDOUT_FILENO);
      ::dup2(devnull, STDERR_FILENO);
      exec_child(prepared, report[1]);
    }
    if (grandchild < 0) {
      const int fork_error = errno;
      [[maybe_unused]] const ssize_t ignored = ::write(report[1], &fork_error, sizeof fork_error);
    }
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(devnull);
  if (middle < 0) {
    ::close(report[0]);
    return program + ": " + std::strerror(errno);
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  const int exec_error = read_exec_error(report[0]);
  ::close(report[0]);
  return exec_error == 0 ? "" : program + ": " + std::strerror(exec_error);
}

}  // namespace quillory::child_process
