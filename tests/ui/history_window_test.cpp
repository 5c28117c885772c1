// The History window over a real history database (in this process's private HOME) and, for
// the copy buttons, the real clipboard of the harness's X display.

#include "ui/history_window.h"

#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

#include "core/desktop/insert.h"
#include "core/frame/paths.h"
#include "history/history_fixtures.h"
#include "platform/platform.h"
#include "support/test_support.h"
#include "ui/appearance.h"
#include "ui_support.h"

namespace fs = std::filesystem;

namespace quillory::ui {
namespace {

using namespace theme;

// Tests compare the whole list, so the order of the buttons on a card counts as well as their
// presence.
QStringList button_texts(QWidget* card) {
  QStringList out;
  for (auto* b : card->findChildren<QPushButton*>()) out << b->text();
  return out;
}

// Finds the first button whose text matches exactly, on a card or in the Clear All question. A
// missing one is recorded as a test failure that names the text before null goes back.
QPushButton* button(QWidget* card, const QString& text) {
  for (auto* b : card->findChildren<QPushButton*>())
    if (b->text() == text) return b;
  ADD_FAILURE() << "no button " << text.toStdString();
  return nullptr;
}

std::string header(QWidget* card) { return card->findChild<QLabel*>("header")->text().toStdString(); }
std::string preview(QWidget* card) { return card->findChild<QLabel*>("preview")->text().toStdString(); }
// Takes what follows the last separator: a header ending in "2 words  ·  inserted" gives
// "inserted". The separator's length is measured from the string itself because the dot takes more
// than one byte in UTF-8.
std::string status_part(QWidget* card) {
  const std::string h = header(card);
  return h.substr(h.rfind("  ·  ") + std::string("  ·  ").size());
}

// The window once its read (or its Clear All) has come back from the worker.
HistoryWindow& settled(HistoryWindow& window) {
  // Each round pumps events for up to 5 ms and then sleeps 2 ms, so a stuck read is given at least
  // four seconds before the check below fails. The pumping matters as much as the waiting: the
  // worker's result is taken in on this thread.
  for (int i = 0; i < 2000 && window.loading(); ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(window.loading()) << "the history was never read";
  return window;
}
// Waits for the read before handing out the cards. Tests call it again after the list has been
// read anew instead of holding on to earlier card pointers.
std::vector<QWidget*> rows_of(HistoryWindow& window) { return settled(window).rows(); }
QString message_of(HistoryWindow& window) { return settled(window).message(); }

class HistoryWindowTest : public testing::UiTest {
 protected:
  void SetUp() override {
    // The tests of one process share a history, so each starts by emptying it; the directories
    // have to be there before that.
    paths::ensure_dirs();
    history::purge_all();
    parent.show();
  }

  // A finished dictation, one whose transcription never finished, one with raw text only
  // whose audio has gone: listed newest first.
  struct Filled {
    std::int64_t inserted, recorded, raw_only;
  };
  // The saving order fixes the row order the tests rely on: rows[0] is raw_only, rows[1] is
  // recorded and rows[2] is inserted.
  Filled fill() {
    Filled f;
    f.inserted = history::save_recording(history::testing::recording(), "Notes", 2.0);
    history::save_raw(f.inserted, "hello world raw");
    history::save_cleaned(f.inserted, "Hello world.", "Note", "Polish", "inserted");
    f.recorded = history::save_recording(history::testing::recording(), std::nullopt, 1.5);
    f.raw_only = history::save_recording(history::testing::recording(), std::nullopt, 1.0);
    // The line break is deliberate: the preview shows it as a space, while Copy Raw must keep it.
    history::save_raw(f.raw_only, "just raw\ntext");
    // Only the file goes; the record stays, so the window has to notice for itself that there is
    // nothing left to play or retry.
    fs::remove(audio_of(f.raw_only));
    return f;
  }
  // Looks the path up among the 100 newest records and gives an empty path when the id is not
  // there.
  static fs::path audio_of(std::int64_t id) {
    for (const auto& r : history::recent(100))
      if (r["id"] == id) return r["audio_path"].get<std::string>();
    return {};
  }

  // The clipboard and insertion ports run on workers.
  HistoryPorts ports() {
    // A returned text is the reason a copy failed, and nullopt means it worked. The ports left
    // empty keep Insert, Retry and the file transcription button out of the window. The audio port
    // takes no lock, since it runs within the click itself.
    return {[this](const std::string& text) -> std::optional<std::string> {
              std::lock_guard lock(mutex);
              copied.push_back(text);
              return copy_failure;
            },
            {},
            [this](const fs::path& wav) { played.push_back(wav); },
            {}};
  }
  // Returns a copy made under the lock, because a worker may append while a test polls the size.
  std::vector<std::string> copies() {
    std::lock_guard lock(mutex);
    return copied;
  }

  // Test windows are locals with this as their parent, so they are destroyed, and leave its list
  // of children, before it goes.
  QWidget parent;
  std::mutex mutex;
  std::vector<std::string> copied;
  // Read at the moment of each copy, so a test can set it after calling ports(), as long as that
  // is before the click.
  std::optional<std::string> copy_failure;
  std::vector<fs::path> played;
};

TEST_F(HistoryWindowTest, AnEmptyHistoryAndTheWindowItself) {
  HistoryWindow window(&parent, 25, ports());
  window.show();
  EXPECT_EQ(window.windowTitle(), "Recent Dictations");
  EXPECT_EQ(window.size(), QSize(640, 520));
  EXPECT_FALSE(window.isModal());
  EXPECT_EQ(window.parentWidget(), &parent);
  EXPECT_EQ(window.controls().intro_label->text(), "Every dictation is saved here before it's inserted.");
  EXPECT_EQ(window.controls().clear_btn->text(), "Clear All");
  EXPECT_EQ(window.controls().clear_btn->size(), QSize(92, 30));
  EXPECT_EQ(message_of(window), "No dictations yet.");
  EXPECT_TRUE(rows_of(window).empty());
}

TEST_F(HistoryWindowTest, EachRowShowsItsRecordAndTheButtonsThatApply) {
  const Filled f = fill();
  HistoryWindow window(&parent, 25, ports());
  window.show();
  const auto rows = rows_of(window);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(message_of(window), "");

  // Only the end of the header is compared, since its beginning varies from run to run. The dash
  // stands where a record has no app name, and "just raw\ntext" counts as 3 words.
  EXPECT_TRUE(header(rows[0]).ends_with("  ·  —  ·  3 words  ·  transcribed")) << header(rows[0]);
  EXPECT_EQ(preview(rows[0]), "just raw text");
  EXPECT_EQ(button_texts(rows[0]), QStringList({"Copy Raw"})) << "its audio has gone";

  EXPECT_TRUE(header(rows[1]).ends_with("  ·  —  ·  0 words  ·  recorded")) << header(rows[1]);
  EXPECT_EQ(preview(rows[1]), "(not transcribed — the recording is kept)");
  EXPECT_EQ(button_texts(rows[1]), QStringList({"▶ Audio"})) << "no retry port, no retry";

  // The count follows the cleaned text: "Hello world." has 2 words, while the raw transcript
  // "hello world raw" has 3.
  EXPECT_TRUE(header(rows[2]).ends_with("  ·  Notes  ·  2 words  ·  inserted")) << header(rows[2]);
  EXPECT_EQ(preview(rows[2]), "Hello world.");
  EXPECT_EQ(button_texts(rows[2]), QStringList({"Copy Cleaned", "Copy Raw", "▶ Audio"}));
  EXPECT_EQ(button(rows[2], "Copy Cleaned")->size(), QSize(104, 26));

  button(rows[2], "Copy Cleaned")->click();
  button(rows[2], "Copy Raw")->click();
  button(rows[0], "Copy Raw")->click();
  ASSERT_TRUE(testing::pump_until([&] { return copies().size() == 3; }, 10));
  // Each copy runs on a worker of its own: in any order.
  std::vector<std::string> got = copies();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"Hello world.", "hello world raw", "just raw\ntext"}));
  button(rows[2], "▶ Audio")->click();
  // No waiting here, unlike for the copies: the audio port has already run when click() returns.
  EXPECT_EQ(played, (std::vector<fs::path>{audio_of(f.inserted)}));

  // Without an audio port the ▶ Audio button is left out although the recording exists; the copy
  // buttons do not depend on a port being set.
  HistoryWindow no_player(&parent, 25, {});
  EXPECT_EQ(button_texts(rows_of(no_player)[2]), QStringList({"Copy Cleaned", "Copy Raw"}));
}

TEST_F(HistoryWindowTest, CopyButtonsPutTheTextOnTheRealClipboard) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test harness's X display";
  platform::install_services();
  fill();
  HistoryWindow window(&parent, 25,
                       {[](const std::string& text) -> std::optional<std::string> {
                          // The two conventions are opposite: a Status is true on success, while
                          // the port returns nothing on success and the error text on failure.
                          const Status copied = insert::set_clipboard(text);
                          return copied ? std::nullopt : std::optional<std::string>(copied.error());
                        },
                        {},
                        {},
                        {}});
  const auto rows = rows_of(window);
  ASSERT_EQ(rows.size(), 3u);
  // A separate process reads the clipboard, which shows that the text can be had from outside this
  // program.
  const auto clipboard = [] { return testing::run_process({"xclip", "-selection", "clipboard", "-o"}).out; };
  const auto feedback = [&] { return window.controls().feedback_label->text(); };
  button(rows[2], "Copy Cleaned")->click();
  ASSERT_TRUE(testing::pump_until([&] { return feedback() == "Copied."; }, 10));
  EXPECT_EQ(clipboard(), "Hello world.");
  // Without this the next wait would be satisfied at once by the "Copied." of the first click, and
  // the clipboard could be read too early.
  window.controls().feedback_label->clear();
  button(rows[0], "Copy Raw")->click();
  ASSERT_TRUE(testing::pump_until([&] { return feedback() == "Copied."; }, 10));
  EXPECT_EQ(clipboard(), "just raw\ntext");
}

// A copy that fails says why, in the words the main window uses; Insert steps aside and
// reports what the insertion did.
TEST_F(HistoryWindowTest, CopyAndInsertSayWhatHappened) {
  fill();
  HistoryPorts with_insert = ports();
  std::vector<std::string> inserted;
  // The port answers with an outcome and a detail. The outcome "clipboard" becomes "On the
  // clipboard" in the feedback line, followed by the detail.
  with_insert.insert = [&](const std::string& text) {
    std::lock_guard lock(mutex);
    inserted.push_back(text);
    return std::pair<std::string, std::string>("clipboard", "no paste keystroke could be sent");
  };
  // Set after ports() was called, which works because the copy port reads this member through the
  // fixture each time it runs.
  copy_failure = "xclip is not installed";
  HistoryWindow window(&parent, 25, std::move(with_insert));
  window.show();
  const auto rows = rows_of(window);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(button_texts(rows[2]), QStringList({"Copy Cleaned", "Insert", "Copy Raw", "▶ Audio"}));
  const auto feedback = [&] { return window.controls().feedback_label->text(); };
  button(rows[2], "Copy Cleaned")->click();
  ASSERT_TRUE(testing::pump_until([&] { return !feedback().isEmpty(); }, 10));
  EXPECT_EQ(feedback(), "Copy failed: xclip is not installed");
  button(rows[2], "Insert")->click();
  // The label still holds the copy error, so waiting for any text would end too soon; the wait
  // looks for the new message's beginning.
  ASSERT_TRUE(testing::pump_until([&] { return feedback().startsWith("On the clipboard"); }, 10));
  EXPECT_EQ(feedback(), "On the clipboard — no paste keystroke could be sent");
  EXPECT_TRUE(window.isMinimized());
  // Locked only now that the insertion has reported back: the worker needs the same mutex, and
  // holding it during the wait above would block it.
  std::lock_guard lock(mutex);
  EXPECT_EQ(inserted, std::vector<std::string>{"Hello world."});
}

TEST_F(HistoryWindowTest, TranscribeARecordingRefusesOtherTypesByName) {
  HistoryPorts with_files = ports();
  std::vector<fs::path> files;
  // Setting this port is what makes the transcribe button appear; the window opened without it at
  // the end has none.
  with_files.retry.transcribe_file = [&](const fs::path& file) { files.push_back(file); };
  HistoryWindow window(&parent, 25, std::move(with_files));
  ASSERT_TRUE(window.controls().transcribe_btn);
  EXPECT_EQ(window.controls().transcribe_btn->text(), "Transcribe a recording…");
  // Calls the step that follows the choice of a file, so no file dialog opens. The refusal goes by
  // the extension, and the port is not called: only the FLAC file reaches it.
  window._transcribe_recording("/music/talk.m4a");
  EXPECT_EQ(window.controls().feedback_label->text(),
            "Cannot transcribe talk.m4a — M4A files are not read here (WAV, FLAC, OGG or MP3)");
  window._transcribe_recording("/music/talk.flac");
  EXPECT_EQ(files, std::vector<fs::path>{"/music/talk.flac"});
  HistoryWindow without(&parent, 25, ports());
  EXPECT_FALSE(without.controls().transcribe_btn);
}

TEST_F(HistoryWindowTest, ClearAllAsksOnceThenEmptiesTheListAndDeletesTheAudio) {
  fill();
  // Three records but two recordings, because fill() removed the audio of one. The question below
  // counts records, hence its "3 dictations".
  ASSERT_EQ(history::testing::wavs_in_history().size(), 2u);
  HistoryWindow window(&parent, 25, ports());
  window.show();
  ASSERT_EQ(rows_of(window).size(), 3u);
  // The keyboard starts in the list: a Space or Enter pressed on opening deletes nothing.
  EXPECT_EQ(window.focusWidget(), window.controls().list_scroll);

  // Space on Clear All asks; Space again answers the question's default, Cancel.
  window.controls().clear_btn->setFocus();
  QTest::keyClick(window.controls().clear_btn, Qt::Key_Space);
  ASSERT_TRUE(testing::pump_until([&] { return window.question() && window.question()->isVisible(); }, 10));
  EXPECT_EQ(window.question()->findChild<QLabel*>("qt_msgbox_label")->text(),
            "Delete all 3 dictations and their recordings?");
  EXPECT_TRUE(window.question()->isModal());
  window.controls().clear_btn->click();  // a second click while asking asks nothing more
  // The key goes to whichever button holds the focus in the question, so this checks the default
  // answer and not a button picked by its name.
  QTest::keyClick(window.question()->focusWidget(), Qt::Key_Space);
  ASSERT_TRUE(testing::pump_until([&] { return !window.question(); }, 10));
  // The list and the database are checked separately, since a list left unchanged would not prove
  // that the records are still stored.
  EXPECT_EQ(rows_of(window).size(), 3u);
  EXPECT_EQ(history::recent(100).size(), 3u);

  // Clicked and confirmed.
  window.controls().clear_btn->click();
  ASSERT_TRUE(testing::pump_until([&] { return window.question() && window.question()->isVisible(); }, 10));
  button(window.question(), "Delete")->click();
  // loading() is tested first because rows_of() waits for the read itself and records a failure if
  // it never ends.
  EXPECT_TRUE(testing::pump_until([&] { return !window.loading() && rows_of(window).empty(); }, 10));
  EXPECT_EQ(message_of(window), "No dictations yet.");
  EXPECT_TRUE(history::testing::wavs_in_history().empty());
  EXPECT_TRUE(history::recent(100).empty());
}

TEST_F(HistoryWindowTest, OnlyTheNewestUpToTheLimit) {
  // Saves take 1 to take 5 in turn, so with a limit of 3 the window holds takes 5, 4 and 3, in
  // that order.
  for (int i = 1; i <= 5; ++i)
    history::save_raw(history::save_recording(history::testing::recording(), std::nullopt, 1.0),
                      "take " + std::to_string(i));
  HistoryWindow window(&parent, 3, ports());
  const auto rows = rows_of(window);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(preview(rows[0]), "take 5");
  EXPECT_EQ(preview(rows[2]), "take 3");
}

TEST_F(HistoryWindowTest, AnUnreadableHistorySaysSoAndKeepsTheFile) {
  // SQLite's side files go with the database, so that nothing left in them from earlier writes is
  // applied to the junk file.
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(paths::HISTORY_DB().string() + suffix);
  const std::string junk(4096, 'x');
  testing::write_file(paths::HISTORY_DB(), junk);
  HistoryWindow window(&parent, 25, ports());
  EXPECT_TRUE(rows_of(window).empty());
  EXPECT_EQ(message_of(window), "Could not read the history — file is not a database");
  window.controls().clear_btn->click();
  ASSERT_TRUE(testing::pump_until([&] { return window.question() != nullptr; }, 10));
  // No number in the question this time: the history could not be read, so there is no count to
  // give.
  EXPECT_EQ(window.question()->findChild<QLabel*>("qt_msgbox_label")->text(),
            "Delete all dictations and their recordings?");
  button(window.question(), "Delete")->click();
  // Waits for the attempt to clear to come back. The read error stays as the list's message, while
  // the failed clearing is reported in a label of its own.
  EXPECT_EQ(message_of(window), "Could not read the history — file is not a database");
  const auto lines = window.findChildren<QLabel*>();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](QLabel* l) {
    return l->text() == "Could not clear the history — file is not a database";
  }));
  // Byte for byte the same: a failed Clear All must not delete or overwrite a file it could not
  // open as a database.
  EXPECT_EQ(testing::read_file(paths::HISTORY_DB()), junk);
  // The next test's SetUp purges the history and needs a path free of this junk.
  fs::remove(paths::HISTORY_DB());
}

// The dictation controller as the window sees it, driven by hand.
struct FakeRetry {
  // May be set directly before a window exists; once one is listening, set_busy() is the way to
  // change it, as the window learns of a change only through the callback.
  bool busy = false;
  std::vector<std::int64_t> started;
  std::vector<fs::path> wavs;
  // The callbacks of the last accepted retry. The test plays the controller with them: stage()
  // changes the status on the row, done() ends the retry with an error text, or with nullopt for
  // success.
  dictation::RetryProgress progress;
  std::function<void(bool)> changed;
  RetryPort port() {
    // Refuses while busy and then records nothing. Otherwise the first stage is reported before
    // the busy change, and both happen inside the click, so the test can check the row straight
    // afterwards. The lambdas point back to this object, which therefore has to outlive the
    // window.
    return {[this](std::int64_t id, const fs::path& wav, double, dictation::RetryProgress p) {
              if (busy) return false;
              started.push_back(id);
              wavs.push_back(wav);
              progress = std::move(p);
              progress.stage("Transcribing…");
              set_busy(true);
              return true;
            },
            [this] { return busy; },
            [this](QObject*, std::function<void(bool)> c) { changed = std::move(c); },
            {}};
  }
  // No one may have subscribed yet, so the callback is checked before it is called.
  void set_busy(bool b) {
    busy = b;
    if (changed) changed(b);
  }
};

TEST_F(HistoryWindowTest, RetryShowsItsProgressOnTheRowAndWaitsForAFreeController) {
  const Filled f = fill();
  // The row now counts as failed, yet with its audio gone it gets no Retry button and keeps only
  // Copy Raw.
  history::save_cleaned(f.raw_only, "", "", "", "failed");  // a failed outcome is retried too
  FakeRetry controller;
  controller.busy = true;  // a dictation runs as the window opens
  HistoryPorts p = ports();
  p.retry = controller.port();
  HistoryWindow window(&parent, 25, p);
  auto rows = rows_of(window);
  // A busy controller disables Retry but does not hide it.
  EXPECT_EQ(button_texts(rows[1]), QStringList({"▶ Audio", "↻ Retry"}));
  EXPECT_FALSE(button(rows[1], "↻ Retry")->isEnabled());
  EXPECT_EQ(button_texts(rows[0]), QStringList({"Copy Raw"})) << "failed, but no audio to retry";

  controller.set_busy(false);  // that dictation has finished: the list is read again
  rows = rows_of(window);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(button(rows[1], "↻ Retry")->isEnabled());

  EXPECT_TRUE(window.controls().clear_btn->isEnabled());
  button(rows[1], "↻ Retry")->click();
  EXPECT_FALSE(window.controls().clear_btn->isEnabled())
      << "Clear All would clear the record the retry stores into";
  EXPECT_EQ(controller.started, (std::vector<std::int64_t>{f.recorded}));
  EXPECT_EQ(controller.wavs, (std::vector<fs::path>{audio_of(f.recorded)}));
  // Read from the same card as before the click: progress is written onto the existing row,
  // without a new read of the list.
  EXPECT_EQ(status_part(rows[1]), "Transcribing…");
  EXPECT_FALSE(button(rows[1], "↻ Retry")->isEnabled());
  controller.progress.stage("Cleaning draft…");
  EXPECT_EQ(status_part(rows[1]), "Cleaning draft…");

  // Transcription fails: the record stays as it was and its row says why.
  controller.progress.done("Transcription failed: Model not loaded yet");
  // Becoming free makes the window read the list again, so the error reported just before has to
  // survive that read to be seen on the new row.
  controller.set_busy(false);
  rows = rows_of(window);
  EXPECT_TRUE(window.controls().clear_btn->isEnabled());
  EXPECT_EQ(status_part(rows[1]), "recorded");
  EXPECT_EQ(rows[1]->findChild<QLabel*>("retry_error")->text(), "Transcription failed: Model not loaded yet");
  EXPECT_TRUE(button(rows[1], "↻ Retry")->isEnabled());

  // The next try succeeds: the controller stores the texts on the record, the row follows.
  button(rows[1], "↻ Retry")->click();
  // Stored before done() and before the controller becomes free, since the read that follows has
  // to find the finished texts.
  history::save_raw(f.recorded, "again");
  history::save_cleaned(f.recorded, "Again.", "Note", "Polish", "shown");
  controller.progress.done(std::nullopt);
  controller.set_busy(false);
  rows = rows_of(window);
  EXPECT_EQ(status_part(rows[1]), "shown");
  EXPECT_EQ(preview(rows[1]), "Again.");
  EXPECT_EQ(rows[1]->findChild<QLabel*>("retry_error"), nullptr);
  // With a transcript on the record there is nothing left to retry, so the copy buttons take the
  // place of Retry.
  EXPECT_EQ(button_texts(rows[1]), QStringList({"Copy Cleaned", "Copy Raw", "▶ Audio"}));
}

// A large history opens at once: the rows are read on a worker and cards are built only as
// the list scrolls towards them (the time for 100,000 records is in bench_history_window).
TEST_F(HistoryWindowTest, ALargeHistoryBuildsCardsAsTheyScrollIntoView) {
  history::testing::RawDb raw;
  // Written straight into the table in one statement, without 200 recordings on disk. The
  // timestamps run from 1001 to 1200, which makes "take 200" the newest and so the first row.
  raw.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
      "INSERT INTO dictations (ts, audio_path, raw_transcript, status) "
      "SELECT 1000 + i, '', 'take ' || i, 'transcribed' FROM n");
  HistoryWindow window(&parent, 5000, ports());
  window.show();
  auto rows = rows_of(window);
  EXPECT_EQ(window.record_count(), 200u);
  ASSERT_EQ(rows.size(), HistoryWindow::PAGE) << "one page of cards, not one per record";
  EXPECT_EQ(preview(rows[0]), "take 200");
  QScrollBar* bar = window.controls().list_scroll->verticalScrollBar();
  // Each jump to the end calls for more cards, and these make the list longer, so the maximum is
  // read afresh every round. The cap of 100 rounds ends the loop if cards stop coming.
  for (int i = 0; i < 100 && rows_of(window).size() < 200u; ++i) {
    bar->setValue(bar->maximum());
    QCoreApplication::processEvents();
  }
  rows = rows_of(window);
  ASSERT_EQ(rows.size(), 200u) << "scrolling to the end shows every record";
  EXPECT_EQ(preview(rows.back()), "take 1");
}

TEST_F(HistoryWindowTest, FollowsTheAppearanceWhileOpen) {
  fill();
  // The appearance is one instance shared by the whole process: the test sets its starting mode
  // itself and puts light back at the end.
  Appearance::instance().set_mode("light");
  HistoryWindow window(&parent, 25, ports());
  window.show();
  QWidget* card = rows_of(window)[0];
  QCoreApplication::processEvents();
  EXPECT_EQ(testing::pixel(testing::render(card), 8, card->height() / 2), SURFACE.light);
  Appearance::instance().set_mode("dark");
  QCoreApplication::processEvents();
  // Rendered from the same card as in light mode, so an open window has to recolour the cards it
  // already has.
  EXPECT_EQ(testing::pixel(testing::render(card), 8, card->height() / 2), SURFACE.dark);
  EXPECT_EQ(testing::pixel(testing::render(&window), 2, 2), BG.dark);
  Appearance::instance().set_mode("light");
}

}  // namespace
}  // namespace quillory::ui
