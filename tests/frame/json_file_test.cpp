/*
 * Feeds text to the parser and compares the compact dump, the depth or the exception's message
 * with the expected one. It covers member order, the filter on top-level names, the nesting limit
 * and malformed input, including how filter and limit combine: a member that is dropped still
 * counts towards the depth.
 */
#include "core/frame/json_file.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "support/test_support.h"

namespace quillory::json_file {
namespace {

// brackets(3) is "[[[]]]", whose depth is 3.
std::string brackets(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonFile, KeepsFileOrderAndTheLastOfARepeatedName) {
  struct Case {
    const char* name;
    const char* text;
    const char* expected;  // compact dump
  } cases[] = {
      {"file order", R"({"zeta": 1, "alpha": {"y": 2, "b": 3}})", R"({"zeta":1,"alpha":{"y":2,"b":3}})"},
      {"repeated name keeps its first place", R"({"a": 1, "b": 2, "a": 3})", R"({"a":3,"b":2})"},
      {"repeated inside a nested object", R"({"o": {"x": 1, "y": 2, "x": [4]}})", R"({"o":{"x":[4],"y":2}})"},
      {"arrays and scalars", R"([1, -2, 2.5, "t\u00e9", true, null, {}, []])",
       R"([1,-2,2.5,"té",true,null,{},[]])"},
      {"a bare scalar", R"("text")", R"("text")"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.text).dump(), c.expected) << c.name;
}

TEST(JsonFile, SkipsTopLevelMembersNotKept) {
  const KeepMember only_mode = [](std::string_view name) { return name == "mode"; };
  // The "mode" inside "x" goes away with its parent: the filter decides on "x" and does not look
  // for kept names further down.
  EXPECT_EQ(parse(R"({"x": {"mode": 1, "y": [[2]]}, "mode": "Reply", "z": 3})", only_mode).dump(),
            R"({"mode":"Reply"})");
  EXPECT_EQ(parse(R"([{"x": 1}])", only_mode).dump(), R"([{"x":1}])")
      << "only a top-level object is filtered";
}

TEST(JsonFile, RejectsNestingDeeperThanTheLimit) {
  EXPECT_EQ(depth(parse(brackets(MAX_DEPTH))), MAX_DEPTH);
  // Depth counts the containers on the longest path: object, array, object, array, array. Scalars
  // add nothing, so "c" does not matter and a bare 7 has depth 0.
  EXPECT_EQ(depth(parse(R"({"a": [1, {"b": [[]]}], "c": 2})")), 5);
  EXPECT_EQ(depth(parse("7")), 0);
  const KeepMember nothing = [](std::string_view) { return false; };
  // 100,000 levels on a worker-sized stack, also inside a member that is skipped.
  for (const std::string& text : {brackets(MAX_DEPTH + 1), "{\"a\": " + brackets(100'000) + "}"}) {
    // With little stack, a parser that recursed once per level before checking the limit would
    // crash here instead of throwing.
    testing::run_on_stack(testing::SMALL_STACK, [&] {
      try {
        parse(text, nothing);
        ADD_FAILURE() << "accepted " << text.size() << " bytes";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "JSON nested deeper than 64 levels");
      }
    });
  }
}

TEST(JsonFile, InvalidTextFailsWithTheParsersMessage) {
  // Cut short, a byte that is not UTF-8, a second value after the first, and no text at all. Only
  // the start of the message is compared, because the rest depends on the position and the input.
  for (const char* text : {"{\"a\": ", "{\"a\": \"\xff\"}", "[1] 2", ""}) {
    try {
      parse(text);
      ADD_FAILURE() << text;
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("[json.exception.parse_error.101] parse error"))
          << e.what();
    }
  }
}

}  // namespace
}  // namespace quillory::json_file
