/*
 * Runs the quillory-cli program as a child process and checks its exit code, standard output and
 * standard error for the pipeline and clean commands. The text to process goes in on standard
 * input, while the model server's address comes from a settings file that has to be written before
 * the run. Bad arguments must leave standard output empty and exit with 2.
 */
#include <gtest/gtest.h>

#include "core/frame/paths.h"
#include "peers.h"
#include "support/test_support.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;

// args is taken by value because the program's path is put in front of it; callers pass just the
// subcommand and its flags.
testing::ProcessResult cli(std::vector<std::string> args, const std::string& input) {
  args.insert(args.begin(), QUILLORY_CLI_BIN);
  testing::ProcessOptions options;
  options.input = input;
  return testing::run_process(args, options);
}

// settings.json with the local model server at `ollama_url`.
void use_ollama_at(const std::string& ollama_url) {
  testing::write_file(paths::SETTINGS_PATH(), R"({"ollama_url": ")" + ollama_url + R"("})");
}

TEST(PipelineCli, FinalTextAndBackend) {
  // With no model server to reach, the default backend falls back to the basic cleanup.
  use_ollama_at(testing::refused_url());
  auto r = cli({"pipeline", "--json"}, "um save this. Keep that as written.\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"text\":\"um save this.\",\"backend\":\"basic\"}\n");

  // Raw Capture keeps the filler word and the double space, yet the spoken "new paragraph" still
  // becomes a blank line.
  r = cli({"pipeline", "--mode", "Raw Capture"}, "um keep  everything. new paragraph next");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "um keep  everything.\n\nnext\n");

  testing::ModelPeer ollama;
  ollama.answer_chat(200, testing::ollama_answer("From the model."));
  use_ollama_at(ollama.url());
  r = cli({"pipeline", "--backend", "off", "--json"}, "um hi");
  EXPECT_EQ(r.out, "{\"text\":\"Hi\",\"backend\":\"basic\"}\n");
  r = cli({"pipeline", "--backend", "ollama", "--intensity", "Preserve", "--json"}, "um hi");
  EXPECT_EQ(r.out, "{\"text\":\"From the model.\",\"backend\":\"ollama\"}\n");
  // The run with the backend off sent nothing, so both requests belong to the last run, and the
  // second carries the prompt.
  ASSERT_EQ(ollama.received().size(), 2u);
  EXPECT_NE(ollama.received()[1].body.find("Level: PRESERVE."), std::string::npos);
}

TEST(PipelineCli, BasicCleanupAndBadArguments) {
  auto r =
      cli({"clean", "--basic"}, "um so I think, like, we should uh go ,  now . and then you know we win");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "So I think, we should go, now. And then we win\n");

  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"clean"}, "quillory-cli clean: usage: quillory-cli clean --basic"},
      {{"pipeline", "--mode", "Poem"},
       "quillory-cli pipeline: unknown mode \"Poem\" (one of: Article, Note, Reply, Raw Capture)"},
      {{"pipeline", "--backend", "cloud"}, "quillory-cli pipeline: unknown backend \"cloud\""},
      {{"pipeline", "--intensity"}, "quillory-cli pipeline: --intensity needs a value"},
      {{"pipeline", "--fast"}, "quillory-cli pipeline: unknown argument \"--fast\""},
  };
  for (const auto& c : cases) {
    r = cli(c.args, "text");
    EXPECT_EQ(r.exit_code, 2) << c.err;
    // Compared by its start, so more usage text may follow.
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace quillory
