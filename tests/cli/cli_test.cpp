#include "support/test_support.h"

#include <gtest/gtest.h>

namespace quillory {
namespace {

TEST(Cli, HelpVersionAndUnknownCommands) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out_starts, err_starts;
  } cases[] = {
      {{"--version"}, 0, "quillory-cli 0.1.0\n", ""},
      {{"--help"}, 0, "Usage: quillory-cli", ""},
      {{}, 2, "", "Usage: quillory-cli"},
      {{"frobnicate"}, 2, "", "quillory-cli: unknown command \"frobnicate\""},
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

// Without a reachable key store the settings load reports a failure; that line must not mix
// with the result a script reads from standard output.
TEST(Cli, DiagnosticsGoToStandardError) {
  testing::ProcessOptions options;
  options.input = "um save this. Keep that as written.";
  options.env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}, {"XDG_RUNTIME_DIR", std::nullopt},
                 {"DISPLAY", std::nullopt}};
  const auto r = testing::run_process({QUILLORY_CLI_BIN, "pipeline", "--backend", "off", "--json"}, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"text\":\"um save this.\",\"backend\":\"basic\"}\n");
  // No key store here: said as such, not as a settings failure.
  EXPECT_TRUE(r.err.starts_with("[Config] Could not read the OpenRouter key: ")) << r.err;
}

}  // namespace
}  // namespace quillory
