/*
 * Tests the user's dictionary of spoken forms and the written forms that replace them. A
 * Dictionary is an ordered list of pairs, and its order shows in the replacements, in the glossary
 * prompt, in the text box and in the saved file. The first tests work purely in memory: applying
 * entries, building the prompt, and converting to and from lines of text. The rest use the
 * fixture, which clears the support directory, and check the exact bytes saved, how odd files
 * load, and how failures are reported. Two of them stress the file under concurrent saves and at a
 * hundred thousand entries.
 */
#include "core/text/dictionary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

#include "core/frame/paths.h"
#include "support/test_support.h"

namespace quillory {
namespace {

namespace fs = std::filesystem;
using dictionary::Dictionary;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStdout;

// Base of the tests that touch the disk. They share one fixed path, so each must begin with
// nothing there.
class DictionaryFile : public ::testing::Test {
 protected:
  // Removing a directory that does not exist is no error, so this also works on the first run. It
  // leaves the directory missing, and the first save of a test has to create it.
  void SetUp() override { fs::remove_all(paths::SUPPORT_DIR()); }
};

// The replacements run one after another over the whole text, the longest spoken form first. With
// "gee pee tee" and "gpt", the first turns the words into "GPT", which the shorter entry then
// matches in any case and turns into "ChatGPT". Entries of equal length run in list order, so "ab"
// becomes "cd" and then "X". A word boundary is needed at both ends: after the stop of "etc." that
// means a word character must follow, so "etc.x" matches and "etc. and" does not.
TEST(Dictionary, ApplyReplacesWholeWordsInAnyCase) {
  struct Case {
    const char* name;
    Dictionary entries;
    const char* input;
    const char* expected;
  } cases[] = {
      {"any letter case",
       {{"bee high", "Beehiiv"}},
       "I write on Bee High every week",
       "I write on Beehiiv every week"},
      {"no boundary after", {{"bee high", "Beehiiv"}}, "bee highs", "bee highs"},
      {"no boundary before", {{"bee high", "Beehiiv"}}, "abee high", "abee high"},
      {"underscore is a word character", {{"bee high", "Beehiiv"}}, "_bee high", "_bee high"},
      {"a space matches one space only", {{"bee high", "Beehiiv"}}, "bee  high", "bee  high"},
      {"longest first", {{"ai", "AI"}, {"open ai", "OpenAI"}}, "open ai and ai", "OpenAI and AI"},
      {"chaining", {{"gee pee tee", "GPT"}, {"gpt", "ChatGPT"}}, "use gee pee tee now", "use ChatGPT now"},
      {"equal lengths keep map order", {{"ab", "cd"}, {"cd", "X"}}, "ab", "X"},
      {"backslash lands literally",
       {{"users folder", "C:\\Users"}},
       "open users folder now",
       "open C:\\Users now"},
      {"dollar lands literally", {{"five dollars", "$5"}}, "it costs five dollars.", "it costs $5."},
      {"group reference lands literally", {{"x", "\\1$0&"}}, "a x b", "a \\1$0& b"},
      {"trailing stop needs a word after",
       {{"etc.", "et cetera"}},
       "pears etc. and more",
       "pears etc. and more"},
      {"trailing stop before a letter", {{"etc.", "et cetera"}}, "etc.x", "et ceterax"},
      {"pattern characters are plain", {{"a.c", "X"}}, "abc a.c", "abc X"},
      {"blank spoken forms change nothing", {{"", "X"}, {"  ", "Y"}}, "a  b", "a  b"},
      {"non-ASCII letters fold", {{"café", "Café"}}, "CAFÉ time, café", "Café time, Café"},
      {"non-ASCII letters are word characters", {{"café", "Café"}}, "supercafé éclair", "supercafé éclair"},
      {"several occurrences", {{"k eights", "K8s"}}, "k eights and K Eights", "K8s and K8s"},
      {"empty dictionary", {}, "anything at all", "anything at all"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dictionary::apply_dictionary(c.input, c.entries), c.expected) << c.name;
  }
}

// Repeats are dropped by exact written form: two spoken forms of Beehiiv give one term, but "Term"
// and "term" both stay. An empty dictionary gives an empty string, not a heading with nothing
// after it.
TEST(Dictionary, GlossaryKeepsFirstFortyDistinctWrittenForms) {
  EXPECT_EQ(dictionary::initial_prompt_terms(
                {{"bee high", "Beehiiv"}, {"bee hive", "Beehiiv"}, {"k eights", "K8s"}}),
            "Glossary: Beehiiv, K8s.");
  EXPECT_EQ(dictionary::initial_prompt_terms({}), "");
  EXPECT_EQ(dictionary::initial_prompt_terms({{"a", "Term"}, {"b", "term"}}), "Glossary: Term, term.");

  Dictionary many;
  std::string expected = "Glossary: ";
  // Builds 45 distinct entries but expects just W1 to W40, in list order. The comma is added
  // before each term except the first, and the closing stop is added in the check.
  for (int i = 1; i <= 45; ++i) {
    const std::string number = std::to_string(i);
    many.emplace_back("spoken " + number, "W" + number);
    if (i > 1 && i <= 40) expected += ", ";
    if (i <= 40) expected += "W" + number;
  }
  EXPECT_EQ(dictionary::initial_prompt_terms(many), expected + ".");
}

// Parses the text box, one entry a line. The line "AI = AI" comes last but takes over the first
// place, where "AI = A.I." stood, so editing an entry does not move it. Spoken forms are compared
// with their case here, although applying them ignores case.
TEST(Dictionary, BoxLinesBecomeEntries) {
  const struct {
    const char* name;
    std::string box;
    Dictionary expected;
  } cases[] = {
      {"first equals sign splits", "a = b = c", {{"a", "b = c"}}},
      {"blank or missing sides are dropped", "=x\nx=\n = \nno sign here\n\n  \n", {}},
      {"a later spoken form replaces, keeping its place",
       "AI = A.I.\nbee high = Beehiiv\nAI = AI",
       {{"AI", "AI"}, {"bee high", "Beehiiv"}}},
      {"case tells spoken forms apart", "Bee high = X\nbee high = Y", {{"Bee high", "X"}, {"bee high", "Y"}}},
      {"any line break",
       "a = 1\r\nb = 2\rc = 3\u2028d = 4\ve = 5\u0085f = 6",
       {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}, {"e", "5"}, {"f", "6"}}},
      {"unicode white space trimmed", "\u00a0caf\u00e9\t=\u3000Caf\u00e9 ", {{"caf\u00e9", "Caf\u00e9"}}},
      {"empty box", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(dictionary::from_lines(c.box), c.expected) << c.name;
}

TEST(Dictionary, EntriesShowOnePerLine) {
  EXPECT_EQ(dictionary::to_lines({}), "");
  // The written form "b = c" holds an equals sign and still survives the round trip, since a line
  // is split at its first one. No line feed follows the last entry.
  const Dictionary entries{{"bee high", "Beehiiv"}, {"a", "b = c"}, {"k eights", "K8s"}};
  EXPECT_EQ(dictionary::to_lines(entries), "bee high = Beehiiv\na = b = c\nk eights = K8s");
  EXPECT_EQ(dictionary::from_lines(dictionary::to_lines(entries)), entries);
}

// Pins the file byte for byte, then loads it again. The object is indented by two spaces, has no
// line feed at its end, and is a bare "{}" when empty.
TEST_F(DictionaryFile, SavedBytesAndRoundTrip) {
  using testing::read_file;
  const auto& path = paths::DICTIONARY_PATH();

  EXPECT_TRUE(dictionary::save_dictionary({}).ok());
  EXPECT_EQ(read_file(path), "{}");
  EXPECT_TRUE(dictionary::load_dictionary().empty());

  EXPECT_TRUE(dictionary::save_dictionary({{"bee high", "Beehiiv"}}).ok());
  EXPECT_EQ(read_file(path), "{\n  \"bee high\": \"Beehiiv\"\n}");

  // The spoken forms are not in alphabetical order, so a writer or reader that sorted its keys
  // would fail here. The values cover a quotation mark, a backslash, a tab, a control character
  // without a short escape, and text beyond ASCII.
  const Dictionary entries{
      {"kafe", "Café"}, {"quote \"it\"", "C:\\Users\t\x01"}, {"ai", "AI"}, {"zed", "⟦Z⟧"}};
  EXPECT_TRUE(dictionary::save_dictionary(entries).ok());
  EXPECT_EQ(
      read_file(path),
      "{\n  \"kafe\": \"Café\",\n  \"quote \\\"it\\\"\": \"C:\\\\Users\\t\\u0001\",\n  \"ai\": \"AI\",\n"
      "  \"zed\": \"⟦Z⟧\"\n}");
  EXPECT_EQ(dictionary::load_dictionary(), entries);

  // A spoken form given twice keeps its first place and its last written form.
  EXPECT_TRUE(dictionary::save_dictionary({{"a", "1"}, {"b", "2"}, {"a", "3"}}).ok());
  EXPECT_EQ(dictionary::load_dictionary(), (Dictionary{{"a", "3"}, {"b", "2"}}));
}

// Separates quiet cases from reported ones. A missing file, or valid JSON that is not an object,
// gives an empty dictionary without a word, while text that cannot be parsed also prints a
// message. Values that are not strings are kept as compact JSON text: 1 becomes "1" and the list
// becomes "[1,\"x\"]".
TEST_F(DictionaryFile, LoadingOddFiles) {
  struct Case {
    const char* name;
    const char* bytes;  // nullptr: no file
    Dictionary expected;
    // Whether loading must print a failure line. False is checked too: then nothing may be
    // printed.
    bool message;
  } cases[] = {
      {"missing file", nullptr, {}, false},
      {"JSON array", "[\"a\", \"b\"]", {}, false},
      {"JSON string", "\"text\"", {}, false},
      {"broken JSON", "{\"bee high\": ", {}, true},
      {"invalid UTF-8", "{\"a\": \"\xff\"}", {}, true},
      {"values that are not strings",
       R"({"one": 1, "yes": true, "nothing": null, "list": [1, "x"], "obj": {"k": 2.5}})",
       {{"one", "1"}, {"yes", "true"}, {"nothing", "null"}, {"list", "[1,\"x\"]"}, {"obj", "{\"k\":2.5}"}},
       false},
      {"file order kept", R"({"zeta": "Z", "alpha": "A"})", {{"zeta", "Z"}, {"alpha", "A"}}, false},
  };
  for (const auto& c : cases) {
    // SetUp runs once for the whole test, not for each row, so the file of the previous row has to
    // be cleared here.
    fs::remove_all(paths::SUPPORT_DIR());
    if (c.bytes) testing::write_file(paths::DICTIONARY_PATH(), c.bytes);
    CaptureStdout();
    const Dictionary loaded = dictionary::load_dictionary();
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(loaded, c.expected) << c.name;
    if (c.message) {
      EXPECT_TRUE(out.starts_with("[Dictionary] Load failed: ")) << c.name << ": " << out;
    } else {
      EXPECT_EQ(out, "") << c.name;
    }
  }
}

// One thread saves two dictionaries in turn while the other loads without pause. Every load must
// return one of the two in full; an empty, cut or mixed result counts as a failure.
TEST_F(DictionaryFile, ALoadDuringASaveSeesTheOldOrTheNewDictionary) {
  const auto make = [](const std::string& tag) {
    Dictionary d;
    // The tag is in both halves of every entry, so a mix of the two files can equal neither. With
    // 400 entries the file is about 14 KB.
    for (int i = 0; i < 400; ++i) d.emplace_back(tag + " spoken form " + std::to_string(i), "Written " + tag);
    return d;
  };
  const Dictionary first = make("a"), second = make("b");
  // Must succeed before the threads start: with no file yet, a load would rightly return an empty
  // dictionary and be counted as broken.
  ASSERT_TRUE(dictionary::save_dictionary(first).ok());
  std::atomic<bool> done = false;
  // Capturing redirects the output of the whole process, so it starts before the writer thread and
  // ends after the join, and covers both threads.
  CaptureStdout();
  std::thread writer([&] {
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(dictionary::save_dictionary(i % 2 ? first : second).ok());
    done = true;
  });
  int loads = 0, whole = 0;
  while (!done) {
    const Dictionary got = dictionary::load_dictionary();
    ++loads;
    // The comparison adds 1 for a complete dictionary and 0 otherwise, so the two counters are
    // equal at the end when no load went wrong.
    whole += got == first || got == second;
  }
  writer.join();
  const std::string out = GetCapturedStdout();
  // A failed load or save prints one line, so counting line feeds counts failures.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 0) << "loads that failed during a save";
  EXPECT_EQ(whole, loads);
}

TEST_F(DictionaryFile, SaveFailureIsReportedNotThrown) {
  // The support directory's place is taken by a plain file, so nothing can be created.
  fs::create_directories(paths::SUPPORT_DIR().parent_path());
  testing::write_file(paths::SUPPORT_DIR(), "in the way");
  CaptureStdout();
  const Status saved = dictionary::save_dictionary({{"a", "b"}});
  const std::string out = GetCapturedStdout();
  EXPECT_TRUE(out.starts_with("[Dictionary] Save failed: ")) << out;
  // The printed line and the returned status must carry the same words; the line just adds the
  // prefix and a line feed.
  EXPECT_EQ("[Dictionary] " + saved.error() + "\n", out);
  fs::remove(paths::SUPPORT_DIR());
}

// Every character as the file has always been written: only the quotation mark, the
// backslash and the control characters escaped (short forms where JSON has them, else
// \u00xx in lower case); everything else, DEL and non-ASCII included, as itself.
TEST_F(DictionaryFile, EveryCharacterIsWrittenAsBefore) {
  std::string all, expected = "{\n  \"all\": \"";
  for (int c = 1; c < 0x80; ++c) {
    all += static_cast<char>(c);
    static const std::map<int, const char*> SHORT = {{'"', "\\\""}, {'\\', "\\\\"}, {'\b', "\\b"},
                                                     {'\f', "\\f"}, {'\n', "\\n"},  {'\r', "\\r"},
                                                     {'\t', "\\t"}};
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\u%04x", c);
    expected += SHORT.count(c) ? SHORT.at(c) : c < 0x20 ? hex : std::string(1, static_cast<char>(c));
  }
  // Characters that some JSON writers escape by choice, such as the line separator U+2028 and the
  // slash, are expected raw.
  const std::string wide = "é ⟦KEEP1⟧ \u2028 😀 /";
  all += wide;
  expected += wide + "\",\n  \"second\": \"\"\n}";
  // An empty written form is kept in the file and loaded again, unlike a line of the text box with
  // an empty side, which is dropped.
  EXPECT_TRUE(dictionary::save_dictionary({{"all", all}, {"second", ""}}).ok());
  EXPECT_EQ(testing::read_file(paths::DICTIONARY_PATH()), expected);
  EXPECT_EQ(dictionary::load_dictionary(), (Dictionary{{"all", all}, {"second", ""}}));
}

// Written before, such text made the next load fail and every dictation lose the whole
// dictionary; now the save says why and the old file stays.
TEST_F(DictionaryFile, TextThatIsNotUtf8FailsTheSave) {
  ASSERT_TRUE(dictionary::save_dictionary({{"a", "b"}}).ok());
  CaptureStdout();
  // The byte 0xff occurs in no valid UTF-8 text. The save must refuse before it touches the file,
  // which is why the last check still finds the entry saved first.
  const Status saved = dictionary::save_dictionary({{"bad \xff", "x"}});
  const std::string out = GetCapturedStdout();
  EXPECT_TRUE(saved.error().starts_with("Save failed: ")) << saved.error();
  EXPECT_TRUE(out.starts_with("[Dictionary] Save failed: ")) << out;
  EXPECT_EQ(dictionary::load_dictionary(), (Dictionary{{"a", "b"}}));
}

// An 8 KB file nested 4,000 deep used to overflow the worker's stack; this one is far deeper.
TEST_F(DictionaryFile, DeepNestingFailsTheLoadOnAWorkerStack) {
  // The entry "bee high" is sound and comes before the deep one, yet it is lost too: a load that
  // fails returns nothing, not the part read so far.
  testing::write_file(
      paths::DICTIONARY_PATH(),
      "{\"bee high\": \"Beehiiv\", \"deep\": " + std::string(100'000, '[') + std::string(100'000, ']') + "}");
  std::string out;
  // Starts with an entry, so that finding it empty at the end proves the load assigned a result.
  Dictionary loaded{{"x", "y"}};
  testing::run_on_stack(testing::SMALL_STACK, [&] {
    CaptureStdout();
    loaded = dictionary::load_dictionary();
    out = GetCapturedStdout();
  });
  EXPECT_EQ(out, "[Dictionary] Load failed: JSON nested deeper than 64 levels\n");
  EXPECT_TRUE(loaded.empty());
}

TEST_F(DictionaryFile, AHundredThousandEntriesRoundTrip) {
  Dictionary entries;
  // With 100,000 entries, looking for repeats by scanning all earlier ones would take about 5
  // billion comparisons, so this also guards the speed of saving and loading.
  for (int i = 0; i < 100'000; ++i) {
    entries.emplace_back("spoken " + std::to_string(i), "Written " + std::to_string(i));
  }
  Dictionary with_repeat = entries;
  // The repeated spoken form is added at the very end, but its new value must turn up at index 7,
  // where the form first stood.
  with_repeat.emplace_back("spoken 7", "Seven");
  entries[7].second = "Seven";
  ASSERT_TRUE(dictionary::save_dictionary(with_repeat).ok());
  EXPECT_EQ(dictionary::load_dictionary(), entries);
}

}  // namespace
}  // namespace quillory
