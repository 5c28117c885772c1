/*
 * Starts programs, threads and small mounts for tests, and reads and writes whole files.
 * run_process and Child share one fork/exec step: run_process feeds and drains the pipes until
 * both outputs close and then reaps the program, while Child keeps just its pid until kill() or
 * the destructor. A started program leads its own process group, so killing the group also reaches
 * descendants that stay in it. The PulseAudio queries go through run_process and read what pactl
 * returns. TinyDisk does not throw when mounting fails, so callers must look at unavailable()
 * before they use it.
 */
#include "support/test_support.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quillory::testing {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string row_name(std::string_view name) {
  std::string out;
  bool gap = false;
  for (const char c : name) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) {
      gap = true;
      continue;
    }
    // The underscore waits for the next kept character, so none leads or trails: " a, b!" gives
    // "a_b". Bytes outside ASCII count as a gap too.
    if (gap && !out.empty()) out += '_';
    gap = false;
    out += c;
  }
  return out;
}

void run_on_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  struct Call {
    const std::function<void()>& body;
    std::exception_ptr error;
  } call{body, nullptr};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* c = static_cast<Call*>(arg);
        try {
          c->body();
        } catch (...) {
          // An exception must not leave the thread's entry function, which would end the process.
          // It is stored in `call`, which stays valid because the caller joins before it returns.
          c->error = std::current_exception();
        }
        return nullptr;
      },
      &call);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error number and does not set errno.
  if (rc != 0) throw std::runtime_error(std::string("cannot start a thread: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
  if (call.error) std::rethrow_exception(call.error);
}

bool wait_until(const std::function<bool()>& condition, double timeout_s) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look counts a condition that came true during the final sleep, and checks once even
  // with a time-out of 0.
  return condition();
}

namespace {

struct Spawned {
  pid_t pid;
  int in_fd, out_fd, err_fd;
};

// fork/exec with the given environment changes; pipes for the three standard streams
// (or /dev/null when `capture` is false).
Spawned spawn(const std::vector<std::string>& argv, const ProcessOptions& options, bool capture) {
  int in[2], out[2], err[2];
  // dup2 clears O_CLOEXEC on descriptors 0 to 2, and exec closes the rest. Otherwise the program
  // would hold the write end of its own input and never see its end.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // The group's id becomes the child's pid, which is what lets kill(-pid) address it.
    setpgid(0, 0);
    for (const auto& [name, value] : options.env) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    const int devnull = open("/dev/null", O_RDWR);
    dup2(in[0], 0);
    dup2(capture ? out[1] : devnull, 1);
    dup2(capture ? err[1] : devnull, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied from
    // the test process.
    _exit(127);
  }
  // The parent must drop its copies of the child's ends, since a read reports end of file only
  // once every write end is closed.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  return {pid, in[1], out[0], err[0]};
}

void fill(ProcessResult& r, int status) {
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  Spawned s = spawn(argv, options, true);
  ProcessResult result;
  std::string_view input = options.input;
  if (input.empty()) {
    close(s.in_fd);
    s.in_fd = -1;
  } else {
    // A blocking write of a long input could hang both sides: the child stuck on a full output
    // pipe, this process stuck on a full input pipe.
    fcntl(s.in_fd, F_SETFL, O_NONBLOCK);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.timeout_s);
  bool killed = false;
  while (s.out_fd >= 0 || s.err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (s.out_fd >= 0) fds[n++] = {s.out_fd, POLLIN, 0};
    if (s.err_fd >= 0) fds[n++] = {s.err_fd, POLLIN, 0};
    if (s.in_fd >= 0) fds[n++] = {s.in_fd, POLLOUT, 0};
    if (std::chrono::steady_clock::now() > deadline && !killed) {
      ::kill(-s.pid, SIGKILL);
      killed = true;
    }
    // The 50 ms limit brings the loop back to the deadline check even when the child is silent.
    // After an interrupted poll, revents are still 0, so nothing is read.
    if (poll(fds, n, 50) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == s.in_fd) {
        const ssize_t w = write(s.in_fd, input.data(), input.size());
        // A pipe may take only part of the input; the rest waits for the next round, and closing
        // after the last byte gives the child its end of input.
        if (w > 0) input.remove_prefix(static_cast<size_t>(w));
        if (w < 0 || input.empty()) {
          close(s.in_fd);
          s.in_fd = -1;
        }
        continue;
      }
      char buffer[65536];
      const ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
      std::string& sink = fds[i].fd == s.out_fd ? result.out : result.err;
      if (r > 0) {
        sink.append(buffer, static_cast<size_t>(r));
      } else {
        close(fds[i].fd);
        (fds[i].fd == s.out_fd ? s.out_fd : s.err_fd) = -1;
      }
    }
  }
  if (s.in_fd >= 0) close(s.in_fd);
  int status = 0;
  waitpid(s.pid, &status, 0);
  fill(result, status);
  return result;
}

Child::Child(const std::vector<std::string>& argv, const ProcessOptions& options) {
  Spawned s = spawn(argv, options, false);
  close(s.in_fd);
  close(s.out_fd);
  close(s.err_fd);
  pid_ = s.pid;
}

Child::~Child() { kill(); }

bool Child::running() {
  if (pid_ < 0) return false;
  int status = 0;
  // WNOHANG gives 0 only while the child runs. The first call after its exit reaps it, and later
  // ones get -1, so they answer false as well.
  return waitpid(pid_, &status, WNOHANG) == 0;
}

// The second signal reaches a child that has not yet run setpgid and so has no group. Resetting
// pid_ makes a repeated call, such as the destructor's, do nothing.
void Child::kill() {
  if (pid_ < 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

bool pulse_reachable() {
  ProcessOptions options;
  options.timeout_s = 10;
  // A missing pactl exits with 127 and a hung one is killed, leaving -1, so both count as
  // unreachable.
  return run_process({"pactl", "info"}, options).exit_code == 0;
}

int recording_streams(int pid) {
  const std::string out = run_process({"pactl", "list", "source-outputs"}).out;
  // The closing quotation mark keeps pid 12 from matching a stream of pid 123.
  const std::string ours = "application.process.id = \"" + std::to_string(pid) + "\"";
  int count = 0;
  for (auto at = out.find(ours); at != std::string::npos; at = out.find(ours, at + 1)) ++count;
  return count;
}

TinyDisk::TinyDisk(const std::filesystem::path& at, const std::string& options) : at_(at) {
  std::filesystem::create_directories(at);
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    reason_ = std::strerror(errno);
  } else {
    mounted_ = true;
  }
}

TinyDisk::~TinyDisk() {
  // MNT_DETACH takes the mount out of the tree even if a file on it is still open.
  if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
}

void TinyDisk::fill(std::uintmax_t bytes) {
  struct statvfs st {};
  ::statvfs(at_.c_str(), &st);
  const std::uintmax_t free = std::uintmax_t(st.f_bavail) * st.f_frsize;
  // With 256 free blocks of 4096 bytes, fill(65536) writes 1048576 - 65536 = 983040 bytes. The
  // comparison keeps the unsigned subtraction from wrapping when less than `bytes` is free.
  std::ofstream(at_ / "filler", std::ios::binary) << std::string(free > bytes ? free - bytes : 0, 'f');
}

void TinyDisk::make_room() { std::filesystem::remove(at_ / "filler"); }

void TinyDisk::make_read_only() {
  if (::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
    reason_ = std::strerror(errno);
}

}  // namespace quillory::testing
