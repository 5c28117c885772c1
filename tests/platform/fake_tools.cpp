#include "fake_tools.h"

#include <algorithm>
#include <cstdlib>

#include "core/frame/paths.h"
#include "support/test_support.h"

namespace quillory::testing {

namespace fs = std::filesystem;

// Each call makes a new directory, fakes-1 and then fakes-2, so a second install() in one test
// starts with no recorded calls and no changed behaviour.
void FakeTools::install(const std::vector<std::string>& tools, bool only_fakes) {
  static int counter = 0;
  dir_ = test_dir() / ("fakes-" + std::to_string(++counter));
  fs::create_directories(dir_ / "bin");
  fs::create_directories(dir_ / "calls");
  const fs::path script = fs::path(QUILLORY_SOURCE_DIR) / "tests/platform/fake_tool.sh";
  for (const auto& tool : tools) fs::create_symlink(script, dir_ / "bin" / tool);
  const char* path = std::getenv("PATH");
  old_path_ = path ? path : "/usr/bin:/bin";
  const std::string bin = (dir_ / "bin").string();
  setenv("PATH", only_fakes ? bin.c_str() : (bin + ":" + old_path_).c_str(), 1);
  setenv("FAKE_DIR", dir_.c_str(), 1);
  // Marks the log's present length in bytes, so that log_text() can leave out what earlier tests
  // wrote.
  log_start_ = fs::exists(paths::LOG_PATH()) ? fs::file_size(paths::LOG_PATH()) : 0;
}

void FakeTools::TearDown() {
  // Empty means install() was not called, as in tests of pure functions, and PATH is left alone.
  if (!old_path_.empty()) setenv("PATH", old_path_.c_str(), 1);
  desktop::install_desktop_services(nullptr);
}

// The file name joins both parts, so `what` may also carry a subcommand: "xdotool" with
// "getactivewindow.stdout" writes xdotool.getactivewindow.stdout. A later call with the same names
// replaces the answer.
void FakeTools::behave(const std::string& tool, const std::string& what, const std::string& content) {
  write_file(dir_ / (tool + "." + what), content);
}

void FakeTools::remove(const std::string& tool) { fs::remove(dir_ / "bin" / tool); }

void FakeTools::set_clipboard_file(const std::string& text) { write_file(dir_ / "clipboard", text); }

std::string FakeTools::clipboard_file() {
  return fs::exists(dir_ / "clipboard") ? read_file(dir_ / "clipboard") : "";
}

std::vector<ToolCall> FakeTools::calls() {
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(dir_ / "calls")) entries.push_back(entry.path());
  // Directory iteration has no set order. Sorting by entry name gives the order that tests index
  // into.
  std::sort(entries.begin(), entries.end());
  std::vector<ToolCall> result;
  for (const auto& entry : entries) {
    // A call still being recorded shows up once its last file is written.
    if (!fs::exists(entry / "lc_all")) continue;
    ToolCall call;
    const std::string file = entry.filename().string();
    // The tool's name starts after the second hyphen, so hyphens of its own survive: 1-2-wl-copy
    // gives wl-copy.
    call.name = file.substr(file.find('-', file.find('-') + 1) + 1);
    const std::string args = read_file(entry / "args");
    // Each argument ends with a NUL, the last one too, so empty arguments are kept. For
    // "key\0ctrl+v\0", begin goes 0, 4, 11 and stops at the size, 11.
    for (size_t begin = 0; begin < args.size();) {
      const size_t end = args.find('\0', begin);
      call.args.push_back(args.substr(begin, end - begin));
      begin = end + 1;
    }
    call.input = read_file(entry / "stdin");
    call.lc_all = read_file(entry / "lc_all");
    result.push_back(std::move(call));
  }
  return result;
}

std::vector<std::string> FakeTools::call_names() {
  std::vector<std::string> names;
  for (const auto& call : calls()) names.push_back(call.name);
  return names;
}

bool FakeTools::wait_for_calls(size_t count) {
  return wait_until([&] { return calls().size() >= count; });
}

std::string FakeTools::log_text() {
  return fs::exists(paths::LOG_PATH()) ? read_file(paths::LOG_PATH()).substr(log_start_) : "";
}

}  // namespace quillory::testing
