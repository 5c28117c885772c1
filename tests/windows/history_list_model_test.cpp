#include "core/windows/history_list_model.h"

#include <gtest/gtest.h>

namespace quillory::windows {
namespace {

using Read = HistoryListModel::Read;
using Shown = HistoryListModel::Shown;

history::RowFields row(std::int64_t id, const std::string& status = "inserted") {
  history::RowFields r;
  r.id = id;
  r.ts = 1700000000;
  r.status = status;
  r.words = 3;
  return r;
}

// Records with ids from `to` down to `from`, newest first.
Read records(std::int64_t from, std::int64_t to) {
  Read read;
  for (std::int64_t id = to; id >= from; --id) read.records.push_back(row(id));
  return read;
}

// The first page is read, shown, and the rest follows; cards come a page at a time.
TEST(HistoryListModel, PagesOfTheLatestRead) {
  HistoryListModel model(30);
  const auto plan = model.begin_read();
  EXPECT_EQ(plan.first, 12);
  EXPECT_EQ(plan.all, 30);
  const Read first = records(19, 30);
  ASSERT_TRUE(model.more_after(plan, first));
  EXPECT_EQ(model.first_arrived(plan.generation, first, false), Shown::Replaced);
  EXPECT_TRUE(model.reading());
  EXPECT_EQ(model.next_page_end(), 12u);
  for (int i = 0; i < 12; ++i) model.card_built();
  EXPECT_FALSE(model.more_to_show());

  // The rest, still starting with the cards built: they stay, and the next page follows them.
  EXPECT_EQ(model.rest_arrived(plan.generation, records(1, 30)), Shown::Extended);
  EXPECT_FALSE(model.reading());
  EXPECT_EQ(model.shown(), 12u);
  EXPECT_EQ(model.next_page_end(), 24u);
  EXPECT_EQ(model.message(), std::nullopt);

  // A history shorter than a page is read once.
  HistoryListModel small(30);
  const auto one = small.begin_read();
  EXPECT_FALSE(small.more_after(one, records(1, 5)));
  HistoryListModel limited(5);
  const auto five = limited.begin_read();
  EXPECT_EQ(five.first, 5);
  EXPECT_FALSE(limited.more_after(five, records(1, 5)));
}

TEST(HistoryListModel, OnlyTheLatestReadIsShown) {
  HistoryListModel model(30);
  const auto early = model.begin_read();
  const auto late = model.begin_read();
  EXPECT_EQ(model.first_arrived(late.generation, records(20, 31), false), Shown::Replaced);
  // The earlier read's parts arrive afterwards: ignored, though they count as done.
  EXPECT_EQ(model.first_arrived(early.generation, records(19, 30), false), Shown::Ignored);
  EXPECT_EQ(model.rest_arrived(early.generation, records(1, 30)), Shown::Ignored);
  EXPECT_TRUE(model.reading());
  EXPECT_EQ(model.records().front().id, 31);
  // A dictation arrived between the two parts: the list starts over.
  for (int i = 0; i < 12; ++i) model.card_built();
  EXPECT_EQ(model.rest_arrived(late.generation, records(1, 32)), Shown::Replaced);
  EXPECT_EQ(model.shown(), 0u);
  EXPECT_FALSE(model.reading());
}

TEST(HistoryListModel, TheListsOneLine) {
  HistoryListModel model(25);
  auto plan = model.begin_read();
  model.first_arrived(plan.generation, {}, true);
  EXPECT_EQ(model.message(), (HistoryListModel::Message{"No dictations yet.", false}));
  plan = model.begin_read();
  model.first_arrived(plan.generation, {{}, "Could not read the history — database is locked"}, true);
  EXPECT_EQ(model.message(),
            (HistoryListModel::Message{"Could not read the history — database is locked", true}));
  // An unreadable second part replaces the first page.
  plan = model.begin_read();
  model.first_arrived(plan.generation, records(14, 25), false);
  EXPECT_EQ(model.rest_arrived(plan.generation, {{}, "Could not read the history — disk I/O error"}),
            Shown::Replaced);
  EXPECT_TRUE(model.records().empty());
  EXPECT_EQ(model.message()->text, "Could not read the history — disk I/O error");
}

// One dictation at a time: Retry waits for the controller, Clear All for a retry (which would
// store into a cleared record) and for itself; a retry's stage and its failure show on its row.
TEST(HistoryListModel, RetryAndClearAll) {
  HistoryListModel model(25);
  const auto plan = model.begin_read();
  model.first_arrived(plan.generation, {{row(2, "failed"), row(1, "recorded")}, std::nullopt}, true);
  const std::string when = history::local_when(1700000000);

  EXPECT_FALSE(model.set_busy(true));
  EXPECT_FALSE(model.retry_enabled());
  EXPECT_FALSE(model.begin_retry(1));
  EXPECT_TRUE(model.set_busy(false)) << "freed: the list is read again";
  EXPECT_TRUE(model.retry_enabled());

  ASSERT_TRUE(model.begin_retry(1));
  EXPECT_FALSE(model.clear_enabled());
  EXPECT_FALSE(model.begin_clear());
  model.retry_stage(1, "Transcribing…");
  EXPECT_EQ(model.header(model.records()[1]), when + "  ·  —  ·  3 words  ·  Transcribing…");
  EXPECT_EQ(model.header(model.records()[0]), when + "  ·  —  ·  3 words  ·  failed");
  model.retry_done(1, "Transcription failed: Model not loaded yet", false);
  EXPECT_EQ(model.header(model.records()[1]), when + "  ·  —  ·  3 words  ·  recorded");
  EXPECT_EQ(model.retry_error(1), "Transcription failed: Model not loaded yet");
  EXPECT_EQ(model.retry_error(2), std::nullopt);
  EXPECT_TRUE(model.clear_enabled());

  // A refused retry leaves Clear All as it was.
  ASSERT_TRUE(model.begin_retry(2));
  model.retry_refused();
  EXPECT_TRUE(model.clear_enabled());
  EXPECT_EQ(model.retry_error(1), "Transcription failed: Model not loaded yet");

  ASSERT_TRUE(model.begin_clear());
  EXPECT_FALSE(model.clear_enabled());
  EXPECT_FALSE(model.begin_clear());
  EXPECT_EQ(model.retry_error(1), std::nullopt) << "a Clear All forgets the rows' failures";
  model.clear_done("Could not clear the history — database is locked");
  EXPECT_TRUE(model.clear_enabled());
  EXPECT_EQ(model.problem(), "Could not clear the history — database is locked");
  ASSERT_TRUE(model.begin_clear());
  EXPECT_EQ(model.problem(), "");
}

}  // namespace
}  // namespace quillory::windows
