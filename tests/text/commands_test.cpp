/*
 * Tests the engine that turns dictated speech with spoken commands into Markdown, from its
 * sentence splitter up to the command line program. Input goes through process_commands, which
 * gives Markdown text plus an ordered list of protected spans, and restore_protected puts those
 * spans back in place of their tokens. A large table checks the first step on its own, and the
 * later tests chain both steps to show that kept text survives unchanged. Others push on
 * hostile-looking shapes: tokens typed in the input, spans nested very deeply, bytes that are not
 * UTF-8. The last test runs the built program and checks its output and exit codes.
 */
#include "core/text/commands.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/text/commands_detail.h"
#include "support/test_support.h"

namespace quillory::commands {
namespace {

using Spans = std::vector<std::pair<std::string, std::string>>;

// Flattens a map into plain string pairs that the test framework can compare and print. The order
// of the spans is kept, so a comparison also fails when the right spans come out in the wrong
// order.
Spans pairs(const ProtectedMap& map) {
  Spans out;
  for (const auto& span : map) out.emplace_back(span.token, span.text);
  return out;
}

// The way back from pairs(): builds a map in the order given. The order matters, because a span
// may only refer to spans that stand before it.
ProtectedMap map_of(const Spans& spans) {
  ProtectedMap out;
  for (const auto& [token, text] : spans) out.push_back({token, text});
  return out;
}

// One row of the table below. Rows without a fourth value get an empty span list, so they also
// check that nothing was protected.
struct Case {
  const char* name;
  std::string input;
  std::string markdown;
  Spans spans = {};
};

// Each row is a whole document, as commands act on what came before them. In "idea of a kept unit"
// the keep command moves "That's the key insight." into ⟦KEEP1⟧, then the idea command wraps that
// token as "[IDEA: ⟦KEEP1⟧]" under ⟦KEEP2⟧. The text shows just ⟦KEEP2⟧, yet both spans must be
// listed, or the inner sentence could not be restored. When adding rows with raw bytes, mind that
// a \x escape swallows every hex digit after it; a space or a stop ends it here.
const Case CASES[] = {
    {"weekly update",
     "Heading Weekly update. The launch went well. New paragraph. Bullet list. Fix the login page. Write "
     "docs. "
     "End list. Thanks everyone.",
     "## Weekly update\n\nThe launch went well.\n\n- Fix the login page\n- Write docs\n\nThanks everyone."},
    {"phrase inside running speech", "I think we should ship it new paragraph the next step is testing",
     "I think we should ship it.\n\nthe next step is testing"},
    {"numbered list closed at the end", "numbered list eggs. milk. bread. end list",
     "1. eggs\n2. milk\n3. bread"},
    {"items lose full stops only", "Bullet list. Is it done? Yes. Ship it...",
     "- Is it done?\n- Yes\n- Ship it"},
    {"undo", "First point. Second point. Undo that. Third point.", "First point. Third point."},
    {"replace", "The meeting is on Monday. Replace the last sentence with the meeting is on Tuesday.",
     "The meeting is on Tuesday."},
    {"replace on an empty document", "Replace the last sentence with what a day!", "What a day."},
    {"keep, idea and source",
     "Our churn fell 4.2 percent. Keep that as written. Mark this as an idea a referral program. "
     "I need a source for this.",
     "⟦KEEP1⟧\n\n⟦KEEP2⟧\n\n⟦KEEP3⟧",
     {{"⟦KEEP1⟧", "Our churn fell 4.2 percent."},
      {"⟦KEEP2⟧", "[IDEA: a referral program]"},
      {"⟦KEEP3⟧", "[SOURCE NEEDED]"}}},
    {"short source forms",
     "Source needed. I need a source!",
     "⟦KEEP1⟧\n\n⟦KEEP2⟧",
     {{"⟦KEEP1⟧", "[SOURCE NEEDED]"}, {"⟦KEEP2⟧", "[SOURCE NEEDED]"}}},
    {"idea of the last unit",
     "We could open a second office. Mark this as an idea.",
     "⟦KEEP1⟧",
     {{"⟦KEEP1⟧", "[IDEA: We could open a second office]"}}},
    {"idea of a kept unit",
     "That's the key insight. Keep that as written. Mark this as an idea.",
     "⟦KEEP2⟧",
     {{"⟦KEEP1⟧", "That's the key insight."}, {"⟦KEEP2⟧", "[IDEA: ⟦KEEP1⟧]"}}},
    {"kept unit kept again",
     "Hello. Keep that as written. Keep that as written.",
     "⟦KEEP2⟧",
     {{"⟦KEEP1⟧", "Hello."}, {"⟦KEEP2⟧", "⟦KEEP1⟧"}}},
    {"subheading, quote, divider",
     "Subheading: results. Quote the best code is no code. Divider. That's all.",
     "### results\n\n> the best code is no code.\n\n---\n\nThat's all."},
    {"start a new section in speech", "Part one is done start a new section part two begins",
     "Part one is done.\n\n---\n\npart two begins"},
    {"start a new section alone", "start a new section", "---"},
    {"a phrase is a command wherever spoken", "I wrote a new section today", "I wrote a.\n\n---\n\ntoday"},
    {"phrase inside a command's content", "Replace the last sentence with add a new paragraph here",
     "Add a.\n\nhere"},
    {"undo a heading", "Heading draft. Undo that. Hello.", "Hello."},
    {"quote alone", "Quote.", ""},
    {"heading alone", "Heading.", ""},
    {"a sentence after an empty heading starts a new paragraph", "Hello. Heading. World.",
     "Hello.\n\nWorld."},
    {"an empty heading still ends a list", "Bullet list. Milk. Heading. Bread.", "- Milk\n\nBread."},
    {"kept unit moves to the end",
     "Hello. Divider. Keep that as written.",
     "---\n\n⟦KEEP1⟧",
     {{"⟦KEEP1⟧", "Hello."}}},
    {"kept item lost its full stop",
     "Bullet list. Ship version 2.0. Keep that as written.",
     "- ⟦KEEP1⟧",
     {{"⟦KEEP1⟧", "Ship version 2.0"}}},
    {"comma before a phrase", "So, new paragraph. Next.", "So,.\n\nNext."},
    {"two spaces after a sentence end", "Hello.  new paragraph. Bye.", "Hello.\n\nBye."},
    {"capitals", "One. NEW PARAGRAPH. Two.", "One.\n\nTwo."},
    {"trailing comma", "One. New paragraph, two.", "One.\n\ntwo."},
    {"longer word is no phrase", "Yes new paragraphs are fine", "Yes new paragraphs are fine"},
    {"phrase inside a word", "renew paragraph", "renew paragraph"},
    {"undo passes over markers and dividers",
     "Hello. Source needed. Divider. Undo that.",
     "⟦KEEP1⟧\n\n---",
     {{"⟦KEEP1⟧", "[SOURCE NEEDED]"}}},
    {"numbering skips empty items", "Numbered list. One. ... Two.", "1. One\n2. Two"},
    {"repeated breaks collapse", "New paragraph. New paragraph. Text.", "Text."},
    {"undo, keep and replace with nothing to act on",
     "Undo that. Keep that as written. Mark this as an idea. Replace the last sentence with. Quote.", ""},
    {"plain text joins its sentences", "Line one.\n\n  Line two  has  spaces.   Three",
     "Line one. Line two  has  spaces. Three"},
    {"empty", "", ""},
    {"blank", " \t\n\u00A0\u3000", ""},

    // A command word's letters with no word break after them are ordinary text.
    {"headings matter", "Headings matter.", "Headings matter."},
    {"quoted from the paper", "Quoted from the paper.", "Quoted from the paper."},
    {"quotes are", "Quotes are fun. Subheadings help.", "Quotes are fun. Subheadings help."},
    {"mark this as an ideal", "Mark this as an ideal world.", "Mark this as an ideal world."},
    {"replace … without", "Hi. Replace the last sentence without asking.",
     "Hi. Replace the last sentence without asking."},

    // Other scripts and accents; lengths count characters, not bytes.
    {"other scripts", "Heading Überblick. Это первое предложение. Второе! Quote Καλημέρα κόσμε.",
     "## Überblick\n\nЭто первое предложение. Второе!\n\n> Καλημέρα κόσμε."},
    {"accented capitals are not plain capitals", "Bullet list. Lait. ÉND LIST. Fin.",
     "- Lait\n- ÉND LIST\n- Fin"},
    {"END LIST in capitals", "Bullet list. Lait. END LIST. Fin.", "- Lait\n\nFin."},
    {"replacement starts with an accented letter", "Replace the last sentence with éclair time.",
     "Éclair time."},
    {"phrase before a non-ASCII letter", "Bonjour new paragraph Émile arrived", "Bonjour.\n\nÉmile arrived"},
    {"phrase before a digit gets no break", "Bullet list 3 eggs", "Bullet list 3 eggs"},
    {"Kelvin sign in a phrase",
     "Mar\u212A this as an idea café au lait.",
     "⟦KEEP1⟧",
     {{"⟦KEEP1⟧", "[IDEA: café au lait]"}}},
    {"bytes that are not UTF-8 pass through", "Caf\xE9 new paragraph ok\xFF", "Caf\xE9.\n\nok\xFF"},

    // Whitespace other than spaces.
    {"tabs, no-break spaces and line feeds between sentences",
     "First point.\tSecond point.\u00A0Undo that.\nThird point.", "First point. Third point."},
    {"no-break spaces around a phrase", "Hello\u00A0new paragraph\u00A0bye", "Hello.\n\nbye"},
    {"other Unicode spaces", "Bullet list.\nMilk.\r\nEggs.\u2003End list.\u3000Done.",
     "- Milk\n- Eggs\n\nDone."},
    {"no-break space after a command word", "Heading\u00A0Weekly update.", "## Weekly update"},
    {"line feed inside a sentence stays", "One line\nand the next. Done.", "One line\nand the next. Done."},
};

// The framework finds this by argument-dependent lookup, so it has to stay in the namespace of
// Case. Without it a failing row would be shown as a dump of the bytes of the struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class Examples : public ::testing::TestWithParam<Case> {};

// Both checks are non-fatal, so a failing row reports its text and its spans together. Comparing
// the spans exactly also pins the token numbers, not just the protected words.
TEST_P(Examples, GiveTheirMarkdownAndSpans) {
  const Case& c = GetParam();
  const auto result = process_commands(c.input);
  EXPECT_EQ(result.text, c.markdown);
  EXPECT_EQ(pairs(result.spans), c.spans);
}

// The leading colons matter: inside quillory a plain "testing" means the project's own helper
// namespace, which hides the framework's one of the same name.
INSTANTIATE_TEST_SUITE_P(Commands, Examples, ::testing::ValuesIn(CASES), testing::RowName());

// Calls the internal splitter directly, on UTF-32 text, to see the pieces before any command acts
// on them.
TEST(Commands, SplitsPhrasesOutOfRunningSpeech) {
  using detail::Text;
  // A phrase in the middle of speech is cut out as a sentence of its own. The words before it and
  // the phrase itself each gain a full stop, while the rest at the end stays without one, as it
  // was spoken.
  EXPECT_EQ(
      detail::split_sentences(U"I think we should ship it new paragraph the next step is testing"),
      (std::vector<Text>{U"I think we should ship it.", U"new paragraph.", U"the next step is testing"}));
  // The dot in "4.2" has no space after it and ends nothing. The run "?!" stays whole on its
  // sentence, and the two spaces between sentences belong to neither piece.
  EXPECT_EQ(detail::split_sentences(U"Our churn fell 4.2 percent.  Really?! Yes"),
            (std::vector<Text>{U"Our churn fell 4.2 percent.", U"Really?!", U"Yes"}));
}

// Covers restoring apart from command processing, with maps written by hand. In the first row
// ⟦KEEP2⟧ becomes "[IDEA: ⟦KEEP1⟧]", and the token inside it then becomes the kept sentence. A
// span whose token is gone from the text is dropped silently: "lost" appears nowhere in the third
// result.
TEST(Commands, RestoresNestedTokensFromTheHighestDown) {
  struct RestoreCase {
    const char* name;
    std::string text;
    Spans spans;
    std::string restored;
  } cases[] = {
      {"idea of a kept unit",
       "⟦KEEP2⟧",
       {{"⟦KEEP1⟧", "That's the key insight."}, {"⟦KEEP2⟧", "[IDEA: ⟦KEEP1⟧]"}},
       "[IDEA: That's the key insight.]"},
      {"kept unit kept again", "⟦KEEP2⟧", {{"⟦KEEP1⟧", "Hello."}, {"⟦KEEP2⟧", "⟦KEEP1⟧"}}, "Hello."},
      {"token the text no longer holds",
       "Cleaned ⟦KEEP2⟧ text.",
       {{"⟦KEEP1⟧", "lost"}, {"⟦KEEP2⟧", "kept"}},
       "Cleaned kept text."},
      {"every occurrence, no trimming",
       "  ⟦KEEP1⟧ and ⟦KEEP1⟧\n",
       {{"⟦KEEP1⟧", "[SOURCE NEEDED]"}},
       "  [SOURCE NEEDED] and [SOURCE NEEDED]\n"},
      {"empty map", " as is ", {}, " as is "},
  };
  // The name goes into the failure message because all rows share one test and would otherwise
  // look alike.
  for (const auto& c : cases) {
    EXPECT_EQ(restore_protected(c.text, map_of(c.spans)), c.restored) << c.name;
  }

  // ⟦KEEP1⟧ is no prefix of ⟦KEEP12⟧.
  ProtectedMap twelve;
  // Fills the map with "<1>" to "<12>" in rising order. Twelve is enough to have two-digit numbers
  // that begin with the digit of a shorter one, and the text below names them out of order.
  for (int n = 1; n <= 12; ++n) {
    const std::string number = std::to_string(n);
    twelve.push_back(
        {std::string("⟦KEEP").append(number).append("⟧"), std::string("<").append(number).append(">")});
  }
  EXPECT_EQ(restore_protected("⟦KEEP12⟧ ⟦KEEP1⟧ ⟦KEEP10⟧", twelve), "<12> <1> <10>");
}

// Spells the placeholder for a number, closing bracket included; the tests below need it where the
// number is computed.
std::string token(int n) { return std::string("⟦KEEP").append(std::to_string(n)).append("⟧"); }

// A placeholder in the transcript (from a dictionary value, say) is text: it is never taken
// for a span, so restoring cannot nest it, and the output stays the size of the input.
TEST(Commands, PlaceholdersCannotBeForgedFromTheInput) {
  // Number 2 occurs only after the keep command, so numbering that filled the first gap seen so
  // far would pick 2 and clash with the speaker's own text. The new span therefore gets 4.
  // ⟦KEEP01⟧, with its leading zero, must come through untouched as well.
  const auto kept =
      process_commands("⟦KEEP1⟧ and ⟦KEEP3⟧. Keep that as written. ⟦KEEP2⟧ stays. ⟦KEEP01⟧ too.");
  EXPECT_EQ(kept.text, "⟦KEEP4⟧ ⟦KEEP2⟧ stays. ⟦KEEP01⟧ too.") << "numbers 1, 2 and 3 are taken";
  EXPECT_EQ(pairs(kept.spans), (Spans{{"⟦KEEP4⟧", "⟦KEEP1⟧ and ⟦KEEP3⟧."}}));
  // The placeholders inside the kept sentence have no entry in the map, so they come back as the
  // plain text they were.
  EXPECT_EQ(restore_protected(kept.text, kept.spans), "⟦KEEP1⟧ and ⟦KEEP3⟧. ⟦KEEP2⟧ stays. ⟦KEEP01⟧ too.");

  // Each kept sentence holds the previous token twice: restoring used to double the text per
  // sentence (about 1 KB became 146 MB).
  std::string input = "Start.", expected = "Start.";
  // Sentence n reads "⟦KEEPn⟧ ⟦KEEPn⟧." and is then kept. The expected text collects the same
  // sentences without the commands, so any placeholder taken for a real span would show up as a
  // difference.
  for (int n = 1; n <= 30; ++n) {
    const std::string sentence = std::string(" ").append(token(n)).append(" ").append(token(n)).append(".");
    input.append(sentence).append(" Keep that as written.");
    expected += sentence;
  }
  const auto result = process_commands(input);
  EXPECT_EQ(restore_protected(result.text, result.spans), expected);
}

TEST(Commands, RestoringIsOnePassOverTheText) {
  // A span is put back at most once per token of the text, so a map that names an earlier
  // span twice cannot multiply the output.
  const ProtectedMap doubled{{token(1), "ab"}, {token(2), token(1) + token(1)}};
  EXPECT_EQ(restore_protected(token(2) + " " + token(2), doubled), "ab⟦KEEP1⟧ ab⟦KEEP1⟧");
  // Only earlier spans are put back inside a span; what was put back is never scanned again.
  const ProtectedMap forward{{token(1), token(2)}, {token(2), "two"}};
  EXPECT_EQ(restore_protected(token(1), forward), token(2));

  // 50,000 units kept one inside the next, on a worker's 512 KiB stack.
  std::string input = "Hello.";
  // Each command wraps the token made by the one before, so the text ends up as the single token
  // 50,000. Half a mebibyte shared by 50,000 levels is about 10 bytes a level, too little for a
  // call frame, so neither step can recurse once per level.
  for (int i = 0; i < 50'000; ++i) input += " Keep that as written.";
  std::string restored;
  // The lambda writes into a local by reference and the result is checked afterwards, which relies
  // on run_on_stack not returning before the work is done.
  testing::run_on_stack(testing::SMALL_STACK, [&] {
    const auto result = process_commands(input);
    EXPECT_EQ(result.text, token(50'000));
    restored = restore_protected(result.text, result.spans);
  });
  EXPECT_EQ(restored, "Hello.");
}

// Joins both steps on one document. The sentence about churn becomes span 1, the idea wraps it as
// span 2, and restoring has to bring back its figures and both exclamation marks inside the idea
// brackets.
TEST(Commands, RoundTripKeepsProtectedTextExactly) {
  const auto result = process_commands(
      "um so.  Our churn fell 4.2 percent!! Keep that as written. Mark this as an idea. Bye.");
  EXPECT_EQ(result.text, "um so.\n\n⟦KEEP2⟧\n\nBye.");
  EXPECT_EQ(restore_protected(result.text, result.spans),
            "um so.\n\n[IDEA: Our churn fell 4.2 percent!!]\n\nBye.");
}

// Fixes what callers of the program see. Success is 0, input that JSON cannot carry is 1, and a
// bad argument is 2; in the two failing rows standard output stays empty. Markdown output gets a
// closing line feed, but blank input prints nothing at all, while JSON mode still prints an
// object. The JSON row lists ⟦KEEP1⟧ although the text no longer holds it, since span 2 refers to
// it.
TEST(Commands, Cli) {
  struct CliCase {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int exit_code;
    // Just the start of the error output is compared, so the wording after it may change. An empty
    // value matches whatever was printed.
    std::string out, err_starts;
  } cases[] = {
      {"markdown",
       {},
       "Heading Weekly update. The launch went well. New paragraph. Bullet list. Fix the login page. "
       "Write docs. End list. Thanks everyone.\n",
       0,
       "## Weekly update\n\nThe launch went well.\n\n- Fix the login page\n- Write docs\n\nThanks "
       "everyone.\n",
       ""},
      {"json keeps the token order",
       {"--json"},
       "Hello. Keep that as written. Mark this as an idea. Source needed.",
       0,
       R"({"text":"⟦KEEP2⟧\n\n⟦KEEP3⟧","protected":{"⟦KEEP1⟧":"Hello.","⟦KEEP2⟧":"[IDEA: ⟦KEEP1⟧]",)"
       R"("⟦KEEP3⟧":"[SOURCE NEEDED]"}})"
       "\n",
       ""},
      {"blank input", {}, "  \n", 0, "", ""},
      {"json of blank input",
       {"--json"},
       "",
       0,
       R"({"text":"","protected":{}})"
       "\n",
       ""},
      {"bytes that are not UTF-8", {}, "Caf\xE9. New paragraph. Ok.", 0, "Caf\xE9.\n\nOk.\n", ""},
      {"bytes that are not UTF-8 in JSON",
       {"--json"},
       "Caf\xE9.",
       1,
       "",
       "quillory-cli commands: the input is not valid UTF-8"},
      {"unknown argument", {"--yaml"}, "Hello.", 2, "", "quillory-cli commands: unknown argument \"--yaml\""},
  };
  for (const auto& c : cases) {
    // The path of the program comes from a macro set by the build. The subcommand goes first, then
    // the arguments of the row, and the transcript is passed as the process input.
    std::vector<std::string> argv{QUILLORY_CLI_BIN, "commands"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    testing::ProcessOptions options;
    options.input = c.input;
    const auto r = testing::run_process(argv, options);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_TRUE(r.err.starts_with(c.err_starts)) << c.name << ": " << r.err;
  }
}

}  // namespace
}  // namespace quillory::commands
