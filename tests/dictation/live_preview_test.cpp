#include "core/dictation/live_preview.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "core/frame/workers.h"
#include "support/dictation_fakes.h"
#include "support/manual_scheduler.h"
#include "support/test_support.h"

namespace quillory::dictation {

void PrintTo(const PreviewText& text, std::ostream* out) {
  *out << "{\"" << text.stable << "\" | \"" << text.tentative << "\"}";
}

namespace {

using testing::ManualScheduler;
using testing::fakes::FakePreview;

// ---- LocalAgreement-2 -----------------------------------------------------------------

TEST(LocalAgreement, StableIsTheCommonPrefixOfTheLastTwoAndNeverShrinks) {
  struct Row {
    const char* name;
    std::vector<const char*> hypotheses;  // "|" closes the span there
    PreviewText last;
  };
  const Row rows[] = {
      {"one hypothesis is all tentative", {"hello there"}, {"", "hello there"}},
      {"the agreed prefix turns stable", {"hello", "hello there"}, {"hello", "there"}},
      {"a changed word stops the prefix",
       {"hello there friend", "hello their friend"},
       {"hello", "their friend"}},
      {"agreement counts the last two only; the rest follows the stable words",
       {"a b c", "a b d", "a x d"},
       {"a b", "d"}},
      {"case and punctuation agree; the newer spelling is kept",
       {"Hello, world.", "hello world and"},
       {"hello world", "and"}},
      {"a shorter or different hypothesis takes no stable word back",
       {"the cat sat", "the cat sat on", "a dog"},
       {"the cat sat", ""}},
      {"after a shorter hypothesis the stable words grow again once two agree",
       {"one two three", "one two three four", "one two", "one two three four five",
        "one two three four five six"},
       {"one two three four five", "six"}},
      {"an empty hypothesis agrees with nothing", {"", "hello", ""}, {"", ""}},
      {"white space of any kind separates words",
       {"one\ttwo\nthree", "one two  three"},
       {"one two three", ""}},
      {"a closed span makes its last hypothesis stable",
       {"one two", "one two three", "|"},
       {"one two three", ""}},
      {"the next span agrees afresh", {"one two", "|", "four", "four five"}, {"one two four", "five"}},
  };
  for (const Row& row : rows) {
    LocalAgreement agreement;
    PreviewText last;
    for (const char* h : row.hypotheses)
      last = std::string(h) == "|" ? agreement.close_span() : agreement.add(h);
    EXPECT_EQ(last.stable, row.last.stable) << row.name;
    EXPECT_EQ(last.tentative, row.last.tentative) << row.name;
  }
}

// ---- Scheduling -----------------------------------------------------------------------

struct PreviewRig : ::testing::Test {
  ManualScheduler ui;
  std::shared_ptr<FakePreview> speech = std::make_shared<FakePreview>();
  std::vector<PreviewText> shown;
  LivePreview preview{speech, ui, [this](const PreviewText& t) { shown.push_back(t); }};

  // The pass's result comes back through a post from its worker.
  bool came_back(int passes) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (preview.passes() < passes && std::chrono::steady_clock::now() < until) {
      ui.run_posted();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return preview.passes() >= passes;
  }
  bool started(std::size_t n) {
    return speech->wait([n](const FakePreview::Gate& g) { return g.heard.size() >= n; });
  }
};

TEST_F(PreviewRig, AStepWhileAPassRunsIsSkippedAndASlowPassLengthensTheStep) {
  ASSERT_TRUE(preview.start({}));
  ui.advance(999);
  EXPECT_EQ(speech->started(), 0u);
  ui.advance(1);  // 1000: the first pass, over everything heard so far
  ASSERT_TRUE(started(1));
  EXPECT_EQ(speech->gate->heard[0], speech->frames);
  ui.advance(2000);  // 2000 and 3000 fall while it runs
  EXPECT_EQ(preview.skipped(), 2);
  EXPECT_EQ(speech->started(), 1u);
  speech->answer("hello there");
  ASSERT_TRUE(came_back(1));  // it took 2000 ms: the step becomes 2000
  EXPECT_EQ(preview.step_ms(), 2000);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0], (PreviewText{"", "hello there"}));
  ui.advance(1000);  // 4000: the step already planned
  ASSERT_TRUE(started(2));
  speech->answer("hello there writer");
  ASSERT_TRUE(came_back(2));  // quick: the step stays
  EXPECT_EQ(preview.step_ms(), 2000);
  EXPECT_EQ(shown.back(), (PreviewText{"hello there", "writer"}));
  ui.advance(1999);
  EXPECT_EQ(speech->started(), 2u);
  ui.advance(1);
  EXPECT_TRUE(started(3));
}

TEST_F(PreviewRig, TheStepGrowsToTheSlowPassInWholeStepsUpToTheLimit) {
  const std::pair<int, int> rows[] = {{1000, 1000}, {1001, 2000}, {3500, 4000}, {9000, 5000}};
  for (const auto& [took, step] : rows) {
    const std::size_t before = speech->started();
    ASSERT_TRUE(preview.start({}));
    ui.advance(1000);
    ASSERT_TRUE(started(before + 1));
    ui.advance(took);
    speech->answer("words");
    ASSERT_TRUE(came_back(1)) << took;
    EXPECT_EQ(preview.step_ms(), step) << took;
    preview.stop();
  }
}

// The passes' share of the 1-minute load average, which the pause rule leaves out: an
// exponential average with a minute's time constant of "a pass runs".
TEST_F(PreviewRig, ThePassesShareOfTheLoadFadesOverAMinute) {
  ASSERT_TRUE(preview.start({}));
  ui.advance(1000);
  ASSERT_TRUE(started(1));
  ui.advance(30000);  // a pass 30 s long, still running at the stop
  EXPECT_NEAR(preview.load(), 1 - std::exp(-0.5), 1e-9);
  preview.stop();
  ASSERT_TRUE(speech->wait([](const FakePreview::Gate& g) { return g.aborted == 1; }));

  ui.advance(59000);  // the next take's first pass starts a minute after that stop and takes 6 s
  ASSERT_TRUE(preview.start({}));
  ui.advance(1000);
  ASSERT_TRUE(started(2));
  ui.advance(6000);
  speech->answer("words");
  ASSERT_TRUE(came_back(1));
  EXPECT_NEAR(preview.load(), (1 - std::exp(-0.5)) * std::exp(-1.0) * std::exp(-0.1) + (1 - std::exp(-0.1)),
              1e-9);
  preview.stop();
}

// Loaded: the average, less the passes' own share, reaches the number of cores.
TEST_F(PreviewRig, ALoadedMachinePausesThePreview) {
  speech->machine = FakePreview::MachineLoad{2.0, 2};
  ASSERT_TRUE(preview.start({}));
  ui.advance(3000);
  EXPECT_EQ(preview.paused(), 3);
  EXPECT_EQ(speech->started(), 0u);
  // The box says why no words come, once.
  EXPECT_EQ(shown, (std::vector<PreviewText>{{"", "", PAUSED_NOTE}}));
  speech->machine = FakePreview::MachineLoad{1.9, 2};
  ui.advance(1000);
  ASSERT_TRUE(started(1));
  // A pass running for a minute adds most of one to the average: that alone pauses nothing.
  ui.advance(60000);
  speech->answer("words");
  ASSERT_TRUE(came_back(1));
  EXPECT_EQ(shown.back(), (PreviewText{"", "words", ""})) << "the words replace the note";
  speech->machine = FakePreview::MachineLoad{1.9 + preview.load(), 2};
  const std::size_t before = speech->started();
  ui.advance(preview.step_ms());
  EXPECT_TRUE(started(before + 1));
  EXPECT_EQ(preview.paused(), 3);
  // Nor does a system that does not say.
  speech->machine = std::nullopt;
  speech->answer("words");
  ASSERT_TRUE(came_back(2));
  ui.advance(preview.step_ms());
  EXPECT_TRUE(started(before + 2));
}

TEST_F(PreviewRig, NoPassWithoutAModelOrOverTooLittleAudio) {
  speech->model = false;
  EXPECT_FALSE(preview.start({}));
  ui.advance(3000);
  EXPECT_EQ(speech->started(), 0u);
  speech->model = true;
  speech->frames = 15999;  // under a second
  ASSERT_TRUE(preview.start({}));
  ui.advance(3000);
  EXPECT_EQ(speech->started(), 0u);
}

// A long take: a pass hears at most 10 s; the span closes at what its last pass heard and
// the preview goes on over the audio after it, the earlier words kept as stable.
TEST_F(PreviewRig, ALongTakeGoesOnInSpans) {
  constexpr std::size_t S = 16000;
  speech->frames = 15 * S;
  ASSERT_TRUE(preview.start({}));
  ui.advance(1000);
  ASSERT_TRUE(started(1));
  EXPECT_EQ(speech->gate->heard[0], 10 * S);  // the newest 10 s: nothing came back before
  speech->answer("alpha beta");
  ASSERT_TRUE(came_back(1));
  speech->frames = 16 * S;
  ui.advance(1000);
  ASSERT_TRUE(started(2));
  EXPECT_EQ(speech->gate->heard[1], 1 * S);  // after the 10 s the first pass heard
  speech->answer("gamma");
  ASSERT_TRUE(came_back(2));
  EXPECT_EQ(shown.back(), (PreviewText{"alpha beta", "gamma"}));
}

// Stopping aborts the pass in flight; what it gives afterwards is never shown, and a new
// take starts with nothing.
TEST_F(PreviewRig, StopAbortsThePassInFlightAndDropsItsResult) {
  ASSERT_TRUE(preview.start({}));
  ui.advance(1000);
  ASSERT_TRUE(started(1));
  preview.stop();
  ASSERT_TRUE(speech->wait([](const FakePreview::Gate& g) { return g.aborted == 1; }));
  ui.advance(3000);
  // The aborted pass's worker posts before it ends: once no worker runs, its post is queued.
  ASSERT_TRUE(quillory::testing::wait_until([] { return workers::running() == 0; }));
  ui.run_posted();
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(speech->started(), 1u);
  EXPECT_TRUE(preview.shown().empty());
}

}  // namespace
}  // namespace quillory::dictation
