// The fitted window's decisions, without a model: the window rule, the guards judging a
// fake pass, the full-window rerun they cause, and the thread count.

#include "core/speech/fitted_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "core/frame/paths.h"
#include "support/test_support.h"

namespace quillory::speech {
namespace {

// Rounded, not cut off: 8.01 * 16000 may come out just under 128160, and truncating would lose a
// sample.
std::size_t samples(double seconds) { return std::size_t(std::llround(seconds * 16000)); }

// The debug log's messages, without their time stamps.
std::vector<std::string> log_messages() {
  std::vector<std::string> lines;
  std::ifstream in(paths::LOG_PATH());
  // The first ']' closes the time stamp and + 2 skips it and the space after it, so a tag such as
  // [Transcribe] stays in the message.
  for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(']') + 2));
  return lines;
}

// A rule's three numbers work as floor, margin and limit in seconds, by default 10, 2 and 25. The
// take plus the margin is rounded up to whole seconds, held between the floor and 30, and
// multiplied by 50: 8.01 s becomes 10.01, then 11, then 550. The cap is ten tokens a second,
// rounded up, plus 20, so 8.01 s gives 81 + 20 = 101. Past the limit both are 0, which stands for
// the full window without a cap.
TEST(FittedWindow, TakeLengthGivesTheWindowAndItsCap) {
  struct Case {
    const char* name;
    double take_s;
    WindowRule rule;
    Window want;
  } cases[] = {
      {"one second: the floor", 1.0, {}, {500, 30}},
      {"under the floor", 4.3, {}, {500, 63}},
      {"margin reaches the floor exactly", 8.0, {}, {500, 100}},
      {"just past the floor rounds up to a whole second", 8.01, {}, {550, 101}},
      {"twenty seconds", 20.0, {}, {1100, 220}},
      {"at the limit", 25.0, {}, {1350, 270}},
      {"just past the limit: full window, no cap", 25.01, {}, {0, 0}},
      {"a minute", 60.0, {}, {0, 0}},
      {"other rule, floor", 3.0, {5, 1, 10}, {250, 50}},
      {"other rule, margin", 9.5, {5, 1, 10}, {550, 115}},
      {"other rule, past its limit", 10.5, {5, 1, 10}, {0, 0}},
      {"a rule that would pass 30 s stops there", 29.5, {10, 2, 40}, {1500, 315}},
  };
  for (const auto& c : cases) {
    const Window got = fitted_window(samples(c.take_s), c.rule);
    EXPECT_EQ(got.audio_ctx, c.want.audio_ctx) << c.name;
    EXPECT_EQ(got.max_tokens, c.want.max_tokens) << c.name;
  }
}

TEST(FittedWindow, RepetitionCountsThreeWordRunsAnywhere) {
  struct Case {
    const char* name;
    const char* text;
    bool repeats;
  } cases[] = {
      {"plain sentence", "Send the draft to Maria before the meeting on Friday.", false},
      {"twice is speech", "I think that works. I think that helps.", false},
      {"three times", "I went to the shop I went to the shop I went to the shop", true},
      {"case and punctuation aside", "The cat sat. the cat sat, The cat sat!", true},
      {"overlapping runs of one word", "la la la la la", true},
      {"one word thrice is no run", "very very very good", false},
      {"apart in a longer text", "we need more time, and we need more money, so we need more help", true},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(repeats_itself(c.text), c.repeats) << c.name;
  // Loose bounds for ordinary and extreme text; the 120 letters of the compressible case further
  // down come out at 10.1.
  EXPECT_LT(compression_ratio("Send the draft to Maria before the meeting on Friday."), 1.5);
  EXPECT_GT(compression_ratio(std::string(200, 'a')), 10);
}

// The fake full-window pass always says "full", so `used` tells which pass was returned and `runs`
// whether a second one was made.
struct Judged {
  const char* name;
  double take_s;
  bool fitted;
  Pass first;
  std::vector<Window> runs;  // the windows `run` was called with, in order
  const char* used;          // the text returned
  std::vector<std::string> log;
};

// The defaults pass every guard, so a case changes just the property it is about. Pass{} has no
// segments, whereas said("  ") has a blank one; both must count as no text.
Pass said(std::string text, double avg_logprob = -0.3, bool hit_cap = false) {
  Pass p;
  p.segments.push_back({std::move(text)});
  p.avg_logprob = avg_logprob;
  p.hit_cap = hit_cap;
  return p;
}

TEST(FittedWindow, DoubtfulPassesAreRunAgainOverTheFullWindow) {
  // The 4.3 s takes below get the floor window, 500, and a cap of 43 + 20 = 63. The compressible
  // case is a single long word, so the repetition guard cannot catch it first.
  const Window fitted{500, 63}, full{};
  const Judged cases[] = {
      {"clean text is kept",
       4.3,
       true,
       said(" Send the draft."),
       {fitted},
       " Send the draft.",
       {"[Transcribe] window 10.0 s for a 4.3 s take"}},
      {"no text is heard again",
       4.3,
       true,
       Pass{},
       {fitted, full},
       "full",
       {"[Transcribe] window 10.0 s for a 4.3 s take",
        "[Transcribe] fitted window gave no text; full window used"}},
      {"blank text too",
       4.3,
       true,
       said("  "),
       {fitted, full},
       "full",
       {"[Transcribe] window 10.0 s for a 4.3 s take",
        "[Transcribe] fitted window gave no text; full window used"}},
      {"cap hit",
       4.3,
       true,
       said(" Send the", -0.3, true),
       {fitted, full},
       "full",
       {"[Transcribe] window 10.0 s for a 4.3 s take",
        "[Transcribe] fitted window ran to its 63-token cap; full window used"}},
      {"repetition",
       4.3,
       true,
       said(" I went to the shop I went to the shop I went to the shop"),
       {fitted, full},
       "full",
       {"[Transcribe] window 10.0 s for a 4.3 s take",
        "[Transcribe] fitted window repeated itself; full window used"}},
      {"compressible",
       4.3,
       true,
       said(" " + std::string(120, 'h')),
       {fitted, full},
       "full",
       {"[Transcribe] window 10.0 s for a 4.3 s take",
        "[Transcribe] fitted window gave text that compresses 10.1 to 1; full window used"}},
      {"low log-probability",
       4.3,
       true,
       said(" Send the draft.", -1.4),
       {fitted, full},
       "full",
       {"[Transcribe] window 10.0 s for a 4.3 s take",
        "[Transcribe] fitted window was unsure (average log-probability -1.40); full window used"}},
      {"setting off",
       4.3,
       false,
       said(" Send the draft."),
       {full},
       "full",
       {"[Transcribe] full window for a 4.3 s take (fast short dictations off)"}},
      {"long take",
       30.0,
       true,
       said(" Send the draft."),
       {full},
       "full",
       {"[Transcribe] full window for a 30.0 s take"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log is compared whole, so lines left by the previous case must go first.
    std::filesystem::remove(paths::LOG_PATH());
    std::vector<Window> runs;
    const Pass got = transcribe_guarded(samples(c.take_s), c.fitted, [&](const Window& w) {
      runs.push_back(w);
      // The answer depends on the window rather than the call count, so a skipped or repeated pass
      // shows up in `runs`.
      return w.audio_ctx == 0 ? said("full") : c.first;
    });
    EXPECT_EQ(runs, c.runs);
    ASSERT_EQ(got.segments.size(), 1u);
    EXPECT_EQ(got.segments[0].text, c.used);
    EXPECT_EQ(log_messages(), c.log);
  }
}

TEST(FittedWindow, AFailingPassEndsTheTranscription) {
  int calls = 0;
  // Three seconds with fitting on gives a fitted window, where a rerun would be possible; the
  // exception must pass through instead of counting as a doubtful result.
  EXPECT_THROW(transcribe_guarded(samples(3), true,
                                  [&](const Window&) -> Pass {
                                    ++calls;
                                    throw std::runtime_error("engine failed");
                                  }),
               std::runtime_error);
  EXPECT_EQ(calls, 1);  // no second pass after a failure
}

}  // namespace
}  // namespace quillory::speech
