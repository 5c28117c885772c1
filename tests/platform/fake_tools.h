#pragma once
// Fake desktop tools first on PATH (tests/platform/fake_tool.sh under each tool's name),
// with what they were called with and the debug log's text.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/desktop/desktop.h"

namespace quillory::testing {

struct ToolCall {
  std::string name;
  std::vector<std::string> args;
  std::string input;
  std::string lc_all;
};

class FakeTools : public ::testing::Test {
 protected:
  // `tools`: the names to fake. With `only_fakes` PATH holds nothing else, so every
  // other tool is missing.
  void install(const std::vector<std::string>& tools, bool only_fakes = false);
  void TearDown() override;

  // Makes `tool` answer differently: `what` is "sleep", "stdout", "stderr" or "exit".
  void behave(const std::string& tool, const std::string& what, const std::string& content);
  void remove(const std::string& tool);
  void set_clipboard_file(const std::string& text);
  std::string clipboard_file();

  std::vector<ToolCall> calls();
  std::vector<std::string> call_names();
  // Waits until `count` tools have been called (true) or 10 s pass (false).
  bool wait_for_calls(size_t count);
  // What the debug log gained since install().
  std::string log_text();

  std::filesystem::path dir_;

 private:
  std::string old_path_;
  size_t log_start_ = 0;
};

}  // namespace quillory::testing
