// The skill-file builder against loopback peers that speak Ollama's and OpenRouter's APIs:
// the request it sends, the acceptance test, the fall-back to the template and its log lines.

#include "core/voice/voice_skill.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/frame/paths.h"
#include "core/text/unicode_text.h"
#include "support/test_support.h"
#include "text/peers.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using voice_skill::analyze_stats;
using voice_skill::build_skill;
using voice_skill::detail::LLM_SYSTEM;
using voice_skill::detail::stats_block;
using voice_skill::detail::template_skill;

// The outer whitespace is deliberate: the builder trims samples before using them, and STRIPPED is
// what must remain.
const std::string SAMPLES = "  So here's the thing. We ship it, then we learn from it.\n\n";
const std::string STRIPPED = "So here's the thing. We ship it, then we learn from it.";
const std::string ANSWER = "---\nname: my-writing-voice\ndescription: x\n---\n\n# My Writing Voice\n";

// `n` times "é", a character of two bytes.
std::string e_acute(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "\u00e9";
  return out;
}

// A missing log reads as empty, so comparing with "" means that nothing was logged.
std::string debug_log() {
  return fs::exists(paths::LOG_PATH()) ? testing::read_file(paths::LOG_PATH()) : std::string();
}

// Cuts by code points, not bytes, so a slice never splits a multi-byte character.
std::string characters(std::string_view text, size_t from, size_t n) {
  return text::encode_utf8(text::decode_utf8(text).substr(from, n));
}

// The user message of the one chat request a peer received.
std::string user_message(const testing::Received& chat) {
  const auto body = nlohmann::json::parse(chat.body);
  EXPECT_EQ(body["messages"][0]["content"], LLM_SYSTEM);
  return body["messages"][1]["content"];
}

// Gives each test two loopback peers, one per backend, and an empty support directory. Both peers
// are members, so they are already listening at a known address when SetUp runs.
class VoiceSkill : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(paths::SUPPORT_DIR());
    // The hosted service's address comes from the environment, not from the settings, so it has to
    // be redirected before build_skill runs.
    setenv("QUILLORY_OPENROUTER_URL", openrouter.url().c_str(), 1);
  }
  void TearDown() override { unsetenv("QUILLORY_OPENROUTER_URL"); }

  config::Settings settings(const std::string& backend, const std::string& key = "") {
    config::Settings s = config::DEFAULT_CONFIG;
    s["cleaner_backend"] = backend;
    s["ollama_url"] = ollama.url();
    s["openrouter_api_key"] = key;
    return s;
  }

  // Keeps the POST requests only, so that requests of other kinds don't disturb the counts of
  // chats.
  std::vector<testing::Received> chats(testing::ModelPeer& peer) {
    std::vector<testing::Received> out;
    for (auto& r : peer.received())
      if (r.method == "POST") out.push_back(r);
    return out;
  }

  testing::ModelPeer ollama;
  testing::ModelPeer openrouter;
};

TEST_F(VoiceSkill, SystemPromptIs43LinesOf1449Characters) {
  // 42 newlines make 43 lines because the prompt does not end in a newline, as the last check
  // confirms.
  EXPECT_EQ(std::count(LLM_SYSTEM.begin(), LLM_SYSTEM.end(), '\n'), 42);
  EXPECT_EQ(text::decode_utf8(LLM_SYSTEM).size(), 1449u);
  EXPECT_TRUE(LLM_SYSTEM.ends_with("No commentary outside the file."));
}

TEST_F(VoiceSkill, BackendOffGivesTheTemplateWithoutARequest) {
  const auto [text, source] = build_skill(SAMPLES, settings("off"));
  EXPECT_EQ(source, "template");
  EXPECT_EQ(text, template_skill(SAMPLES, analyze_stats(SAMPLES)));
  EXPECT_TRUE(text.starts_with("---\nname: my-writing-voice\n"));
  EXPECT_TRUE(text.ends_with("## The writer's actual voice \u2014 spoken samples\n\n" + STRIPPED + "\n"));
  // No run of words occurs twice in these samples, so there is no phrase to report.
  EXPECT_NE(text.find("- Signature phrases: (none yet)\n"), std::string::npos);
  EXPECT_TRUE(ollama.received().empty());
  EXPECT_TRUE(openrouter.received().empty());
  EXPECT_EQ(debug_log(), "");
}

TEST_F(VoiceSkill, TheModelsAnswerIsTakenWhenItIsASkillFile) {
  // In the third case "---", 192 accented letters and "name:" make 3 + 192 + 5 = 200 characters
  // but 392 bytes, so a limit counted in bytes would reject it. The second shows that leading
  // whitespace is trimmed before the shape is checked and that the skill's name is free.
  struct Case {
    const char* name;
    bool hosted;
    std::string answer, expected;
  } cases[] = {
      {"exact shape", false, ANSWER, ANSWER.substr(0, ANSWER.size() - 1)},
      {"another skill name, blank lines first", false, "\n\n  ---\nname: someone-else\n# Hi\n\n",
       "---\nname: someone-else\n# Hi"},
      {"\"name:\" ends at character 200 (counted in characters, not bytes)", false,
       "---" + e_acute(192) + "name: x", "---" + e_acute(192) + "name: x"},
      {"hosted writer", true, ANSWER, ANSWER.substr(0, ANSWER.size() - 1)},
  };
  for (const auto& c : cases) {
    (c.hosted ? openrouter : ollama)
        .answer_chat(200, c.hosted ? testing::openrouter_answer(c.answer) : testing::ollama_answer(c.answer));
    // The peers serve several cases and keep what they received, so each case checks for one
    // request more than before.
    const size_t before = chats(c.hosted ? openrouter : ollama).size();
    const auto [text, source] =
        build_skill(SAMPLES, c.hosted ? settings("openrouter", "sk-or") : settings("ollama"));
    EXPECT_EQ(text, c.expected) << c.name;
    EXPECT_EQ(source, c.hosted ? "openrouter" : "ollama") << c.name;
    const auto sent = chats(c.hosted ? openrouter : ollama);
    ASSERT_EQ(sent.size(), before + 1) << c.name;
    EXPECT_EQ(user_message(sent.back()), "Measured stats (use these in the Frequency layer):\n" +
                                             stats_block(analyze_stats(SAMPLES)) + "\n\nSpoken samples:\n\n" +
                                             STRIPPED)
        << c.name;
  }
  EXPECT_EQ(debug_log(), "");
}

TEST_F(VoiceSkill, WrongShapesAndFailuresFallBackToTheTemplate) {
  const std::string templ = template_skill(SAMPLES, analyze_stats(SAMPLES));
  const std::string shape = "[VoiceSkill] ollama returned unexpected shape; using template";
  // The first case is one letter longer than the accepted one: 3 + 193 + 5 = 201. The HTTP error
  // carries a well-formed answer, which shows that the status alone is enough to refuse it.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string logged;  // the line, or its beginning for the backend's own error texts
  } cases[] = {
      {"\"name:\" one character past 200", 200, testing::ollama_answer("---" + e_acute(193) + "name: x"),
       shape},
      {"code fence first", 200, testing::ollama_answer("```markdown\n" + ANSWER + "```"), shape},
      {"a sentence first", 200, testing::ollama_answer("Here is your skill file:\n\n" + ANSWER), shape},
      {"empty answer", 200, testing::ollama_answer(""), shape},
      {"HTTP error", 500, testing::ollama_answer(ANSWER), "[VoiceSkill] ollama failed: "},
      {"not JSON", 200, "{\"message\": ", "[VoiceSkill] ollama failed: "},
  };
  for (const auto& c : cases) {
    // Clears the previous case's log, otherwise the check for exactly one line would count older
    // ones.
    fs::remove_all(paths::SUPPORT_DIR());
    ollama.answer_chat(c.status, c.body);
    const auto [text, source] = build_skill(SAMPLES, settings("ollama"));
    EXPECT_EQ(source, "template") << c.name;
    EXPECT_EQ(text, templ) << c.name;
    const std::string log = debug_log();
    EXPECT_NE(log.find("] " + c.logged), std::string::npos) << c.name << ": " << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << c.name << ": " << log;
  }
}

TEST_F(VoiceSkill, LongSamplesAreCutByCharacters) {
  // 1,250 units of 12 characters, two of them two bytes long: 15,000 characters.
  std::string body;
  for (int i = 0; i < 1250; ++i) body += "d\u00e9j\u00e0 vu, ok.";
  ASSERT_EQ(text::decode_utf8(body).size(), 15000u);
  // The whitespace must go before the cut is made; counted in, the two leading characters would
  // shift the 12,000-character window.
  const std::string samples = "\n " + body + " \n";

  // The leading "Sure! " makes the answer fail the shape check, so a single run exposes both the
  // request that was sent and the template it falls back to.
  ollama.answer_chat(200, testing::ollama_answer("Sure! " + ANSWER));
  const auto [text, source] = build_skill(samples, settings("ollama"));
  ASSERT_EQ(source, "template");

  // The request carries the first 12,000 characters; the statistics cover all 15,000.
  const auto sent = chats(ollama);
  ASSERT_EQ(sent.size(), 1u);
  const std::string user = user_message(sent[0]);
  // 12,000 characters are exactly 1,000 units. The failure message prints only the start of the
  // long text.
  EXPECT_TRUE(user.ends_with("\n\nSpoken samples:\n\n" + characters(body, 0, 12000))) << user.substr(0, 400);
  const auto stats = analyze_stats(samples);
  EXPECT_EQ(stats.word_count, 5000);  // "d", "j", "vu", "ok" per unit
  // The units are joined without a space ("ok.d"), and each full stop still ends a sentence.
  EXPECT_EQ(stats.sentence_count, 1250);
  EXPECT_NE(user.find(stats_block(stats)), std::string::npos);

  // The template embeds the first 4,000 characters and "[...]".
  EXPECT_TRUE(text.ends_with("spoken samples\n\n" + characters(body, 0, 4000) + "\n[...]\n"));
  // 4,000 = 333 × 12 + 4, so the cut falls after the first four characters of the next unit, right
  // behind a two-byte letter.
  EXPECT_TRUE(characters(body, 0, 4000).ends_with("vu, ok.d\u00e9j\u00e0"));

  // Exactly 4,000 characters are embedded whole.
  const std::string four_thousand = characters(body, 0, 4000);
  // With the added space and newline the input is 4,002 characters long, so the limit must apply
  // to the trimmed text for the marker to stay away.
  const auto whole = template_skill(" " + four_thousand + "\n", analyze_stats(four_thousand));
  EXPECT_TRUE(whole.ends_with("spoken samples\n\n" + four_thousand + "\n"));
  EXPECT_EQ(whole.find("[...]"), std::string::npos);
}

}  // namespace
}  // namespace quillory
