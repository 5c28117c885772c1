// The core must build on macOS as well: Linux-only calls, headers and files may appear in
// src/core only inside a branch written for one platform (`#if defined(__linux__)`,
// `#ifdef __APPLE__`, …) whose other branch gives the portable form. This scan catches one
// added anywhere else.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace quillory {
namespace {

namespace fs = std::filesystem;

// Calls, flags, headers and files that Linux has and macOS lacks.
const std::regex& linux_only() {
  // The pieces join into one expression, so a piece that ends inside the list needs its closing
  // bar, or two names would merge into one. The word boundaries keep pipe2 from matching in
  // pipe2_count, because an underscore counts as a letter. The paths and headers stand outside
  // that group, since they begin with a slash or an angle bracket, where a boundary would not fit.
  static const std::regex pattern(
      R"(\b(accept4|pipe2|dup3|SOCK_CLOEXEC|SOCK_NONBLOCK|MSG_NOSIGNAL|SO_PEERCRED|ucred|sigtimedwait|)"
      R"(epoll_\w+|eventfd|inotify_\w+|signalfd|timerfd_\w+|prctl|pthread_setname_np|gettid|syscall|)"
      R"(getrandom|memfd_create|O_PATH|O_TMPFILE|CLOCK_BOOTTIME|sched_getaffinity|get_nprocs|sysinfo|)"
      R"(secure_getenv|program_invocation_name|strchrnul|mempcpy|TEMP_FAILURE_RETRY|malloc_trim|)"
      R"(posix_fallocate|fallocate|sendfile|copy_file_range|statfs|renameat2)\b|)"
      R"(/proc/|<linux/|<sys/(epoll|eventfd|inotify|prctl|sysinfo|vfs|signalfd|timerfd|sendfile)\.h>|<malloc\.h>)");
  return pattern;
}

struct Finding {
  // Counted from 1, as editors do.
  int line;
  // The line as written, comments included, although the match is made on the stripped code.
  std::string text;
};

// The Linux-only lines of `source` outside a branch for Linux or macOS. Comments are not code.
std::vector<Finding> outside_platform_branches(const std::string& source) {
  struct Branch {
    bool one_platform;  // this branch's own condition asks for Linux or for macOS
  };
  // One entry for each conditional still open, innermost last.
  std::vector<Branch> open;
  std::vector<Finding> found;
  std::istringstream in(source);
  std::string line;
  // Kept across lines, because a block comment may span several.
  bool in_comment = false;
  for (int number = 1; std::getline(in, line); ++number) {
    std::string code;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (in_comment) {
        if (line.compare(i, 2, "*/") == 0) in_comment = false, ++i;
      } else if (line.compare(i, 2, "/*") == 0) {
        in_comment = true, ++i;
      } else if (line.compare(i, 2, "//") == 0) {
        break;
      } else {
        code += line[i];
      }
    }
    static const std::regex directive(R"(^\s*#\s*(\w+)\s*(.*)$)");
    std::smatch d;
    if (std::regex_match(code, d, directive)) {
      const std::string word = d[1], condition = d[2];
      // Any "!" in the condition rules the branch out as a guard, so `#if !defined(__linux__)`
      // counts as code for other systems.
      const bool asks_platform = (condition.find("__linux__") != std::string::npos ||
                                  condition.find("__APPLE__") != std::string::npos) &&
                                 condition.find('!') == std::string::npos;
      if (word == "if" || word == "ifdef") open.push_back({asks_platform});
      // Never a guard, yet it is pushed all the same so that its #endif removes the right entry.
      if (word == "ifndef") open.push_back({false});
      // Replaces the entry instead of adding one, because the same #endif closes both branches. An
      // #else is never a guard: after `#ifdef __linux__` it is the portable side, where pipe2 must
      // be reported.
      if ((word == "elif" || word == "else") && !open.empty())
        open.back() = {word == "elif" && asks_platform};
      if (word == "endif" && !open.empty()) open.pop_back();
      // An include goes on to the search, since its header may be Linux-only. Other directives
      // stop here, so a condition that merely mentions SOCK_CLOEXEC is no finding.
      if (word != "include") continue;
    }
    bool guarded = false;
    // One guarding level is enough, however deep the line is: `#if X` inside `#ifdef __linux__`
    // leaves true and false on the stack, and dup3 there is allowed.
    for (const Branch& b : open) guarded = guarded || b.one_platform;
    if (!guarded && std::regex_search(code, linux_only())) found.push_back({number, line});
  }
  return found;
}

TEST(PortableCore, TheScanTellsGuardedFromUnguardedUses) {
  const struct {
    const char* name;
    const char* source;
    std::vector<int> lines;  // the lines found
  } cases[] = {
      {"a plain call", "int fd = accept4(l, 0, 0, SOCK_CLOEXEC);\n", {1}},
      {"a Linux header", "#include <sys/epoll.h>\n", {1}},
      {"a /proc file", "read(\"/proc/self/exe\");\n", {1}},
      {"in the Linux branch", "#if defined(__linux__)\npipe2(f, 0);\n#else\npipe(f);\n#endif\n", {}},
      {"in the other branch", "#ifdef __linux__\npipe(f);\n#else\npipe2(f, 0);\n#endif\n", {4}},
      {"after the branch", "#if defined(__linux__)\n#endif\neventfd(0, 0);\n", {3}},
      {"under a negated condition", "#if !defined(__linux__)\nprctl(1);\n#endif\n", {2}},
      {"an Apple branch", "#if defined(__APPLE__)\npthread_setname_np(n);\n#endif\n", {}},
      {"the branch for every other system",
       "#if defined(__linux__)\n#elif defined(__APPLE__)\n#else\npipe2(f, 0);\n#endif\n",
       {4}},
      {"nested in the Linux branch", "#ifdef __linux__\n#if X\ndup3(a, b, 0);\n#endif\n#endif\n", {}},
      {"a comment", "// accept4 is Linux-only\n/* so is pipe2 */ int x;\n", {}},
      {"a longer name", "int pipe2_count; bool peer_ucred_ok;\n", {}},
  };
  for (const auto& c : cases) {
    std::vector<int> lines;
    for (const Finding& f : outside_platform_branches(c.source)) lines.push_back(f.line);
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

TEST(PortableCore, CoreUsesLinuxOnlyCallsOnlyInPlatformBranches) {
  const fs::path core = fs::path(QUILLORY_SOURCE_DIR) / "src" / "core";
  // Stops with the path in the message when the source directory is wrong; the iterator below
  // would throw instead.
  ASSERT_TRUE(fs::is_directory(core)) << core;
  for (const auto& entry : fs::recursive_directory_iterator(core)) {
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".h") continue;
    std::ifstream in(entry.path());
    // The empty braces are the end-of-stream iterator. Reading raw characters keeps every line
    // break, so the reported numbers match the file.
    const std::string source{std::istreambuf_iterator<char>(in), {}};
    // ADD_FAILURE does not stop the test, so one run lists the findings of the whole tree.
    for (const Finding& f : outside_platform_branches(source))
      ADD_FAILURE() << fs::relative(entry.path(), core).string() << ":" << f.line << ": " << f.text;
  }
}

}  // namespace
}  // namespace quillory
