// The macOS desktop services and the insert/notify modules on top of them, with fake
// osascript, pbcopy, pbpaste, open and afplay first on PATH.

#include <gmock/gmock.h>

#include "core/desktop/insert.h"
#include "core/desktop/notify.h"
#include "core/frame/workers.h"
#include "fake_tools.h"
#include "platform/macos/desktop_services.h"
#include "platform/platform.h"
#include "support/test_support.h"

namespace quillory::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Accents, a character outside the 16-bit range, quotes and a backslash are mixed on purpose: a
// lost byte, a changed encoding or a stray escape on the way through the clipboard makes the
// comparisons below fail.
const std::string DICTATED = "Café ⟦KEEP1⟧ — 😀 \"quoted\" \\ end";
constexpr auto SHORT_DELAY = 100ms;

// Gives all three waits the same 1500ms, which is where the "timed out after 1.5 s" texts in the
// tables come from. Fakes told to sleep for 10 run well past it, so change the texts together with
// this value.
desktop::Timeouts short_timeouts() {
  desktop::Timeouts t;
  t.frontmost = t.clipboard = t.paste = 1500ms;
  return t;
}

class MacFlavour : public FakeTools {
 protected:
  void SetUp() override {
    // Only the fakes: Debian's xdg-utils puts an `open` of its own in /usr/bin.
    install({"osascript", "pbcopy", "pbpaste", "open", "afplay"}, /*only_fakes=*/true);
    desktop::install_desktop_services(platform::make_desktop_services(Platform::MacOS, short_timeouts()));
  }
  // Waits for the restore, a counted worker, to have run.
  void let_restore_run() {
    // An ASSERT in a helper leaves only the helper, so after a failed wait the calling test still
    // goes on to its own checks.
    ASSERT_TRUE(testing::wait_until([] { return workers::running() == 0; }));
  }
};

// --- insert_at_cursor -----------------------------------------------------------------

struct InsertCase {
  // Used as the test's name suffix, so it may hold only letters, digits and underscores and must
  // differ from row to row.
  const char* name;
  std::string previous;                                                      // clipboard before the call
  // One tool may appear in several entries, which add up: the refused keystroke gives osascript
  // both an exit status and a stderr text.
  std::vector<std::tuple<std::string, std::string, std::string>> behaviour;  // tool, what, content
  std::vector<std::string> missing;                                          // tools not on PATH
  bool restore;
  std::string outcome;
  // For an outcome other than INSERTED this must contain "failed: ", because the expected reason
  // is cut from the text after it. "[Insert] pbcopy failed: pbcopy timed out after 1.5 s" gives
  // "pbcopy timed out after 1.5 s". An INSERTED row may have a log line too, but its reason must
  // be empty.
  std::string log;                 // expected line, "" for none
  // Its length is also the number of calls the test waits for before it compares anything.
  std::vector<std::string> tools;  // called, in order
  std::string final_clipboard;
  std::string copied_meanwhile = "";  // the writer's copy during the paste keystroke
};

// clang-format off
const InsertCase INSERT_CASES[] = {
    {"PastedAndEarlierTextRestored", "earlier", {}, {}, true, insert::INSERTED, "",
     {"pbpaste", "pbcopy", "osascript", "pbpaste", "pbcopy"}, "earlier"},
    {"EmptyPreviousClipboardKeepsTheDictation", "", {}, {}, true, insert::INSERTED, "",
     {"pbpaste", "pbcopy", "osascript"}, DICTATED},
    {"ClipboardReadTimeOutCountsAsEmpty", "earlier", {{"pbpaste", "sleep", "10"}}, {},
     true, insert::INSERTED, "", {"pbpaste", "pbcopy", "osascript"}, DICTATED},
    {"KeystrokeRefusedLeavesTheDictationOnTheClipboard", "earlier",
     {{"osascript", "exit", "1"},
      {"osascript", "stderr", "  execution error: System Events got an error: not allowed. (1002)\n"}},
     {}, true, insert::CLIPBOARD,
     "[Insert] keystroke failed: execution error: System Events got an error: not allowed. (1002)",
     {"pbpaste", "pbcopy", "osascript"}, DICTATED},
    {"KeystrokeTimeOut", "earlier", {{"osascript", "sleep", "10"}}, {}, true, insert::CLIPBOARD,
     "[Insert] osascript failed: osascript timed out after 1.5 s",
     {"pbpaste", "pbcopy", "osascript"}, DICTATED},
    {"OsascriptMissing", "earlier", {}, {"osascript"}, true, insert::CLIPBOARD,
     "[Insert] osascript failed: osascript: No such file or directory", {"pbpaste", "pbcopy"}, DICTATED},
    {"ClipboardWriteFailsBeforeAnyKeystroke", "earlier",
     {{"pbcopy", "exit", "1"}, {"pbcopy", "stderr", "no pasteboard\n"}}, {}, true, insert::FAILED,
     "[Insert] pbcopy failed: pbcopy exited with status 1: no pasteboard", {"pbpaste", "pbcopy"}, "earlier"},
    {"ClipboardWriteTimeOut", "earlier", {{"pbcopy", "sleep", "10"}}, {}, true, insert::FAILED,
     "[Insert] pbcopy failed: pbcopy timed out after 1.5 s", {"pbpaste", "pbcopy"}, "earlier"},
    {"NoRestoreRequestedNeitherReadsNorRestores", "earlier", {}, {}, false, insert::INSERTED, "",
     {"pbcopy", "osascript"}, DICTATED},
    {"NewerCopyDuringTheDelayIsKept", "earlier", {}, {}, true, insert::INSERTED,
     "[Insert] clipboard changed since the paste — earlier text not restored",
     {"pbpaste", "pbcopy", "osascript", "pbpaste"}, "copied by the writer", "copied by the writer"},
};
// clang-format on

void PrintTo(const InsertCase& c, std::ostream* os) { *os << c.name; }

class InsertAtCursor : public MacFlavour, public ::testing::WithParamInterface<InsertCase> {};

// Sets up the fakes from the row, inserts once, waits until the background restore is over, then
// compares the outcome, the calls, the clipboard and the log. The checks after that hold for every
// row: which script and arguments were used, and that the dictation was copied first.
TEST_P(InsertAtCursor, FollowsTheOutcomeRules) {
  const InsertCase& c = GetParam();
  if (!c.previous.empty()) set_clipboard_file(c.previous);
  for (const auto& [tool, what, content] : c.behaviour) behave(tool, what, content);
  for (const auto& tool : c.missing) remove(tool);
  // Makes the fake osascript put this text on the clipboard when the keystroke runs. It lands
  // after the dictation was copied and before the restore reads the clipboard again, so the
  // restore finds something other than the dictation and must leave it alone.
  if (!c.copied_meanwhile.empty()) behave("osascript", "clipboard", c.copied_meanwhile);

  const insert::Insertion done = insert::detail::insert_at_cursor(DICTATED, c.restore, SHORT_DELAY);
  EXPECT_EQ(done.outcome, c.outcome);
  // The caller learns why in the words of the log line.
  EXPECT_EQ(done.reason, c.outcome == insert::INSERTED ? "" : c.log.substr(c.log.find("failed: ") + 8));
  // The restore makes its calls after insert_at_cursor has returned. The result is not checked
  // here, since a missing call shows up more clearly in the comparison of the names below.
  wait_for_calls(c.tools.size());
  // A recorded call need not have finished, and the "earlier text not restored" line is written
  // only after the last pbpaste. Waiting for the worker as well makes the clipboard and the log
  // final.
  let_restore_run();

  EXPECT_EQ(call_names(), c.tools);
  EXPECT_EQ(clipboard_file(), c.final_clipboard);
  if (c.log.empty()) {
    EXPECT_EQ(log_text(), "");
  } else {
    // The leading "] " ties the match to the end of the log line's prefix and the newline to its
    // end, so extra words on either side fail.
    EXPECT_THAT(log_text(), HasSubstr("] " + c.log + "\n"));
  }

  for (const auto& call : calls()) {
    if (call.name == "osascript") {
      EXPECT_THAT(call.args, ElementsAre("-e", macos::S2));
    }
    if (call.name == "pbcopy" || call.name == "pbpaste") {
      EXPECT_THAT(call.args, IsEmpty());
      // The real tools choose their text encoding from the locale. Without a UTF-8 one, characters
      // beyond ASCII would be damaged.
      EXPECT_EQ(call.lc_all, "en_US.UTF-8");
    }
  }
  const auto all = calls();
  // A second pbcopy, where there is one, is the restore and carries the earlier text, so only the
  // first is compared with the dictation.
  const auto first_copy =
      std::find_if(all.begin(), all.end(), [](const ToolCall& t) { return t.name == "pbcopy"; });
  // Stops the test before the iterator is dereferenced when no copy was made.
  ASSERT_NE(first_copy, all.end());
  EXPECT_EQ(first_copy->input, DICTATED);
}

INSTANTIATE_TEST_SUITE_P(MacFlavour, InsertAtCursor, ::testing::ValuesIn(INSERT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Calls the public function with its default restore and delay, where the table above passes a
// short delay. This is the test that holds the default to one second.
TEST_F(MacFlavour, TheEarlierTextReturnsOneSecondAfterThePaste) {
  set_clipboard_file("earlier");
  EXPECT_EQ(insert::insert_at_cursor(DICTATED).outcome, insert::INSERTED);
  EXPECT_EQ(clipboard_file(), DICTATED);
  // Leaves 300ms before the restore is due, room for a slow machine while still catching a restore
  // that comes much too early.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(clipboard_file(), DICTATED) << "restored before the second was up";
  EXPECT_TRUE(wait_until([&] { return clipboard_file() == "earlier"; }, 5));
}

// --- frontmost_app, set_clipboard, pbpaste ----------------------------------------------

struct FrontmostCase {
  const char* name;
  // No tool name is needed, as each entry is for osascript.
  std::vector<std::pair<std::string, std::string>> behaviour;  // what, content for osascript
  bool missing;
  // The output with its surrounding white space removed: "  TextEdit \n" gives "TextEdit", while "
  // \n" leaves nothing and so gives nullopt.
  std::optional<std::string> app;
  std::string log;
};

// clang-format off
const FrontmostCase FRONTMOST_CASES[] = {
    {"Stripped", {{"stdout", "  TextEdit \n"}}, false, "TextEdit", ""},
    {"EmptyGivesNone", {{"stdout", " \n"}}, false, std::nullopt, ""},
    {"ExitStatusIgnored", {{"stdout", "Mail\n"}, {"exit", "1"}}, false, "Mail", ""},
    {"TimeOut", {{"sleep", "10"}}, false, std::nullopt,
     "[Insert] frontmost_app failed: osascript timed out after 1.5 s"},
    {"Missing", {}, true, std::nullopt,
     "[Insert] frontmost_app failed: osascript: No such file or directory"},
};
// clang-format on

void PrintTo(const FrontmostCase& c, std::ostream* os) { *os << c.name; }

class FrontmostApp : public MacFlavour, public ::testing::WithParamInterface<FrontmostCase> {};

TEST_P(FrontmostApp, NamesTheApplicationOrNone) {
  const FrontmostCase& c = GetParam();
  for (const auto& [what, content] : c.behaviour) behave("osascript", what, content);
  if (c.missing) remove("osascript");
  EXPECT_EQ(insert::frontmost_app(), c.app);
  // An empty answer is not an error and logs nothing. Only a time-out or a tool that cannot start
  // leaves a line.
  if (c.log.empty()) {
    EXPECT_EQ(log_text(), "");
  } else {
    EXPECT_THAT(log_text(), HasSubstr("] " + c.log + "\n"));
  }
  // A removed tool records no call, so there would be no first element to look at. The row that
  // times out does have one, as the fake records its call before it sleeps.
  if (!c.missing) {
    EXPECT_THAT(calls().at(0).args, ElementsAre("-e", macos::S1));
  }
}

INSTANTIATE_TEST_SUITE_P(MacFlavour, FrontmostApp, ::testing::ValuesIn(FRONTMOST_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MacFlavour, ClipboardReadAndWrite) {
  EXPECT_TRUE(insert::set_clipboard(DICTATED));
  EXPECT_EQ(insert::detail::pbpaste(), DICTATED);
  behave("pbpaste", "stdout", "");
  // Trailing newlines are part of the writer's text and must survive, unlike those around an
  // application's name, which are stripped.
  set_clipboard_file("line\n\n");
  EXPECT_EQ(insert::detail::pbpaste(), "line\n\n") << "clipboard text comes back unchanged";

  remove("pbpaste");
  remove("pbcopy");
  // A failed read looks the same as an empty clipboard. That is why the time-out row of the insert
  // table ends with the dictation still on the clipboard: there is no earlier text to put back.
  EXPECT_EQ(insert::detail::pbpaste(), "");
  EXPECT_EQ(log_text(), "") << "a failed read logs nothing";
  // The returned error is the bare reason. The log line puts "[Insert] pbcopy failed: " in front
  // of it.
  EXPECT_EQ(insert::set_clipboard("x").error(), "pbcopy: No such file or directory");
  EXPECT_THAT(log_text(), HasSubstr("] [Insert] pbcopy failed: pbcopy: No such file or directory\n"));
}

// --- notify -----------------------------------------------------------------------------

// Reads an AppleScript string literal starting at `pos` (just past its opening quote),
// the way AppleScript does: backslash escapes the next character, a bare quote ends it.
std::string read_literal(const std::string& script, size_t& pos) {
  std::string value;
  while (pos < script.size() && script[pos] != '"') {
    // Taking the backslash and the next character as a pair is what tells a literal's end from its
    // content: in C:\\path\\" the last two backslashes form one pair, so the quote after them is
    // bare and ends the literal. The escaped character is kept as it stands, so \n would read as
    // the letter n, and a line break has to be in the script as a real one.
    if (script[pos] == '\\' && pos + 1 < script.size()) ++pos;
    value.push_back(script[pos++]);
  }
  EXPECT_LT(pos, script.size()) << "unterminated literal in " << script;
  // Steps over the closing quote, so the caller can go on with the text after the literal.
  ++pos;
  return value;
}

// The (message, title) that S3 would display, or a test failure when the script has any
// other shape (text outside the literals means injected AppleScript).
std::pair<std::string, std::string> parse_s3(const std::string& script) {
  // Both pieces end with the opening quote of a literal, so adding their length to the position
  // lands on the literal's first character.
  const std::string head = "display notification \"", middle = " with title \"";
  EXPECT_EQ(script.rfind(head, 0), 0u) << script;
  size_t pos = head.size();
  std::string message = read_literal(script, pos);
  // A quote that was not escaped would end the message early and leave the rest of its text here,
  // where only the title clause may stand.
  EXPECT_EQ(script.compare(pos, middle.size(), middle), 0) << script;
  pos += middle.size();
  std::string title = read_literal(script, pos);
  EXPECT_EQ(pos, script.size()) << "text after the title: " << script;
  // The message comes first, as in the script, while notify takes the title first.
  return {message, title};
}

TEST_F(MacFlavour, NotificationTextReachesTheScriptIntact) {
  struct Case {
    const char* name;
    std::string title, message;
  };
  const Case cases[] = {
      {"plain", "Quillory", "Pasted 12 words."},
      {"quotes", "Say \"hi\"", "He said \"no\"."},
      {"trailing backslash", "Quillory", "C:\\path\\"},
      {"injection", "Quillory", "\" & (do shell script \"touch /tmp/pwned\") & \""},
      {"escaped quote injection", "x\\", "\\\" & (do shell script \"id\") & \\\""},
      {"unicode and lines", "Quillory — ok", "Café ⟦KEEP1⟧ 😀\nsecond line"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorded calls pile up over the loop, so the count from before is the index of this
    // round's call.
    const size_t before = calls().size();
    notify::notify(c.title, c.message);
    ASSERT_TRUE(wait_for_calls(before + 1));
    const ToolCall call = calls().at(before);
    EXPECT_EQ(call.name, "osascript");
    // Ends the test here if the count is wrong, since the lines below index both arguments.
    ASSERT_EQ(call.args.size(), 2u);
    EXPECT_EQ(call.args[0], "-e");
    const auto [message, title] = parse_s3(call.args[1]);
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(title, c.title);
  }
  // Pins the exact text as well. read_literal drops the backslash before any character, so it
  // would also accept needless escapes.
  EXPECT_EQ(macos::detail::s3("Quillory", "Say \"hi\" \\o/"),
            "display notification \"Say \\\"hi\\\" \\\\o/\" with title \"Quillory\"");
  EXPECT_EQ(log_text(), "");
}

TEST_F(MacFlavour, CaptureToastGoesOutWithTheAppNameAsTitle) {
  notify::capture_toast(12, 45.5);
  // 45.5 lies halfway between 45 and 46 and goes to the even one, hence "46 seconds" below.
  ASSERT_TRUE(wait_for_calls(1));
  EXPECT_EQ(calls().at(0).args.at(1),
            "display notification \"12 words captured in 46 seconds.\" with title \"Quillory\"");
}

TEST_F(MacFlavour, NotificationThatCannotStartIsLogged) {
  remove("osascript");
  notify::notify("Quillory", "hello");
  // Read straight after the call with no wait, so a failure to start must be logged before notify
  // returns.
  EXPECT_THAT(log_text(), HasSubstr("] [Notify] failed: osascript: No such file or directory\n"));
}

// --- the rest of the table --------------------------------------------------------------

TEST_F(MacFlavour, OpenAfplayAndTheTrustCheck) {
  // The space shows whether the path stays one argument on its way to the tool.
  const std::filesystem::path file = test_dir() / "voice profile.yaml";
  desktop::open_accessibility_settings();
  desktop::edit_file(file);
  desktop::play_audio(test_dir() / "take 1.wav");
  EXPECT_TRUE(desktop::can_play_audio());
  ASSERT_TRUE(wait_for_calls(3));
  std::map<std::string, std::vector<std::string>> by_call;
  // The programs run on their own and may record their calls in any order, so the calls are looked
  // up by name. Both the settings page and the file use open; the one with two arguments is filed
  // as "open -t".
  for (const auto& call : calls()) by_call[call.name + (call.args.size() > 1 ? " -t" : "")] = call.args;
  EXPECT_THAT(by_call["open"], ElementsAre(macos::ACCESSIBILITY_SETTINGS_URL));
  EXPECT_THAT(by_call["open -t"], ElementsAre("-t", file.string()));
  EXPECT_THAT(by_call["afplay"], ElementsAre((test_dir() / "take 1.wav").string()));

  remove("open");
  desktop::edit_file(file);
  EXPECT_THAT(log_text(), HasSubstr("] [Main] edit_file failed: open: No such file or directory\n"));

#if !defined(__APPLE__)
  // Off macOS the framework cannot load: the check fails, is logged and says "not trusted".
  EXPECT_FALSE(desktop::accessibility_trusted());
  EXPECT_THAT(log_text(),
              HasSubstr("] [Hotkey] trust check failed: " + std::string(macos::APPLICATION_SERVICES)));
#endif
}

// --- capture toast wording -------------------------------------------------------------

TEST(CaptureToast, WordingRoundsHalvesToEvenAndCountsInTheSingularForOne) {
  // The unit is chosen before rounding: 59.6 is under a minute and becomes "60 seconds", while 60
  // becomes "1 minute". Halves go to the even number: 90 s is 1.5 minutes and gives 2, 150 s is
  // 2.5 and also gives 2, 210 s is 3.5 and gives 4. There is no unit above minutes, so 3600 gives
  // "60 minutes".
  const std::pair<double, const char*> cases[] = {
      {60, "1 minute"},     {89, "1 minute"},     {90, "2 minutes"}, {150, "2 minutes"},
      {210, "4 minutes"},   {0.5, "0 seconds"},   {1.2, "1 second"}, {2.5, "2 seconds"},
      {45.5, "46 seconds"}, {59.6, "60 seconds"}, {0, "0 seconds"},  {3600, "60 minutes"},
  };
  for (const auto& [seconds, duration] : cases) {
    EXPECT_EQ(notify::detail::capture_message(12, seconds),
              "12 words captured in " + std::string(duration) + ".")
        << seconds << " s";
  }
  EXPECT_EQ(notify::detail::capture_message(1, 90), "1 word captured in 2 minutes.");
}

}  // namespace
}  // namespace quillory::testing
