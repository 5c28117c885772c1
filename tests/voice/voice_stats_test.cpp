// Voice statistics: the record for named sample texts, the rankings and their cuts,
// contractions, rounding, and the stats block.

#include <gtest/gtest.h>

#include <set>

#include "core/voice/voice_skill.h"

namespace quillory {
namespace {

using voice_skill::analyze_stats;
using voice_skill::VoiceStats;
using voice_skill::detail::fixed;
using voice_skill::detail::stats_block;

// Pins down what analyze_stats returns for short texts whose figures can be worked out by hand,
// and how stats_block and fixed turn such figures into text. Samples are built from small repeated
// units, so counts, ties and cut-offs land on chosen numbers. Whole records are compared as JSON
// dumps, which keep the field order and list order and show both records in full when a row fails.
// Later tests read single fields where one limit or one rounding is at stake.
std::string shown(const VoiceStats& stats) { return nlohmann::ordered_json(stats).dump(); }

// The unit must bring its own separator, or the last word of one copy joins the first word of the
// next. Zero times gives an empty string.
std::string repeat(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// A sentence of `n` words of the content word "word".
std::string sentence(int n) {
  std::string out;
  // The capital on the first word means the counts come out as one entry, "word", only if words
  // are lowered before they are ranked.
  for (int i = 0; i < n; ++i) out += i ? " word" : "Word";
  // The space after the full stop lets sentences be joined with + and still stay apart.
  return out + ". ";
}

// Expected records are filled by position: words, sentences, average length, short and long
// percentages, signature words, signature phrases, contractions and questions. "Hello world. How
// are you?" has 5 words in 2 sentences, so 2.5 on average, and one question in two sentences, so
// 50.0. The five-sentence row fixes the limits: of 8, 9, 24, 25 and 30 words only the 8 is short
// (20 %), and 25 and 30 are long (40 %).
TEST(VoiceStats, Records) {
  // With no sentences to count, the short share is 100 and not 0. Stray end marks give this same
  // record, so they open no sentence.
  const VoiceStats empty{0, 0, 0.0, 100, 0, {}, {}, 0.0, 0.0};
  struct Case {
    const char* name;
    std::string text;
    VoiceStats expected;
  } cases[] = {
      {"empty text", "", empty},
      {"only end marks and whitespace", " ..!\n. \t!", empty},
      {"two short sentences",
       "Hello world. How are you?",
       {5, 2, 2.5, 100, 0, {"hello", "world"}, {}, 0.0, 50.0}},
      {"repeated sentence",
       "we ship it. we ship it. we ship it.",
       {9,
        3,
        3.0,
        100,
        0,
        {"ship"},
        {"we ship", "ship it", "we ship it", "ship it we", "it we ship"},
        0.0,
        0.0}},
      {"stop-word bigrams never, stop-word trigrams do",
       repeat("of the ", 10),
       {20, 1, 20.0, 0, 0, {}, {"of the of", "the of the"}, 0.0, 0.0}},
      {"curly apostrophe splits and is no contraction",
       "it\u2019s fine",
       {3, 1, 3.0, 100, 0, {"fine"}, {}, 0.0, 0.0}},
      {"8, 9, 24, 25 and 30 words",
       sentence(8) + sentence(9) + sentence(24) + sentence(25) + sentence(30),
       {96, 5, 19.2, 20, 40, {"word"}, {"word word", "word word word"}, 0.0, 0.0}},
      {"decimal point splits a sentence", "3.5 is fine", {2, 2, 1.0, 100, 0, {"fine"}, {}, 0.0, 0.0}},
      {"abbreviation splits too", "e.g. this", {3, 3, 1.0, 100, 0, {}, {}, 0.0, 0.0}},
      {"letters outside ASCII separate words",
       "Caf\u00e9 na\u00efve d\u00e9j\u00e0 vu",
       {6, 1, 6.0, 100, 0, {"caf"}, {}, 0.0, 0.0}},
      {"apostrophes belong to words",
       "'hello' '' rock'n'roll",
       {3, 1, 3.0, 100, 0, {"'hello'", "rock'n'roll"}, {}, 0.0, 0.0}},
      {"Kelvin sign lowers to k, dotted capital I to i (sentence lengths count the text as written)",
       "\u212Aelvin \u0130dea",
       {3, 1, 2.0, 100, 0, {"kelvin", "dea"}, {}, 0.0, 0.0}},
      {"questions counted per mark", "Really?? Yes. No?", {3, 3, 1.0, 100, 0, {"yes"}, {}, 0.0, 100.0}},
      {"bytes that are not UTF-8 separate words",
       "good\xff\xfe"
       "day. good day.",
       {4, 2, 2.0, 100, 0, {"good", "day"}, {}, 0.0, 0.0}},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(analyze_stats(c.text)), shown(c.expected)) << c.name;
}

TEST(VoiceStats, Rankings) {
  // Equal counts keep the order of first occurrence; the 13th content word is cut.
  const auto words =
      analyze_stats("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike mike")
          .signature_words;
  // "mike" leads with two occurrences although it comes last in the text. The eleven places left
  // go to the words counted once, from "alpha" to "kilo", and "lima" drops out.
  EXPECT_EQ(words, (std::vector<std::string>{"mike", "alpha", "bravo", "charlie", "delta", "echo", "foxtrot",
                                             "golf", "hotel", "india", "juliet", "kilo"}));

  // More than 8 qualifying bigrams and 5 trigrams: 9 words repeated three times.
  const auto phrases =
      analyze_stats(repeat("red fox jumps high over lazy dogs today again ", 3)).signature_phrases;
  // Bigrams are listed before trigrams, each kind under its own limit. The eight pairs inside the
  // unit occur three times, while "again red", across the join, occurs twice and is cut. Seven
  // trigrams also occur three times, and the first five stay.
  EXPECT_EQ(phrases, (std::vector<std::string>{"red fox", "fox jumps", "jumps high", "high over", "over lazy",
                                               "lazy dogs", "dogs today", "today again", "red fox jumps",
                                               "fox jumps high", "jumps high over", "high over lazy",
                                               "over lazy dogs"}));
}

TEST(VoiceStats, BigramCutAtFortyComesBeforeTheFilter) {
  // n distinct stop words said three times in a row give n - 1 stop-word bigrams counted 3
  // times, all ranked before "blue sky" (also 3, but later).
  const auto with_stop_words = [](size_t n) {
    std::string run;
    // Indexes the stop-word table directly, so n must not exceed its 90 entries.
    for (size_t i = 0; i < n; ++i) run += std::string(voice_skill::detail::STOPWORDS[i]) + " ";
    // Repeating the whole run, not each word, gives the pairs inside it a count of 3, while the
    // pair across the join gets 2 and ranks below "blue sky".
    return repeat(run, 3) + repeat("blue sky ", 3);
  };
  // One space means two words. Trigrams made of stop words are allowed in the record and would
  // otherwise blur the comparison.
  const auto bigram_phrases = [](const VoiceStats& s) {
    std::vector<std::string> out;
    for (const auto& p : s.signature_phrases)
      if (std::count(p.begin(), p.end(), ' ') == 1) out.push_back(p);
    return out;
  };
  // 40 stop words give 39 pairs, so "blue sky" takes the 40th place and survives the cut. The
  // filter then removes the other 39.
  EXPECT_EQ(bigram_phrases(analyze_stats(with_stop_words(40))), std::vector<std::string>{"blue sky"});
  // One more stop word fills all 40 places and pushes "blue sky" out before the filter runs.
  // Filtering first would have kept it.
  EXPECT_EQ(bigram_phrases(analyze_stats(with_stop_words(41))), std::vector<std::string>{});
}

TEST(VoiceStats, Contractions) {
  struct Case {
    const char* name;
    const char* text;
    // A share of words, so a text of one word can give 100 for "i'd've", not 200.
    double per_100_words;
  } cases[] = {
      {"possessive", "john's", 100.0},
      {"negation", "don't", 100.0},
      {"upper case is lowered first", "WE'RE", 100.0},
      {"double contraction counts once", "i'd've", 100.0},
      {"every ending", "a's b't c're d've e'll f'd g'm", 100.0},
      {"no such ending", "o'clock rock'n x'ss", 0.0},
      {"ending followed by a word character", "it'sa it's_ it's2", 0.0},
      {"word characters of any script", "caf\u00e9's", 50.0},  // words "caf" and "'s"
      {"digit and underscore are word characters", "5's _'d", 100.0},
      {"apostrophe with nothing before", "'s", 0.0},
      {"curly apostrophe", "it\u2019s", 0.0},
      {"ending followed by punctuation", "it's. that's!", 100.0},
  };
  // Exact comparison of doubles works here because 0, 50 and 100 have exact binary forms.
  for (const auto& c : cases)
    EXPECT_EQ(analyze_stats(c.text).contractions_per_100_words, c.per_100_words) << c.name;
}

// Exact ties go to the even digit: 12.5 becomes 12 and 37.5 becomes 38. 12.35 and 0.05 are no ties
// in binary, being stored slightly below and slightly above, so they go to 12.3 and 0.1.
TEST(VoiceStats, RoundingIsHalfToEvenOnTheBinaryValue) {
  struct Case {
    double value;
    int decimals;
    const char* expected;
  } cases[] = {
      {37.5, 0, "38"},    {12.5, 0, "12"},  {0.5, 0, "0"},     {12.25, 1, "12.2"}, {12.75, 1, "12.8"},
      {12.35, 1, "12.3"}, {0.05, 1, "0.1"}, {12.0, 1, "12.0"}, {0.0, 1, "0.0"},    {100.0, 0, "100"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixed(c.value, c.decimals), c.expected) << c.value;

  // The same rule inside the record: 1 of 8 sentences short (12.5 %), 3 of 8 long (37.5 %).
  const auto eight = sentence(1) + repeat(sentence(9), 4) + repeat(sentence(25), 3);
  // The two percentages together rule out other rules: rounding half up would give 13 and 38,
  // cutting off would give 12 and 37.
  const VoiceStats s = analyze_stats(eight);
  EXPECT_EQ(s.short_sentences_pct, 12);
  EXPECT_EQ(s.long_sentences_pct, 38);
  // 49 contractions in 400 words: 12.25 exactly, to 12.2.
  EXPECT_EQ(analyze_stats(repeat("it's ", 49) + repeat("go ", 351)).contractions_per_100_words, 12.2);
  // 247 questions in 2,000 sentences: 12.35, stored just below, to 12.3.
  EXPECT_EQ(analyze_stats(repeat("a? ", 247) + repeat("a. ", 1753)).questions_per_100_sentences, 12.3);
}

TEST(VoiceStats, Block) {
  EXPECT_EQ(stats_block(analyze_stats("")),
            "- Average sentence length: 0.0 words (100% short punchy, 0% long winding)\n"
            "- Signature words: (none yet)\n"
            "- Signature phrases: (none yet)\n"
            "- Contractions: 0.0 per 100 words (match this \u2014 it sets the formality)\n"
            "- Questions: 0.0 per 100 sentences");

  // Thirteen phrases in the record, ten in the block.
  const VoiceStats many =
      analyze_stats(repeat("red fox jumps high over lazy dogs today again ", 3) + "it's?");
  // The closing "it's?" makes 28 words in one sentence, which is long and a question. One
  // contraction in 28 words is 3.57, shown as 3.6, and as a stop word "it's" stays out of the
  // signature words.
  ASSERT_EQ(many.signature_phrases.size(), 13u);
  EXPECT_EQ(stats_block(many),
            "- Average sentence length: 28.0 words (0% short punchy, 100% long winding)\n"
            "- Signature words: red, fox, jumps, high, over, lazy, dogs, today, again\n"
            "- Signature phrases: \"red fox\", \"fox jumps\", \"jumps high\", \"high over\", \"over lazy\", "
            "\"lazy dogs\", \"dogs today\", \"today again\", \"red fox jumps\", \"fox jumps high\"\n"
            "- Contractions: 3.6 per 100 words (match this \u2014 it sets the formality)\n"
            "- Questions: 100.0 per 100 sentences");
}

TEST(VoiceStats, StopWordsAreNinetyDistinctLowerCaseWords) {
  const std::set<std::string_view> distinct(voice_skill::detail::STOPWORDS.begin(),
                                            voice_skill::detail::STOPWORDS.end());
  // A repeated entry would shrink the set, so this one size checks both the number of entries and
  // that they differ.
  EXPECT_EQ(distinct.size(), 90u);
  EXPECT_TRUE(distinct.contains("it's") && distinct.contains("i'm") && distinct.contains("uh"));
}

}  // namespace
}  // namespace quillory
