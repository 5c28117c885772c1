// Whole dictations through the pipeline: dictionary, spoken commands, Clean Draft, restoration.

#include "core/text/pipeline.h"

#include <gtest/gtest.h>

#include "core/text/dictionary.h"
#include "core/frame/paths.h"
#include "peers.h"
#include "support/test_support.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override { fs::remove_all(paths::SUPPORT_DIR()); }
  config::Settings settings(const std::string& ollama_url, const std::string& mode = "Note") {
    config::Settings s = config::DEFAULT_CONFIG;
    s["ollama_url"] = ollama_url;
    s["openrouter_api_key"] = "";
    s["mode"] = mode;
    return s;
  }
  testing::ModelPeer ollama;
};

TEST_F(Pipeline, WithoutAWritingModel) {
  dictionary::save_dictionary({{"bee high", "Beehiiv"}});
  const std::string refused = testing::refused_url();
  struct Case {
    const char* name;
    const char* raw;
    config::Settings settings;
    const char* text;
    const char* backend;
  } cases[] = {
      {"only commands", "New paragraph. Undo that.", settings(ollama.url()), "", "none"},
      {"blank", "  \n ", settings(ollama.url()), "", "none"},
      {"Raw Capture still corrects and applies commands", "bee high is great. Keep that as written.",
       settings(ollama.url(), "Raw Capture"), "Beehiiv is great.", "raw"},
      {"protected sentence escapes the basic cleanup", "um save this. Keep that as written.",
       settings(refused), "um save this.", "basic"},
      {"dictionary, commands and basic cleanup",
       "heading bee high news. um it went well new paragraph uh thanks", settings(refused),
       "## Beehiiv news\n\nit went well.\n\nThanks", "basic"},
  };
  for (const auto& c : cases) {
    const auto [text, backend] = pipeline::process_transcript(c.raw, c.settings);
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(backend, c.backend) << c.name;
  }
  EXPECT_TRUE(ollama.received().empty()) << "no model was asked";
}

TEST_F(Pipeline, ModelSeesTokensAndTheTextComesBackRestoredAndTrimmed) {
  dictionary::save_dictionary({{"bee high", "Beehiiv"}});
  ollama.answer_chat(200, testing::ollama_answer("  Intro on Beehiiv.\n\n⟦KEEP1⟧\n\n⟦KEEP2⟧  "));
  const auto [text, backend] = pipeline::process_transcript(
      "intro on bee high. Our churn fell 4.2 percent. Keep that as written. I need a source for this.",
      settings(ollama.url()));
  EXPECT_EQ(text, "Intro on Beehiiv.\n\nOur churn fell 4.2 percent.\n\n[SOURCE NEEDED]");
  EXPECT_EQ(backend, "ollama");
  const auto got = ollama.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(
      got[1].body.find(R"(Dictated text:\n\nintro on Beehiiv. \u27e6KEEP1\u27e7\n\n\u27e6KEEP2\u27e7")"),
      std::string::npos)
      << got[1].body;
}

TEST_F(Pipeline, ADroppedTokenLosesItsTextAndAChangedOneStays) {
  ollama.answer_chat(200, testing::ollama_answer("Hello. [KEEP1]"));
  const auto [text, backend] =
      pipeline::process_transcript("Hello. Mark this as an idea a podcast.", settings(ollama.url()));
  EXPECT_EQ(text, "Hello. [KEEP1]");
  EXPECT_EQ(backend, "ollama");
}

TEST_F(Pipeline, ErrorsOfTheSettingsReachTheCaller) {
  config::Settings s = settings(ollama.url());
  s["cleaner_backend"] = 7;
  EXPECT_THROW(pipeline::process_transcript("hello there", s), std::runtime_error);
}

TEST_F(Pipeline, BiasPromptReadsTheDictionaryEachTime) {
  EXPECT_EQ(pipeline::whisper_bias_prompt(), "");
  dictionary::save_dictionary({{"bee high", "Beehiiv"}, {"k eights", "K8s"}});
  EXPECT_EQ(pipeline::whisper_bias_prompt(), "Glossary: Beehiiv, K8s.");
  testing::write_file(paths::DICTIONARY_PATH(), R"({"post gress": "PostgreSQL"})");
  EXPECT_EQ(pipeline::whisper_bias_prompt(), "Glossary: PostgreSQL.");
  const auto [text, backend] =
      pipeline::process_transcript("we use post gress", settings(ollama.url(), "Raw Capture"));
  EXPECT_EQ(text, "we use PostgreSQL");
}

}  // namespace
}  // namespace quillory
