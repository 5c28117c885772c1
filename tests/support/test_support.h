#pragma once
// Helpers shared by the tests: whole-file I/O, child processes, names of table rows.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::testing {

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// This test process's private temporary directory (HOME lives inside it).
const std::filesystem::path& test_dir();

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out, err;
};

struct ProcessOptions {
  std::string input;                                      // written to standard input
  std::map<std::string, std::optional<std::string>> env;  // set, or unset with nullopt
  double timeout_s = 60;                                  // killed after this
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A child left running; killed with SIGKILL when the handle goes away.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  int pid() const { return pid_; }
  bool running();
  // SIGKILL and reap.
  void kill();

 private:
  int pid_ = -1;
};

// A table row's name as GoogleTest takes it: "keep, idea and source" → "keep_idea_and_source".
std::string row_name(std::string_view name);

// Names each row of INSTANTIATE_TEST_SUITE_P after its `name` field, so that one row runs
// alone: ctest -R 'Commands.Examples/keep_idea_and_source' or --gtest_filter='*/keep_idea*'.
struct RowName {
  template <class Row>
  std::string operator()(const ::testing::TestParamInfo<Row>& info) const {
    return row_name(info.param.name);
  }
};

// Runs `body` on a new thread with a stack of `stack_bytes` (macOS gives secondary threads
// 512 KiB, where the dictation worker runs) and waits for it; rethrows what `body` throws.
inline constexpr std::size_t SMALL_STACK = 512 * 1024;
void run_on_stack(std::size_t stack_bytes, const std::function<void()>& body);

// Polls `condition` every 20 ms until it holds or `timeout_s` passes.
bool wait_until(const std::function<bool()>& condition, double timeout_s = 10);

// A small tmpfs mounted at `at` for one test (root only), made full or read-only on demand;
// unmounted when it goes.
class TinyDisk {
 public:
  explicit TinyDisk(const std::filesystem::path& at, const std::string& options = "size=1m");
  ~TinyDisk();
  TinyDisk(const TinyDisk&) = delete;
  TinyDisk& operator=(const TinyDisk&) = delete;
  // Why it could not be mounted (or made read-only); "" when it is there.
  const std::string& unavailable() const { return reason_; }
  // Leaves about `bytes` free.
  void fill(std::uintmax_t bytes);
  void make_room();
  void make_read_only();

 private:
  std::filesystem::path at_;
  std::string reason_;
  bool mounted_ = false;
};

// True when a PulseAudio server answers (the harness starts one with the null sink "mic").
bool pulse_reachable();

// The recording streams process `pid` has open in PulseAudio: what lights the desktop's
// microphone-in-use indicator.
int recording_streams(int pid);

}  // namespace quillory::testing
