#include "core/text/profile.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/text/modes.h"
#include "core/frame/paths.h"
#include "support/test_support.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

constexpr const char* TEMPLATE_RENDERING =
    "Write in THIS writer's voice:\n"
    "- Banned AI cliches: delve, furthermore, in today's fast-paced world, it's important to note, "
    "game-changer, unlock, elevate, leverage, in conclusion";

class Profile : public ::testing::Test {
 protected:
  void SetUp() override { fs::remove_all(paths::SUPPORT_DIR()); }
  static std::string render(const std::string& yaml) { return profile::render_for_prompt(YAML::Load(yaml)); }
};

TEST(Modes, PromptTablesInOrder) {
  EXPECT_EQ(lines_of(modes::BASE_RULES).size(), 11u);
  EXPECT_FALSE(modes::BASE_RULES.ends_with('\n'));
  EXPECT_NE(
      modes::BASE_RULES.find("\n- Placeholder tokens like ⟦KEEP1⟧ must be passed through EXACTLY as-is\n"),
      std::string_view::npos);
  std::vector<std::string_view> names;
  for (const auto& row : modes::MODE_PROMPTS) names.push_back(row.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"Article", "Note", "Reply", "Raw Capture"}));
  EXPECT_EQ(modes::find_prompt(modes::MODE_PROMPTS, "Raw Capture"), std::nullopt);
  EXPECT_EQ(modes::find_prompt(modes::MODE_PROMPTS, "note"), std::nullopt);
  EXPECT_EQ(lines_of(*modes::find_prompt(modes::MODE_PROMPTS, "Article")).size(), 4u);
  EXPECT_EQ(
      *modes::find_prompt(modes::MODE_PROMPTS, "Reply"),
      "Destination: a reply to someone.\n- Direct, friendly, brief\n- No formal introduction or conclusion");
  names.clear();
  for (const auto& row : modes::INTENSITY_PROMPTS) names.push_back(row.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"Preserve", "Polish", "Shape"}));
  EXPECT_TRUE(modes::find_prompt(modes::INTENSITY_PROMPTS, "Polish")->starts_with("Level: POLISH. "));
}

TEST_F(Profile, TemplateBytes) {
  const std::string_view t = profile::TEMPLATE;
  ASSERT_TRUE(t.ends_with('\n'));
  const auto lines = lines_of(t);
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[0], "# Your Writing Voice — edit freely. Plain language beats jargon.");
  EXPECT_EQ(lines[1], "# Delete any line that doesn't sound like you. This file is the whole \"model.\"");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "tone: \"\"                      # e.g. direct, warm, wry");
  EXPECT_EQ(lines[9], "vocabulary_preferences: []    # words/phrases you actually use");
  for (size_t i = 3; i <= 12; ++i) {
    EXPECT_EQ(lines[i].find('#'), 30u) << lines[i];
    EXPECT_EQ(lines[i].substr(30, 2), "# ") << lines[i];
  }
  EXPECT_EQ(lines[13], "phrases_to_avoid: []");
  EXPECT_EQ(lines[14], "banned_ai_cliches:");
  EXPECT_EQ(lines[15], "  - \"delve\"");
  EXPECT_EQ(lines[23], "  - \"in conclusion\"");

  const YAML::Node doc = YAML::Load(std::string(t));
  ASSERT_TRUE(doc.IsMap());
  EXPECT_EQ(doc.size(), 12u);
  EXPECT_EQ(doc["banned_ai_cliches"].size(), 9u);
  EXPECT_EQ(render(std::string(t)), TEMPLATE_RENDERING);
}

TEST_F(Profile, EnsureWritesTheTemplateOnlyWhenMissing) {
  profile::ensure_profile_file();
  EXPECT_EQ(testing::read_file(paths::VOICE_PROFILE_PATH()), profile::TEMPLATE);

  const std::string mine = "tone: wry\n# my own notes\n";
  testing::write_file(paths::VOICE_PROFILE_PATH(), mine);
  profile::ensure_profile_file();
  EXPECT_EQ(testing::read_file(paths::VOICE_PROFILE_PATH()), mine);

  // A failure to create the file reaches the caller, which tells the writer.
  fs::remove_all(paths::SUPPORT_DIR());
  testing::write_file(paths::SUPPORT_DIR(), "in the way");
  EXPECT_THROW(profile::ensure_profile_file(), std::exception);
  fs::remove(paths::SUPPORT_DIR());
}

TEST_F(Profile, Rendering) {
  struct Case {
    const char* name;
    const char* yaml;
    const char* expected;
  } cases[] = {
      {"texts and lists in table order, blanks dropped, kept texts untrimmed",
       "vocabulary_preferences: [\"y'all\", \"\", \" ship it\"]\ntone: direct, warm\n",
       "Write in THIS writer's voice:\n- Tone: direct, warm\n- Preferred vocabulary: y'all,  ship it"},
      {"a list under tone, a text under phrases_to_avoid", "tone: [dry, wry]\nphrases_to_avoid: synergy\n",
       "Write in THIS writer's voice:\n- Tone: dry, wry\n- Never use these phrases: synergy"},
      {"all twelve empty",
       "tone: ''\nsentence_length: ''\nparagraph_length: ''\nreading_level: ''\nhumor: ''\ndirectness: ''\n"
       "vocabulary_preferences: []\nopening_patterns: []\ntransition_style: ''\nformatting_tendencies: ''\n"
       "phrases_to_avoid: []\nbanned_ai_cliches: []\n",
       ""},
      {"none of the keys", "name: Ada\nstyle: terse\n", ""},
      {"blank text", "tone: '   '\n", ""},
      {"null, false and zeros are left out",
       "tone: ~\nhumor: null\ndirectness: false\nreading_level: 0\nparagraph_length: 0.0\nsentence_length: "
       "0x0\n"
       "transition_style:\nformatting_tendencies: {}\n",
       ""},
      {"hex e and E are digits, not zeros", "tone: 0xe\nhumor: 0x0E\n",
       "Write in THIS writer's voice:\n- Tone: 0xe\n- Humor: 0x0E"},
      {"quoted zero and false are texts", "tone: '0'\nhumor: \"false\"\n",
       "Write in THIS writer's voice:\n- Tone: 0\n- Humor: false"},
      {"other scalars as written", "tone: yes\nhumor: True\nreading_level: 1e3\ndirectness: 2026-01-05\n",
       "Write in THIS writer's voice:\n- Tone: yes\n- Reading level: 1e3\n- Humor: True\n- Directness: "
       "2026-01-05"},
      {"nested values as flow YAML", "tone: {warmth: high}\nopening_patterns: [[a, b], {c: d}, ~, 7]\n",
       "Write in THIS writer's voice:\n- Tone: {warmth: high}\n- Opening patterns: [a, b], {c: d}, 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.yaml), c.expected) << c.name;
}

TEST_F(Profile, LoadingOddFiles) {
  struct Case {
    const char* name;
    const char* bytes;  // nullptr: no file
    bool loaded;
    bool message;
  } cases[] = {
      {"missing file", nullptr, false, false},
      {"empty file", "", false, false},
      {"comments only", "# nothing yet\n", false, false},
      {"top-level list", "- a\n- b\n", false, false},
      {"top-level scalar", "just words\n", false, false},
      {"mapping", "tone: wry\n", true, false},
      {"syntax error", "tone: [unclosed\n", false, true},
      {"invalid UTF-8", "tone: \xff\n", false, true},
      {"object-building tag", "tone: !!python/object:os.system echo\n", false, true},
      {"two documents", "tone: a\n---\ntone: b\n", false, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(paths::SUPPORT_DIR());
    if (c.bytes) testing::write_file(paths::VOICE_PROFILE_PATH(), c.bytes);
    CaptureStdout();
    const auto loaded = profile::load_profile();
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(loaded.has_value(), c.loaded) << c.name;
    if (!c.bytes) {
      EXPECT_FALSE(fs::exists(paths::VOICE_PROFILE_PATH())) << "loading never creates the file";
    }
    if (c.message) {
      EXPECT_TRUE(out.starts_with("[Profile] Load failed: ")) << c.name << ": " << out;
    } else {
      EXPECT_EQ(out, "") << c.name;
    }
  }
}

}  // namespace
}  // namespace quillory
