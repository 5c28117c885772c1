// The Clean Draft engine's offline parts: unwrapping answers, the basic cleanup, the system
// prompt and the request bodies.

#include "core/text/cleaner.h"

#include <gtest/gtest.h>

#include "core/frame/paths.h"
#include "core/text/modes.h"
#include "core/text/profile.h"
#include "peers.h"
#include "support/test_support.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;

// The rows fix the order of unwrapping: first the fence, then one pair of quotation marks, each at
// most once. In "\"```x```\"" the text starts with a quotation mark, so no fence is found; the
// quotes go and the fence stays. With the quotes inside the fence, both go. Only a lower-case tag
// is dropped, a fence that is never closed is left whole, and a lone quotation mark cannot serve
// as both opening and closing.
TEST(Cleaner, StripWrapping) {
  struct Case {
    const char* name;
    const char* answer;
    const char* expected;
  } cases[] = {
      {"fence with a language tag", "```markdown\nHello there.\n```", "Hello there."},
      {"fence without a tag", "```\nHello.\n```", "Hello."},
      {"upper-case tag is content", "```Markdown\nHi\n```", "Markdown\nHi"},
      {"fence on one line", "```Hi```", "Hi"},
      {"only one line feed taken", "```\n\nHi\n\n```", "Hi"},
      {"surrounding whitespace", "  \n```md\nHi\n```\n ", "Hi"},
      {"quoted", "\"Hello there.\"", "Hello there."},
      {"fence inside quotes keeps its fence", "\"```x```\"", "```x```"},
      {"quotes inside a fence go too", "```\n\"Hi\"\n```", "Hi"},
      {"fence then quotes only once", "\"\"Hi\"\"", "\"Hi\""},
      {"lone quotation mark", "\"", "\""},
      {"two quotation marks", "\"\"", ""},
      {"only backticks", "```", ""},
      {"four backticks", "````", "`"},
      {"fence opened, never closed", "```md\nHi", "```md\nHi"},
      {"plain", "  Just text. ", "Just text."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleaner::detail::strip_wrapping(c.answer), c.expected) << c.name;
}

struct CleanupCase {
  const char* name;
  const char* input;
  const char* expected;
};

// The rows show how the rules meet. A filler goes only as a whole word, so "umami" and "um2" stay,
// and "like" goes only when a comma follows. The white space after a filler goes with it, even a
// paragraph break: "Point one, you know\n\nPoint two" becomes one line. A capital needs the start
// of the text or a mark followed by white space, so "yes!no" is unchanged, and only ASCII letters
// are raised.
const CleanupCase CLEANUP_CASES[] = {
    {"fillers, spacing, capitals", "um so I think, like, we should uh go ,  now . and then you know we win",
     "So I think, we should go, now. And then we win"},
    {"filler look-alikes stay", "I meant the umbrella, ummm, erm. Like, whatever",
     "I meant the umbrella. Whatever"},
    {"comma runs merge", "I think, um, yes", "I think, yes"},
    {"filler takes the paragraph break", "Point one, you know\n\nPoint two", "Point one, Point two"},
    {"capitals after marks only", "wait... then? yes!no", "Wait... Then? Yes!no"},
    {"list items", "1. milk\n2. eggs", "1. Milk\n2. Eggs"},
    {"heading untouched", "## intro\n\nhello", "## intro\n\nhello"},
    {"comma before a stop", "So,.\n\nNext.", "So.\n\nNext."},
    {"filler case and length", "UMM okay UHHH fine ERMMM sure", "Okay fine sure"},
    {"filler inside a word stays", "drum hum umami uhm", "Drum hum umami uhm"},
    {"filler before a digit stays", "um2 go", "Um2 go"},
    {"multi-word fillers", "it was sort of kind of I mean good", "It was good"},
    {"like without comma stays", "I like it, like, a lot", "I like it, a lot"},
    {"tabs and spaces before line feeds", "end \t\nnext", "End\nnext"},
    {"spaces before every mark", "a ; b : c ! d ?", "A; b: c! D?"},
    {"non-ASCII letters keep their case", "ok. élan", "Ok. élan"},
    {"blank", "   ", ""},
    {"protected token passes", "um ⟦KEEP1⟧", "⟦KEEP1⟧"},
    // A filler that opens a sentence takes its commas, full stops or ellipsis along.
    {"filler opening a later sentence", "Fix it. Um, thanks everyone.", "Fix it. Thanks everyone."},
    {"filler opening the text", "Um, so we ship.", "So we ship."},
    {"filler before an ellipsis", "Um... okay", "Okay"},
    {"filler before the ellipsis character", "Hm! Uh\u2026 fine", "Hm! Fine"},
    {"filler as a sentence of its own", "Uh. Right.", "Right."},
    {"fillers in a row", "Done? Um, uh, you know, right.", "Done? Right."},
    {"filler opening a line, no capital without a mark", "Point one\nuh, point two", "Point one\npoint two"},
    {"a mark without white space opens no sentence", "Done.um, next", "Done., next"},
};

// GoogleTest finds this overload through the type's namespace and prints the row's name where it
// would otherwise dump the struct's bytes.
void PrintTo(const CleanupCase& c, std::ostream* out) { *out << c.name; }

class BasicCleanup : public ::testing::TestWithParam<CleanupCase> {};

TEST_P(BasicCleanup, GivesTheExpectedText) {
  EXPECT_EQ(cleaner::basic_cleanup(GetParam().input), GetParam().expected);
}

// A row such as "list items" runs as Cleaner/BasicCleanup.GivesTheExpectedText/list_items. Names
// must stay distinct after row_name, since GoogleTest rejects duplicates.
INSTANTIATE_TEST_SUITE_P(Cleaner, BasicCleanup, ::testing::ValuesIn(CLEANUP_CASES), testing::RowName());

class Prompt : public ::testing::Test {
 protected:
  void SetUp() override {
    // The removal must come first, or it would take the new profile file with it. The tests then
    // start from the same profile whatever ran before.
    fs::remove_all(paths::SUPPORT_DIR());
    profile::ensure_profile_file();
  }
  static std::string fragment(const auto& table, std::string_view name) {
    // The result is dereferenced unchecked, so `name` must be one that the table holds.
    return std::string(*modes::find_prompt(table, name));
  }
};

// The expected prompt is the base rules, mode, intensity and voice, in that order, with a blank
// line between parts. Missing settings act as Note, Polish and profile on. The two unknown values
// differ: an unknown mode adds nothing, while an unknown intensity becomes Polish. Preserve leaves
// the voice out even with the switch on.
TEST_F(Prompt, PartsFollowModeIntensityAndProfileSwitch) {
  const std::string base(modes::BASE_RULES);
  const std::string note = fragment(modes::MODE_PROMPTS, "Note");
  const std::string article = fragment(modes::MODE_PROMPTS, "Article");
  const std::string polish = fragment(modes::INTENSITY_PROMPTS, "Polish");
  const std::string preserve = fragment(modes::INTENSITY_PROMPTS, "Preserve");
  const std::string shape = fragment(modes::INTENSITY_PROMPTS, "Shape");
  // Expected voice text comes from the template, so the file made in SetUp has to render the same.
  const std::string voice = profile::render_for_prompt(*profile::parse_profile(profile::TEMPLATE));

  struct Case {
    const char* name;
    config::Settings settings;
    std::string expected;
  } cases[] = {
      {"defaults (empty map)", config::Settings::object(),
       base + "\n\n" + note + "\n\n" + polish + "\n\n" + voice},
      {"settings defaults", config::DEFAULT_CONFIG, base + "\n\n" + note + "\n\n" + polish + "\n\n" + voice},
      {"Preserve never sends the profile",
       {{"intensity", "Preserve"}, {"voice_profile_enabled", true}},
       base + "\n\n" + note + "\n\n" + preserve},
      {"unknown intensity is Polish, with profile",
       {{"intensity", "Gentle"}},
       base + "\n\n" + note + "\n\n" + polish + "\n\n" + voice},
      {"profile switched off",
       {{"mode", "Article"}, {"intensity", "Shape"}, {"voice_profile_enabled", false}},
       base + "\n\n" + article + "\n\n" + shape},
      {"Raw Capture adds no fragment",
       {{"mode", "Raw Capture"}, {"voice_profile_enabled", false}},
       base + "\n\n" + polish},
      {"unknown mode adds no fragment",
       {{"mode", "Poem"}, {"voice_profile_enabled", false}},
       base + "\n\n" + polish},
  };
  for (const auto& c : cases) EXPECT_EQ(cleaner::build_prompt(c.settings), c.expected) << c.name;
}

// The file changes between calls while the settings stay the same, so a cached profile would fail.
// A profile with nothing to say and a missing file both drop the whole voice part, heading
// included, which leaves the Polish fragment last.
TEST_F(Prompt, ProfileReadAfreshAndLeftOutWhenEmpty) {
  const config::Settings settings = config::Settings::object();
  testing::write_file(paths::VOICE_PROFILE_PATH(), "tone: wry\n");
  EXPECT_TRUE(cleaner::build_prompt(settings).ends_with("\n\nWrite in THIS writer's voice:\n- Tone: wry"));
  testing::write_file(paths::VOICE_PROFILE_PATH(), "tone: ''\n");
  EXPECT_TRUE(cleaner::build_prompt(settings).ends_with(fragment(modes::INTENSITY_PROMPTS, "Polish")));
  fs::remove(paths::VOICE_PROFILE_PATH());
  EXPECT_TRUE(cleaner::build_prompt(settings).ends_with(fragment(modes::INTENSITY_PROMPTS, "Polish")));
}

TEST(Cleaner, RequestBodiesAreByteExact) {
  const std::string system = "Rules:\n- \"keep\" ⟦KEEP1⟧\\ é\t😀\x7f";
  const std::string user = "Dictated text:\n\nCafé \xff";
  // Both bodies carry the same messages, so they differ only in the model and in the fields that
  // follow.
  const std::string messages =
      R"([{"role": "system", "content": "Rules:\n- \"keep\" \u27e6KEEP1\u27e7\\ \u00e9\t\ud83d\ude00\u007f"}, )"
      R"({"role": "user", "content": "Dictated text:\n\nCaf\u00e9 \udcff"}])";
  EXPECT_EQ(cleaner::detail::chat_body_ollama("llama3.1:8b", system, user),
            R"({"model": "llama3.1:8b", "messages": )" + messages +
                R"(, "stream": false, "options": {"temperature": 0.2}})");
  EXPECT_EQ(
      cleaner::detail::chat_body_openrouter("anthropic/claude-haiku-4.5", system, user),
      R"({"model": "anthropic/claude-haiku-4.5", "messages": )" + messages + R"(, "temperature": 0.2})");
}

// Read through the settings view: a value of the wrong type gives the key's default.
TEST(Cleaner, SettingsOfTheWrongTypeFallBackToTheirDefaults) {
  ::testing::internal::CaptureStdout();
  // The number 3 gives way to "auto". The refused address keeps an Ollama running on this machine
  // from being found, and with no key either, "auto" ends at "off".
  const auto [backend, name] =
      cleaner::pick_backend({{"cleaner_backend", 3}, {"ollama_url", testing::refused_url()}});
  EXPECT_FALSE(backend.has_value());
  EXPECT_EQ(name, "off") << "\"auto\" found nothing to use";
  EXPECT_EQ(cleaner::build_prompt({{"intensity", nlohmann::ordered_json::array()}}),
            cleaner::build_prompt({{"intensity", "Polish"}}));
  // Ends the capture, so both calls that print a warning have to come before it.
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[Config] Setting cleaner_backend holds 3, not a text — using \"auto\"\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("[Config] Setting intensity holds [], not a text — using \"Polish\"\n"),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace quillory
