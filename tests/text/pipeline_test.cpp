// Whole dictations through the pipeline: dictionary, spoken commands, Clean Draft, restoration.

#include "core/text/pipeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/frame/paths.h"
#include "core/text/dictionary.h"
#include "peers.h"
#include "support/test_support.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;

// Each test starts without a support directory, so a dictionary saved by an earlier test cannot
// change its text. Whether a model can be reached is decided by the address given to settings().
class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override { fs::remove_all(paths::SUPPORT_DIR()); }
  // Starts from the defaults, so a case differs from them just in the address, the key and the
  // mode.
  config::Settings settings(const std::string& ollama_url, const std::string& mode = "Note") {
    config::Settings s = config::DEFAULT_CONFIG;
    s["ollama_url"] = ollama_url;
    s["openrouter_api_key"] = "";
    s["mode"] = mode;
    return s;
  }
  // The fixture is built anew for each test, so received() counts that test's requests alone.
  testing::ModelPeer ollama;
};

TEST_F(Pipeline, WithoutAWritingModel) {
  ASSERT_TRUE(dictionary::save_dictionary({{"bee high", "Beehiiv"}}).ok());
  const std::string refused = testing::refused_url();
  // In the last case the dictionary first gives "Beehiiv", then the heading command makes "##
  // Beehiiv news" a paragraph of its own and "new paragraph" splits the rest. The cleanup drops
  // "um" and "uh", closes "it went well" with a full stop and capitalises "Thanks".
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
  // The first three cases point at a peer that would answer, so this proves that empty text and
  // Raw Capture finish without asking it.
  EXPECT_TRUE(ollama.received().empty()) << "no model was asked";
}

TEST_F(Pipeline, ModelSeesTokensAndTheTextComesBackRestoredAndTrimmed) {
  ASSERT_TRUE(dictionary::save_dictionary({{"bee high", "Beehiiv"}}).ok());
  // KEEP1 stands for the protected churn sentence and KEEP2 for the "[SOURCE NEEDED]" marker. Both
  // are put back where the model left their tokens, and the spaces around the whole answer are
  // trimmed.
  ollama.answer_chat(200, testing::ollama_answer("  Intro on Beehiiv.\n\n⟦KEEP1⟧\n\n⟦KEEP2⟧  "));
  const auto [text, backend] = pipeline::process_transcript(
      "intro on bee high. Our churn fell 4.2 percent. Keep that as written. I need a source for this.",
      settings(ollama.url()));
  EXPECT_EQ(text, "Intro on Beehiiv.\n\nOur churn fell 4.2 percent.\n\n[SOURCE NEEDED]");
  EXPECT_EQ(backend, "ollama");
  const auto got = ollama.received();
  // One dictation makes two requests, and the dictated text is in the second.
  ASSERT_EQ(got.size(), 2u);
  // The dictionary has already been applied here, but the protected sentence is hidden behind its
  // token. The body is JSON with non-ASCII characters escaped, so the raw string matches literal
  // backslashes for the brackets and line breaks.
  EXPECT_NE(
      got[1].body.find(R"(Dictated text:\n\nintro on Beehiiv. \u27e6KEEP1\u27e7\n\n\u27e6KEEP2\u27e7")"),
      std::string::npos)
      << got[1].body;
}

TEST_F(Pipeline, ADroppedTokenLosesItsTextAndAChangedOneStays) {
  // The idea was sent as ⟦KEEP1⟧. Plain square brackets do not match that token, so nothing is put
  // back and the answer stays as it came.
  ollama.answer_chat(200, testing::ollama_answer("Hello. [KEEP1]"));
  const auto [text, backend] =
      pipeline::process_transcript("Hello. Mark this as an idea a podcast.", settings(ollama.url()));
  EXPECT_EQ(text, "Hello. [KEEP1]");
  EXPECT_EQ(backend, "ollama");
}

// A hand-edited setting that is not a text used to end the dictation with no text at all.
TEST_F(Pipeline, OddSettingsFallBackToTheirDefaultsAndTheTextStillComes) {
  ollama.answer_chat(200, testing::ollama_answer("Hello there."));
  config::Settings asks = settings(ollama.url());
  asks["cleaner_backend"] = 7;        // "auto": the peer is found
  asks["ollama_model"] = {"x", "y"};  // "llama3.1:8b"
  asks["mode"] = nullptr;             // "Note"
  config::Settings basic = settings(testing::refused_url());
  // With the backend off no model is asked, yet the model settings are still read, which is why
  // this case expects lines about them.
  basic["cleaner_backend"] = "off";
  basic["ollama_url"] = 42;
  basic["openrouter_model"] = false;
  struct Case {
    const char* name;
    config::Settings settings;
    const char* text;
    const char* backend;
    // A setting can be reported more than once: mode comes before the backend's line and again
    // after the model's.
    std::vector<const char*> lines;  // the start of each "[Config]" line, in order
  } cases[] = {
      {"model asked with the defaults",
       asks,
       "Hello there.",
       "ollama",
       {"Setting mode holds null", "Setting cleaner_backend holds 7",
        "Setting ollama_model holds [\"x\",\"y\"]", "Setting mode holds null"}},
      {"basic cleanup",
       basic,
       "Hello there",
       "basic",
       {"Setting ollama_url holds 42", "Setting openrouter_model holds false"}},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    const auto [text, backend] = pipeline::process_transcript("um hello there", c.settings);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(backend, c.backend) << c.name;
    std::string expected;
    size_t at = 0;
    for (const char* line : c.lines) {
      // Searching from just past the previous match enforces the order and makes the repeated mode
      // line turn up twice. After a miss, at is npos, so the later searches fail too.
      const size_t found = out.find(std::string("[Config] ") + line, at);
      EXPECT_NE(found, std::string::npos) << c.name << ": " << line << " in\n" << out;
      at = found == std::string::npos ? at : found + 1;
    }
    // Counting line breaks catches output beyond the expected lines.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), static_cast<long>(c.lines.size())) << out;
  }
  const auto got = ollama.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[1].body.find(R"("model": "llama3.1:8b")"), std::string::npos) << got[1].body;
}

TEST_F(Pipeline, BiasPromptReadsTheDictionaryEachTime) {
  EXPECT_EQ(pipeline::whisper_bias_prompt(), "");
  ASSERT_TRUE(dictionary::save_dictionary({{"bee high", "Beehiiv"}, {"k eights", "K8s"}}).ok());
  EXPECT_EQ(pipeline::whisper_bias_prompt(), "Glossary: Beehiiv, K8s.");
  // Writing the file directly, without save_dictionary, shows that the next call reads the disk
  // and not a remembered list.
  testing::write_file(paths::DICTIONARY_PATH(), R"({"post gress": "PostgreSQL"})");
  EXPECT_EQ(pipeline::whisper_bias_prompt(), "Glossary: PostgreSQL.");
  // Raw Capture shows the dictionary's effect alone: "we" keeps its small letter and no full stop
  // is added.
  const auto [text, backend] =
      pipeline::process_transcript("we use post gress", settings(ollama.url(), "Raw Capture"));
  EXPECT_EQ(text, "we use PostgreSQL");
}

}  // namespace
}  // namespace quillory
