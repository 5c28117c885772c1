#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <sstream>

#include "support/test_support.h"

namespace quillory {
namespace {

TEST(Cli, HelpVersionAndUnusableCommandLines) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out_starts, err_starts;
  } cases[] = {
      {{"--version"}, 0, "quillory-cli 0.1.0", ""},
      {{"--help"}, 0, "Usage: quillory-cli", ""},
      {{}, 2, "", "Usage: quillory-cli"},
      {{"frobnicate"}, 2, "", "quillory-cli: unknown command \"frobnicate\""},
      // What a command allows, said when it is not given.
      {{"record", "0"}, 2, "", "quillory-cli: record takes a number of seconds above 0 and at most 3600"},
      {{"stats"}, 1, "", "quillory-cli stats: no words on standard input\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{QUILLORY_CLI_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = testing::run_process(argv);
    EXPECT_EQ(r.exit_code, c.exit_code) << argv.back();
    EXPECT_TRUE(r.out.starts_with(c.out_starts)) << r.out;
    EXPECT_TRUE(r.err.starts_with(c.err_starts)) << r.err;
  }
}

// The commands as the top-level --help lists them ("  name usage"), each with the options
// and arguments its usage names ("--model", "SECONDS").
std::vector<std::pair<std::string, std::vector<std::string>>> listed_commands() {
  const auto help = testing::run_process({QUILLORY_CLI_BIN, "--help"});
  std::vector<std::pair<std::string, std::vector<std::string>>> commands;
  std::istringstream lines(help.out.substr(help.out.find("Commands:\n") + 10));
  std::string line;
  while (std::getline(lines, line) && !line.empty()) {
    if (!line.starts_with("  ") || line.starts_with("    ")) continue;
    std::istringstream words(line);
    std::string name, word;
    words >> name;
    std::vector<std::string> options;
    bool optional = false;  // inside [ ]: an option's value is no argument of its own
    while (words >> word) {
      const bool opens = word.starts_with("[");
      const std::string token = word.substr(opens ? 1 : 0, word.find_first_of("]|") - (opens ? 1 : 0));
      if (token.starts_with("--") ||
          (!optional && !opens && std::isupper(static_cast<unsigned char>(token[0]))))
        options.push_back(token);
      optional = (optional || opens) && word.find(']') == std::string::npos;
    }
    commands.emplace_back(name, options);
  }
  return commands;
}

// `quillory-cli SUB --help` explains SUB's options and exits 0; the manual page has a
// section for SUB that names the same ones.
TEST(Cli, EveryCommandHasHelpThatMatchesTheManualPage) {
  const auto commands = listed_commands();
  ASSERT_GE(commands.size(), 9u);
  std::string manual = testing::read_file(std::filesystem::path(QUILLORY_SOURCE_DIR) / "data/quillory-cli.1");
  for (size_t at; (at = manual.find("\\-")) != std::string::npos;) manual.replace(at, 2, "-");
  for (const auto& [name, options] : commands) {
    for (const char* flag : {"--help", "-h"}) {
      const auto r = testing::run_process({QUILLORY_CLI_BIN, name, flag});
      EXPECT_EQ(r.exit_code, 0) << name << " " << flag << r.err;
      EXPECT_TRUE(r.out.starts_with("Usage: quillory-cli " + name)) << r.out;
      for (const auto& option : options)
        EXPECT_NE(r.out.find("\n  " + option), std::string::npos) << name << ": " << option << "\n" << r.out;
    }
    const size_t section = manual.find("\n.SS \"" + name);
    ASSERT_NE(section, std::string::npos) << name << " has no section in quillory-cli.1";
    // Each option explained in an entry of its own (.TP), not only named in the heading.
    const size_t body = manual.find('\n', section + 1);
    const std::string text = manual.substr(body, manual.find("\n.S", body) - body);
    for (const auto& option : options) {
      EXPECT_TRUE(text.find(".TP\n.B " + option) != std::string::npos ||
                  text.find(".TP\n.BI " + option) != std::string::npos ||
                  text.find(".TP\n.I " + option) != std::string::npos)
          << name << ": " << option << " has no entry in quillory-cli.1";
    }
  }
  // Help wins wherever it stands, before the command reads standard input or the microphone.
  const auto late = testing::run_process({QUILLORY_CLI_BIN, "record", "5", "--help"});
  EXPECT_EQ(late.exit_code, 0);
  EXPECT_TRUE(late.out.starts_with("Usage: quillory-cli record SECONDS")) << late.out;
}

// Without a reachable key store the settings load reports a failure; that line must not mix
// with the result a script reads from standard output.
TEST(Cli, DiagnosticsGoToStandardError) {
  testing::ProcessOptions options;
  options.input = "um save this. Keep that as written.";
  options.env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                 {"XDG_RUNTIME_DIR", std::nullopt},
                 {"DISPLAY", std::nullopt}};
  const auto r = testing::run_process({QUILLORY_CLI_BIN, "pipeline", "--backend", "off", "--json"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"text\":\"um save this.\",\"backend\":\"basic\"}\n");
  // No key store here: said as such, not as a settings failure.
  EXPECT_TRUE(r.err.starts_with("[Config] Could not read the OpenRouter key: ")) << r.err;
}

}  // namespace
}  // namespace quillory
