/*
 * Checks the prompt tables and the voice profile, from its YAML template through parsing and
 * rendering to loading from disk. Rendering tests hand YAML text straight to the parser; loading
 * tests write the profile file first and capture standard output, because a refused file is
 * reported there while the caller just gets an empty result. The profile tests share one path on
 * disk, so the fixture clears the support directory before each. Long, deep and damaged input is
 * also run on a small stack to show that it fits there.
 */
#include "core/text/profile.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/frame/paths.h"
#include "core/text/cleaner.h"
#include "core/text/modes.h"
#include "support/test_support.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// A line feed at the very end adds no empty line, so the count is the same with or without it.
// Tests that care about it check ends_with separately.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What the untouched template renders to: its empty fields give no line, which leaves the header
// and the list of cliches.
constexpr const char* TEMPLATE_RENDERING =
    "Write in THIS writer's voice:\n"
    "- Banned AI cliches: delve, furthermore, in today's fast-paced world, it's important to note, "
    "game-changer, unlock, elevate, leverage, in conclusion";

class Profile : public ::testing::Test {
 protected:
  void SetUp() override { fs::remove_all(paths::SUPPORT_DIR()); }
  // The parse result is dereferenced unchecked, so the YAML passed here must yield a profile.
  // Files that should be refused go through load_profile instead.
  static std::string render(const std::string& yaml) {
    return profile::render_for_prompt(*profile::parse_profile(yaml));
  }
};

TEST(Modes, PromptTablesInOrder) {
  EXPECT_EQ(lines_of(modes::BASE_RULES).size(), 11u);
  EXPECT_FALSE(modes::BASE_RULES.ends_with('\n'));
  // The line breaks on both sides make this match a whole line. Restoring protected text depends
  // on the model returning such tokens unchanged, so the wording has to name the same brackets the
  // pipeline uses.
  EXPECT_NE(
      modes::BASE_RULES.find("\n- Placeholder tokens like ⟦KEEP1⟧ must be passed through EXACTLY as-is\n"),
      std::string_view::npos);
  std::vector<std::string_view> names;
  for (const auto& row : modes::MODE_PROMPTS) names.push_back(row.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"Article", "Note", "Reply", "Raw Capture"}));
  // Raw Capture has a row in the table but no prompt, so the lookup gives nullopt just as it does
  // for an unknown name. Names are case-sensitive, hence "note" is not found.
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
  // Three opening lines, ten fields with a comment, phrases_to_avoid, the banned_ai_cliches key
  // and its nine items make 24. The fields come to 10 + 1 + 1 = 12 keys, the size checked below.
  ASSERT_EQ(lines.size(), 24u);
  EXPECT_EQ(lines[0], "# Your Writing Voice — edit freely. Plain language beats jargon.");
  EXPECT_EQ(lines[1], "# Delete any line that doesn't sound like you. This file is the whole \"model.\"");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "tone: \"\"                      # e.g. direct, warm, wry");
  EXPECT_EQ(lines[9], "vocabulary_preferences: []    # words/phrases you actually use");
  // The comments line up at column 30, counted from zero: the 8 characters of the tone field are
  // followed by 22 spaces. Searching for the first # also proves that none comes earlier in the
  // line.
  for (size_t i = 3; i <= 12; ++i) {
    EXPECT_EQ(lines[i].find('#'), 30u) << lines[i];
    EXPECT_EQ(lines[i].substr(30, 2), "# ") << lines[i];
  }
  EXPECT_EQ(lines[13], "phrases_to_avoid: []");
  EXPECT_EQ(lines[14], "banned_ai_cliches:");
  EXPECT_EQ(lines[15], "  - \"delve\"");
  EXPECT_EQ(lines[23], "  - \"in conclusion\"");

  const auto doc = profile::parse_profile(t);
  ASSERT_TRUE(doc);
  ASSERT_EQ(doc->size(), 12u);
  EXPECT_EQ(doc->back().key, "banned_ai_cliches");
  EXPECT_EQ(doc->back().items.size(), 9u);
  EXPECT_EQ(render(std::string(t)), TEMPLATE_RENDERING);
}

TEST_F(Profile, EnsureWritesTheTemplateOnlyWhenMissing) {
  profile::ensure_profile_file();
  EXPECT_EQ(testing::read_file(paths::VOICE_PROFILE_PATH()), profile::TEMPLATE);

  // This file lacks nearly all the template's keys, and must still be left exactly as the writer
  // has it.
  const std::string mine = "tone: wry\n# my own notes\n";
  testing::write_file(paths::VOICE_PROFILE_PATH(), mine);
  profile::ensure_profile_file();
  EXPECT_EQ(testing::read_file(paths::VOICE_PROFILE_PATH()), mine);

  // A failure to create the file reaches the caller, which tells the writer.
  fs::remove_all(paths::SUPPORT_DIR());
  // A plain file in the directory's place makes it impossible to create the profile below it.
  testing::write_file(paths::SUPPORT_DIR(), "in the way");
  EXPECT_THROW(profile::ensure_profile_file(), std::exception);
  // Later tests need this path to be a directory, so the blocking file has to go.
  fs::remove(paths::SUPPORT_DIR());
}

TEST_F(Profile, Rendering) {
  // Lines follow a fixed order, not the file's: the first case writes the vocabulary first, yet
  // Tone is printed first. Its empty item is dropped, but " ship it" keeps its leading space,
  // which gives two spaces after the comma.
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
  // Quotes matter here: a plain 0 or false counts as unset and gives no line, while '0' and
  // "false" are texts and are printed. In the last case the null list item disappears, 7 stays,
  // and the nested list and mapping are written back in flow style.
  for (const auto& c : cases) EXPECT_EQ(render(c.yaml), c.expected) << c.name;
}

TEST_F(Profile, LoadingOddFiles) {
  struct Case {
    const char* name;
    const char* bytes;  // nullptr: no file
    // loaded and message are separate because there are two ways to get no profile. A missing,
    // empty or non-mapping file is passed over quietly, while one that cannot be accepted leaves a
    // message.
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
    // The capture spans just the load and ends before the checks, so their own failure output is
    // not swallowed.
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

// The profile is read on the dictation worker, which on macOS has a 512 KiB stack. Damaged
// or hostile files are refused quickly with a reason, and the dictation goes on without them.
TEST_F(Profile, HostileFilesAreRefusedWithAReason) {
  // Each key from b to j holds nine aliases of the one before, so the number of strings grows
  // ninefold per line: 9 for a, 81 for b, and 9^10, about 3.5 billion, for j. The file itself
  // stays under 1 KB, so its size alone cannot give it away.
  std::string bomb = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    const std::string prev(1, static_cast<char>(c - 1));
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 9; ++i) {
      bomb += i ? ", *" : "*";
      bomb += prev;
    }
    bomb += "]\n";
  }
  bomb += "tone: wry\n";  // the bomb sits under keys the prompt never reads
  // Each list is written just one level deep, but k1 contains k0, k2 contains k1 and so on, so
  // k100 is 101 lists deep once expanded. A depth limit on the written text alone would miss it.
  std::string alias_chain = "k0: &k0 [x]\n";
  for (int i = 1; i <= 100; ++i) {
    const std::string name = std::to_string(i), prev = std::to_string(i - 1);
    alias_chain.append("k").append(name).append(": &k").append(name).append(" [*k").append(prev).append(
        "]\n");
  }
  // Every "- " on the same line opens another list inside the previous one, so this nests without
  // any brackets.
  std::string block_nesting = "tone:\n";
  for (int i = 0; i < 50'000; ++i) block_nesting += "- ";
  block_nesting += "deep\n";

  // The numbers in the reasons follow from the input. The outer mapping is level 1 and "tone: "
  // fills six columns, so the 64th bracket, at column 70, opens level 65. The oversized file has 6
  // + 307,200 bytes, just over 300 KB, and is reported as 301 KB.
  struct Case {
    const char* name;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"a lone comma (yaml-cpp's LoadAll never ends)", ",", "cannot read the YAML at line 1, column 1"},
      {"a comma after a comment", "# notes\n,\n", "cannot read the YAML at line 2, column 1"},
      {"two documents", "tone: a\n---\ntone: b\n", "a second YAML document starts at line 2, column 1"},
      {"an alias to its own list", "tone: &a [*a]\n",
       "the alias at line 1, column 11 refers to a value that contains it"},
      {"an alias to its own mapping", "tone: &m {x: *m}\n", "refers to a value that contains it"},
      {"flow nesting 100,000 deep", "tone: " + std::string(100'000, '[') + std::string(100'000, ']'),
       "values are nested more than 64 levels deep at line 1, column 70"},
      {"block nesting 50,000 deep", block_nesting, "values are nested more than 64 levels deep"},
      {"an alias chain nesting 101 deep", alias_chain, "its aliases nest values more than 64 levels deep"},
      {"an alias bomb", bomb, "its values come to more than 1024 KB of text once aliases are expanded"},
      {"a file over the size limit", "tone: " + std::string(300 * 1024, 'x'),
       "the file is 301 KB; a voice profile holds at most 256 KB"},
      {"a huge file (made sparse below)",
       "tone: ", "the file is 60.0 MB; a voice profile holds at most 256 KB"},
      {"a syntax error names the file and the place", "tone: [a\n]]\n", "voice-profile.yaml: line 2, column"},
  };
  for (const auto& c : cases) {
    testing::write_file(paths::VOICE_PROFILE_PATH(), c.bytes);
    // Stretches the file to 60 MB without building a string of that size. The case is recognised
    // by its bytes, so no other case may consist of exactly this text.
    if (c.bytes == "tone: ") fs::resize_file(paths::VOICE_PROFILE_PATH(), 60 * 1024 * 1024);
    std::optional<profile::Profile> loaded;
    CaptureStdout();
    // The result is assigned by reference because the load runs on the separate small stack, while
    // the checks below run on the test's own.
    testing::run_on_stack(testing::SMALL_STACK, [&] { loaded = profile::load_profile(); });
    const std::string out = GetCapturedStdout();
    EXPECT_FALSE(loaded) << c.name;
    EXPECT_TRUE(out.starts_with("[Profile] Load failed: voice-profile.yaml: ")) << c.name << ": " << out;
    EXPECT_NE(out.find(c.reason), std::string::npos) << c.name << ": " << out;
  }

  // The prompt goes out without the profile.
  testing::write_file(paths::VOICE_PROFILE_PATH(), bomb);
  CaptureStdout();
  // An empty settings object is enough here, since the prompt must build even when the profile is
  // refused.
  const std::string prompt = cleaner::build_prompt(config::Settings::object());
  GetCapturedStdout();
  EXPECT_EQ(prompt.find("Write in THIS writer's voice:"), std::string::npos);
}

TEST_F(Profile, LongScalarsAndAliasesWithinTheLimits) {
  const std::string digits(5000, '7');
  // The second case is zero whatever its huge exponent, because all its digits before the e are 0,
  // so it is left out. An aliased list under tone is joined with commas, but inside a mapping it
  // keeps its brackets. The !!str tag turns 0 into a text, so it is printed where a plain 0 would
  // be dropped.
  struct Case {
    const char* name;
    std::string yaml;
    std::string expected;
  } cases[] = {
      // A regular expression overflowed a 512 KiB stack from 1,619 digits on.
      {"5,000 digits", "tone: " + digits + "\n", "Write in THIS writer's voice:\n- Tone: " + digits},
      {"5,000 zeros are a zero", "tone: " + std::string(5000, '0') + ".0e-" + digits + "\n", ""},
      {"aliases are expanded", "base: &b [dry, wry]\ntone: *b\nhumor: {x: *b}\n",
       "Write in THIS writer's voice:\n- Tone: dry, wry\n- Humor: {x: [dry, wry]}"},
      {"the first of repeated keys counts", "tone: first\ntone: second\n",
       "Write in THIS writer's voice:\n- Tone: first"},
      {"tags are plain data and stay out of the text", "tone: !!str 0\nhumor: {a: !!int 1}\n",
       "Write in THIS writer's voice:\n- Tone: 0\n- Humor: {a: 1}"},
  };
  for (const auto& c : cases) {
    std::string rendered;
    testing::run_on_stack(testing::SMALL_STACK, [&] { rendered = render(c.yaml); });
    EXPECT_EQ(rendered, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quillory
