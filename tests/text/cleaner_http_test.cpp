// The writing-model backends against loopback peers that speak Ollama's and OpenRouter's
// HTTP APIs, refuse connections, or never answer.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>

#include "core/frame/paths.h"
#include "core/text/cleaner.h"
#include "core/voice/voice_skill.h"
#include "peers.h"
#include "support/test_support.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using testing::ModelPeer;
using testing::Received;

// A log that was never created reads as "", so "nothing logged" needs no separate check for the
// file.
std::string debug_log() {
  return fs::exists(paths::LOG_PATH()) ? testing::read_file(paths::LOG_PATH()) : std::string();
}

// Gives each test two fresh loopback peers, one per backend, and an empty support directory. Tests
// set a peer's reply, call the cleaner with settings() that point at the peers, then compare the
// returned text, the backend name, the recorded requests and the debug log. The OpenRouter address
// travels through an environment variable, so SetUp and TearDown must stay paired or it would leak
// into later tests of the same process.
class Backends : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::remove_all(paths::SUPPORT_DIR());
    setenv("QUILLORY_OPENROUTER_URL", openrouter.url().c_str(), 1);
  }
  void TearDown() override { unsetenv("QUILLORY_OPENROUTER_URL"); }

  // Settings that send Ollama requests to `ollama_url` and OpenRouter requests to the
  // OpenRouter peer; the profile switch is off so prompts stay short.
  config::Settings settings(const std::string& backend, const std::string& ollama_url,
                            const std::string& key = "") {
    config::Settings s = config::DEFAULT_CONFIG;
    s["cleaner_backend"] = backend;
    s["ollama_url"] = ollama_url;
    s["openrouter_api_key"] = key;
    s["voice_profile_enabled"] = false;
    return s;
  }

  ModelPeer ollama;
  ModelPeer openrouter;
};

TEST_F(Backends, OllamaProbe) {
  // Trailing slashes on the configured address must be dropped, so the path seen below is
  // "/api/tags" and not "///api/tags".
  EXPECT_TRUE(cleaner::OllamaBackend(ollama.url() + "//", "m").available());
  ASSERT_EQ(ollama.received().size(), 1u);
  EXPECT_EQ(ollama.received()[0].method, "GET");
  EXPECT_EQ(ollama.received()[0].path, "/api/tags");

  ollama.answer_tags(404);
  EXPECT_FALSE(cleaner::OllamaBackend(ollama.url(), "m").available());
  ollama.answer_tags(500);
  EXPECT_FALSE(cleaner::OllamaBackend(ollama.url(), "m").available());
  // A refused connection, a malformed address and a scheme other than HTTP must all come back as
  // false; an exception would fail the test.
  EXPECT_FALSE(cleaner::OllamaBackend(testing::refused_url(), "m").available());
  EXPECT_FALSE(cleaner::OllamaBackend("not an address", "m").available());
  EXPECT_FALSE(cleaner::OllamaBackend("file:///etc", "m").available());
}

TEST_F(Backends, ProbeGivesUpAfterTwoSecondsOnASilentServer) {
  testing::SilentPeer silent;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(cleaner::OllamaBackend(silent.url(), "m").available());
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // The lower bound shows that the probe really waited and was not refused at once, with 0.1 s of
  // slack below two seconds. The upper bound is loose so that a slow machine still passes.
  EXPECT_GE(waited, 1.9);
  EXPECT_LT(waited, 5.0);
}

TEST_F(Backends, OpenRouterAvailabilityNeedsAKeyAndNoRequest) {
  EXPECT_TRUE(cleaner::OpenRouterBackend("sk-or-1", "m").available());
  EXPECT_FALSE(cleaner::OpenRouterBackend("", "m").available());
  EXPECT_FALSE(cleaner::OpenRouterBackend(" \t\n", "m").available());
  // Availability is judged from the key alone, and a key of white space counts as none.
  EXPECT_TRUE(openrouter.received().empty());
}

// Each row gives a backend choice, the Ollama address and the key, then the name expected and how
// many requests the Ollama peer should see. Rows with the refused address expect 0 because their
// probe goes elsewhere. With "auto", Ollama wins over a usable key; an explicit choice never
// switches to the other backend, and an unknown choice behaves like "auto".
TEST_F(Backends, ChoosingABackend) {
  const std::string refused = testing::refused_url();
  struct Case {
    const char* name;
    config::Settings settings;
    const char* expected;
    size_t ollama_requests;
  } cases[] = {
      {"off asks nobody", settings("off", ollama.url(), "sk"), "off", 0},
      {"auto prefers a running Ollama", settings("auto", ollama.url(), "sk"), "ollama", 1},
      {"auto falls to OpenRouter with a key", settings("auto", refused, "sk"), "openrouter", 0},
      {"auto with a key of spaces stays basic", settings("auto", refused, "   "), "off", 0},
      {"explicit ollama never falls over", settings("ollama", refused, "sk"), "off", 0},
      {"explicit openrouter asks no Ollama", settings("openrouter", ollama.url(), "sk"), "openrouter", 0},
      {"explicit openrouter without a key", settings("openrouter", ollama.url(), ""), "off", 0},
      {"unknown choice acts as auto", settings("whatever", ollama.url()), "ollama", 1},
  };
  for (const auto& c : cases) {
    // The peer keeps its requests across rows, so only the difference belongs to this one.
    const size_t before = ollama.received().size();
    const auto [backend, name] = cleaner::pick_backend(c.settings);
    EXPECT_EQ(name, c.expected) << c.name;
    // The name "off" and an empty backend must go together, since callers may test either.
    EXPECT_EQ(backend.has_value(), name != "off") << c.name;
    EXPECT_EQ(ollama.received().size() - before, c.ollama_requests) << c.name;
  }
  // Even the rows that choose OpenRouter send it nothing: choosing costs no hosted request.
  EXPECT_TRUE(openrouter.received().empty());
}

TEST_F(Backends, OllamaRequestBytesAndHeaders) {
  ollama.answer_chat(200, testing::ollama_answer("  Clean café.\n"));
  config::Settings s = settings("ollama", ollama.url() + "/");
  s["ollama_model"] = "llama3.1:8b";
  const auto [text, name] = cleaner::clean("um clean café", s);
  EXPECT_EQ(text, "Clean café.");
  EXPECT_EQ(name, "ollama");

  const auto got = ollama.received();
  // Two requests are expected in this order: the availability probe, then the chat itself.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, "/api/tags");
  const Received& chat = got[1];
  EXPECT_EQ(chat.method, "POST");
  EXPECT_EQ(chat.path, "/api/chat");
  EXPECT_EQ(chat.header("Content-Type"), "application/json");
  EXPECT_FALSE(chat.has_header("Authorization"));
  // An Expect header would have the client wait for the server's go-ahead before it sends the
  // body.
  EXPECT_FALSE(chat.has_header("Expect"));
  EXPECT_EQ(chat.body, cleaner::detail::chat_body_ollama("llama3.1:8b", cleaner::build_prompt(s),
                                                         "Dictated text:\n\num clean café"));
  EXPECT_TRUE(chat.body.starts_with(
      R"({"model": "llama3.1:8b", "messages": [{"role": "system", "content": "You clean)"));
  EXPECT_TRUE(chat.body.ends_with(
      R"({"role": "user", "content": "Dictated text:\n\num clean caf\u00e9"}], "stream": false, "options": {"temperature": 0.2}})"));
}

TEST_F(Backends, OpenRouterRequestBytesAndHeaders) {
  // The model's answer is wrapped in quotation marks, which must be gone from the cleaned text.
  openrouter.answer_chat(200, testing::openrouter_answer("\"Hosted answer.\""));
  config::Settings s = settings("openrouter", ollama.url(), "sk-or-secret");
  s["openrouter_model"] = "anthropic/claude-haiku-4.5";
  const auto [text, name] = cleaner::clean("draft ⟦KEEP1⟧", s);
  EXPECT_EQ(text, "Hosted answer.");
  EXPECT_EQ(name, "openrouter");

  const auto got = openrouter.received();
  // Unlike Ollama, there is no probe first, so the chat is the only request.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/api/v1/chat/completions");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].header("Authorization"), "Bearer sk-or-secret");
  EXPECT_EQ(got[0].body,
            cleaner::detail::chat_body_openrouter("anthropic/claude-haiku-4.5", cleaner::build_prompt(s),
                                                  "Dictated text:\n\ndraft ⟦KEEP1⟧"));
  EXPECT_TRUE(got[0].body.ends_with(
      R"({"role": "user", "content": "Dictated text:\n\ndraft \u27e6KEEP1\u27e7"}], "temperature": 0.2})"));
  EXPECT_TRUE(ollama.received().empty());
}

// Sends the same draft through each reply. A usable answer returns the model's text under the
// backend's name; anything else returns the basic cleanup under "basic". An answer that unwraps to
// nothing, such as a bare fence, also falls back but logs nothing, while a bad status or an
// unusable body logs its reason.
TEST_F(Backends, AnswersAndFailures) {
  const char* draft = "um hello ,  there";
  const std::string basic = cleaner::basic_cleanup(draft);
  struct Case {
    const char* name;
    bool hosted;
    int status;
    std::string body;
    std::string text, backend;
    const char* logged;  // nullptr: nothing logged
  } cases[] = {
      {"fenced", false, 200, testing::ollama_answer("```markdown\nHello there.\n```"), "Hello there.",
       "ollama", nullptr},
      {"quoted", false, 200, testing::ollama_answer("\"Hello there.\""), "Hello there.", "ollama", nullptr},
      {"empty answer", false, 200, testing::ollama_answer("  "), basic, "basic", nullptr},
      {"only a fence", false, 200, testing::ollama_answer("```"), basic, "basic", nullptr},
      {"malformed JSON", false, 200, "{\"message\": ", basic, "basic",
       "[Cleaner] ollama failed: answer is not JSON"},
      {"no message", false, 200, R"({"done": true})", basic, "basic",
       "[Cleaner] ollama failed: answer has no \"message\""},
      {"content not a text", false, 200, R"({"message": {"content": 5}})", basic, "basic",
       "[Cleaner] ollama failed: "},
      {"HTTP 500", false, 500, testing::ollama_answer("ignored"), basic, "basic",
       "[Cleaner] ollama failed: HTTP status 500"},
      {"hosted answer", true, 200, testing::openrouter_answer("Hi."), "Hi.", "openrouter", nullptr},
      {"no choices", true, 200, R"({"error": {"message": "no"}})", basic, "basic",
       "[Cleaner] openrouter failed: answer has no \"choices\""},
      {"empty choices", true, 200, R"({"choices": []})", basic, "basic",
       "[Cleaner] openrouter failed: answer has no \"choices\""},
      {"choice without message", true, 200, R"({"choices": [{}]})", basic, "basic",
       "[Cleaner] openrouter failed: answer has no \"message\""},
      {"answer cut off inside a text", true, 200, R"({"error": {"message": "invalid key sk-or-secret)", basic,
       "basic", "[Cleaner] openrouter failed: answer is not JSON"},
      {"hosted HTTP 401", true, 401, "{}", basic, "basic", "[Cleaner] openrouter failed: HTTP status 401"},
  };
  for (const auto& c : cases) {
    // Clearing the directory removes the previous row's log, so the single line counted below
    // comes from this row.
    fs::remove_all(paths::SUPPORT_DIR());
    (c.hosted ? openrouter : ollama).answer_chat(c.status, c.body);
    const auto s =
        c.hosted ? settings("openrouter", ollama.url(), "sk-or-secret") : settings("ollama", ollama.url());
    const auto [text, backend] = cleaner::clean(draft, s);
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(backend, c.backend) << c.name;
    const std::string log = debug_log();
    if (c.logged) {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << ": " << log;
      // One failure makes exactly one line, whatever the answer contained.
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << c.name << ": " << log;
    } else {
      EXPECT_EQ(log, "") << c.name;
    }
    // The row with the cut-off answer puts the key into the reply itself, so a parse error that
    // quoted its input would show up here.
    EXPECT_EQ(log.find("sk-or-secret"), std::string::npos) << c.name;
  }
}

// A model answering 100 MB: the answer is read no further than its cap and fails like any
// other, so the writer gets the basic cleanup (or the template skill), not 100 MB of text.
TEST_F(Backends, AHugeAnswerFailsUnreadPastItsCap) {
  constexpr std::size_t HUNDRED_MB = 100u * 1000 * 1000;
  struct Case {
    const char* name;
    // The request is wrapped in a function so that it runs inside the loop, after the reply is set
    // and the log cleared, and so that both features share the checks.
    std::function<std::pair<std::string, std::string>()> ask;
    std::string source;
    const char* logged;
  } cases[] = {
      {"Clean Draft", [&] { return cleaner::clean("um hello there", settings("ollama", ollama.url())); },
       "basic", "[Cleaner] ollama failed: answer larger than "},
      {"voice skill",
       [&] { return voice_skill::build_skill("Hello there. I write.", settings("ollama", ollama.url())); },
       "template", "[VoiceSkill] ollama failed: answer larger than "},
  };
  ollama.answer_chat_of_size(HUNDRED_MB);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths::SUPPORT_DIR());
    // The byte counter runs on across rows, so each row measures from its own start.
    const std::size_t sent_before = ollama.chat_bytes_sent();
    const auto [text, source] = c.ask();
    EXPECT_EQ(source, c.source);
    // The fallback text is short; 64 KiB leaves it ample room yet would expose any large part of
    // the answer being passed on.
    EXPECT_LT(text.size(), 64u * 1024);
    EXPECT_NE(debug_log().find(c.logged), std::string::npos) << debug_log();
    // The peer can send more than the client reads, because socket buffers absorb some of it. The
    // limit is therefore a generous quarter, 25,000,000 bytes, and not the cap itself.
    EXPECT_LT(ollama.chat_bytes_sent() - sent_before, HUNDRED_MB / 4) << "read to the end";
  }
}

TEST_F(Backends, RefusedChatFallsBack) {
  cleaner::OllamaBackend gone(testing::refused_url(), "m");
  // The backend itself throws on a refused connection; turning that into a fallback is left to
  // cleaner::clean, which is tried next.
  EXPECT_THROW(gone.complete("s", "u", cleaner::ANSWER_FLOOR_BYTES), std::runtime_error);
  // Replaces the address from SetUp. The key alone makes OpenRouter available, so it is still
  // chosen and the failure comes from the chat request, which tests the fallback after the choice.
  setenv("QUILLORY_OPENROUTER_URL", testing::refused_url().c_str(), 1);
  const auto [text, backend] = cleaner::clean("um hi", settings("openrouter", ollama.url(), "sk-or-secret"));
  EXPECT_EQ(text, "Hi");
  EXPECT_EQ(backend, "basic");
  const std::string log = debug_log();
  EXPECT_NE(log.find("[Cleaner] openrouter failed: "), std::string::npos) << log;
  EXPECT_EQ(log.find("sk-or-secret"), std::string::npos) << log;
}

// Three ways to stay offline, each with its own name: a blank draft comes back unchanged as
// "none", Raw Capture keeps even the filler and the double space as "raw", and "off" still runs
// the basic cleanup, turning "um hi" into "Hi".
TEST_F(Backends, NoRequestForBlankTextRawCaptureOrOff) {
  struct Case {
    const char* name;
    const char* text;
    config::Settings settings;
    std::string expected_text, expected_backend;
  } cases[] = {
      {"blank draft", " \n\t", settings("auto", ollama.url(), "sk"), " \n\t", "none"},
      {"Raw Capture", "um raw  text",
       [&] {
         auto s = settings("auto", ollama.url(), "sk");
         s["mode"] = "Raw Capture";
         return s;
       }(),
       "um raw  text", "raw"},
      {"off", "um hi", settings("off", ollama.url(), "sk"), "Hi", "basic"},
  };
  for (const auto& c : cases) {
    const auto [text, backend] = cleaner::clean(c.text, c.settings);
    EXPECT_EQ(text, c.expected_text) << c.name;
    EXPECT_EQ(backend, c.expected_backend) << c.name;
  }
  // The settings name a reachable Ollama and a key, so a request made by mistake would be recorded
  // here.
  EXPECT_TRUE(ollama.received().empty());
  EXPECT_TRUE(openrouter.received().empty());
}

}  // namespace
}  // namespace quillory
