// quillory-cli stats and skill, run as a writer's script would run them.

#include <gtest/gtest.h>

#include "core/frame/paths.h"
#include "core/voice/voice_skill.h"
#include "support/test_support.h"
#include "text/peers.h"

namespace quillory {
namespace {

// Takes args by value so the program's path can be put in front of them; `input` becomes the
// child's standard input.
testing::ProcessResult cli(std::vector<std::string> args, const std::string& input) {
  args.insert(args.begin(), QUILLORY_CLI_BIN);
  testing::ProcessOptions options;
  options.input = input;
  return testing::run_process(args, options);
}

TEST(VoiceCli, Stats) {
  auto r = cli({"stats", "--json"}, "Hello world. How are you?");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Compared as raw text, so key order and number format count too. Five words in two sentences
  // average 2.5, and one question in two sentences gives 50 per 100.
  EXPECT_EQ(r.out, R"({"word_count":5,"sentence_count":2,"avg_sentence_words":2.5,"short_sentences_pct":100,)"
                   R"("long_sentences_pct":0,"signature_words":["hello","world"],"signature_phrases":[],)"
                   R"("contractions_per_100_words":0.0,"questions_per_100_sentences":50.0})"
                   "\n");

  // The same figures as the core's record, whatever the text (here with bytes that are not UTF-8).
  const std::string samples = "We ship it.\xff We ship it! We ship it? Don't we.";
  r = cli({"stats", "--json"}, samples);
  // dump() throws on strings that are not valid UTF-8, so the 0xFF byte must not survive into the
  // signature words or phrases.
  EXPECT_EQ(r.out, nlohmann::ordered_json(voice_skill::analyze_stats(samples)).dump() + "\n");

  // Phrases run across sentence ends: "ship it we" and "it we ship" exist only over a full stop,
  // and each occurs twice.
  r = cli({"stats"}, "we ship it. we ship it. we ship it.");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "- Average sentence length: 3.0 words (100% short punchy, 0% long winding)\n"
            "- Signature words: ship\n"
            "- Signature phrases: \"we ship\", \"ship it\", \"we ship it\", \"ship it we\", \"it we ship\"\n"
            "- Contractions: 0.0 per 100 words (match this \u2014 it sets the formality)\n"
            "- Questions: 0.0 per 100 sentences\n");
}

TEST(VoiceCli, Skill) {
  const std::string samples = "So here's the thing. We ship it.";
  auto r = cli({"skill", "--backend", "off"}, samples);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Only the skill file goes to standard output, while the source line goes to standard error, so
  // redirected output holds nothing else.
  EXPECT_EQ(r.out, voice_skill::detail::template_skill(samples, voice_skill::analyze_stats(samples)));
  EXPECT_NE(r.err.find("source: template\n"), std::string::npos) << r.err;

  testing::ModelPeer ollama;
  ollama.answer_chat(200, testing::ollama_answer("---\nname: my-writing-voice\n\n# My Writing Voice"));
  // The command runs as its own process, so the peer's address reaches it through the settings
  // file, which must be written before the run.
  testing::write_file(paths::SETTINGS_PATH(), R"({"ollama_url": ")" + ollama.url() + R"("})");
  r = cli({"skill"}, samples);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The model's answer has no final newline and one is added; the template above already ends in
  // one and gets no second.
  EXPECT_EQ(r.out, "---\nname: my-writing-voice\n\n# My Writing Voice\n");
  EXPECT_NE(r.err.find("source: ollama\n"), std::string::npos) << r.err;
}

TEST(VoiceCli, BadArguments) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"stats", "--yaml"},
       "quillory-cli stats: unknown argument \"--yaml\" (usage: quillory-cli stats [--json])\n"},
      {{"skill", "--backend"}, "quillory-cli skill: --backend needs a value"},
      {{"skill", "--backend", "cloud"},
       "quillory-cli skill: unknown backend \"cloud\" (one of: auto, ollama, openrouter, off)\n"},
      {{"skill", "--json"}, "quillory-cli skill: unknown argument \"--json\""},
  };
  // Errors are matched by their beginning, as some entries leave out the usage text that follows.
  // Standard output must stay empty even though valid input was supplied.
  for (const auto& c : cases) {
    const auto r = cli(c.args, "text");
    EXPECT_EQ(r.exit_code, 2) << c.err;
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace quillory
