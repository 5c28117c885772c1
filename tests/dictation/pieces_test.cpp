/*
 * Checks how a take is cut into pieces at pauses, how the pieces' texts are joined and prompted,
 * and how the controller transcribes pieces while recording still goes on. The first half feeds
 * synthetic speech frames, texts and cut files straight to the functions. The second half runs a
 * real controller over fakes: the test moves a manual clock and the recorded length together, the
 * follower turns that length into speech frames, and each pass blocks on its worker until the test
 * answers or the controller aborts it. Worker results come back as posts, so a test has to keep
 * running them while it waits.
 */
#include "core/dictation/pieces.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/dictation/dictation.h"
#include "core/dictation/live_preview.h"
#include "core/speech/engine.h"
#include "support/dictation_fakes.h"
#include "support/manual_scheduler.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace quillory::dictation {
namespace {

using namespace quillory::testing::fakes;
using quillory::testing::ManualScheduler;
using speech::FOLLOW_FRAME;
using speech::HeardFrame;

constexpr double FRAME_S = double(FOLLOW_FRAME) / 16000;

// ---- The segmenter over synthetic speech probabilities ---------------------------------

// A stretch of a synthetic take: speech or not, and how loud its quietest 20 ms are.
struct Stretch {
  // Stretches follow one another, so this is a length and not a time in the take.
  double seconds;
  bool speech;
  float quiet = 0.1f;
};

// A frame takes the kind of the stretch in which it ends, since it is added only once its whole
// length fits before that stretch's end. Counting frames from the start of the take keeps rounding
// from adding up over many stretches.
std::vector<HeardFrame> frames_of(const std::vector<Stretch>& stretches) {
  std::vector<HeardFrame> frames;
  double until = 0;
  for (const Stretch& s : stretches) {
    until += s.seconds;
    // The small tolerance keeps a frame that ends exactly on a boundary from slipping into the
    // next stretch through floating-point error.
    while (double(frames.size() + 1) * FRAME_S <= until + 1e-9) {
      HeardFrame f;
      f.speech = s.speech ? 0.9f : 0.05f;
      f.quiet_level = s.speech ? s.quiet : 0.0001f;
      frames.push_back(f);
    }
  }
  return frames;
}

TEST(Segmenter, CutsOnlyAtRealPausesAfterEnoughSpeechAndMarksHardCuts) {
  struct Expect {
    CutKind kind;
    double at_s;  // within a frame
  };
  struct Row {
    const char* name;
    std::vector<Stretch> take;
    std::vector<Expect> cuts;
  };
  // The times follow from the stretches. A pause counts once it has lasted 700 ms and is cut in
  // the middle of that, so one starting at 9 s gives 9 + 0.35 = 9.35. At 24 s the last 6 s hold
  // pauses of 0.2 s and 0.4 s; the longer runs from 21 to 21.4, hence 21.2. When speech returns at
  // 35 s after a long silence, the last 6 s run from 29 to 35, hence 32.
  const Row rows[] = {
      {"pause before 8 s of speech", {{5, true}, {1, false}, {5, true}}, {}},
      {"pause after 8 s of speech: cut in its middle",
       {{9, true}, {1, false}, {3, true}},
       {{CutKind::Pause, 9.352}}},
      {"short pauses never end a piece early", {{9, true}, {0.5, false}, {5, true}}, {}},
      {"a second piece needs 8 s of its own",
       {{9, true}, {1, false}, {5, true}, {1, false}, {9, true}, {1, false}},
       {{CutKind::Pause, 9.352}, {CutKind::Pause, 25.352}}},
      {"24 s: the longest short pause of the last 6 s",
       {{19, true}, {0.2, false}, {1.8, true}, {0.4, false}, {4, true}},
       {{CutKind::ShortPause, 21.2}}},
      {"a long silence is never cut", {{5, true}, {60, false}}, {}},
      {"speech after a long silence: the cut in the silence",
       {{5, true}, {30, false}, {2, true}},
       {{CutKind::ShortPause, 32.0}}},
      {"24 s without a pause: a hard cut at the quietest moment",
       {{22, true}, {0.1, true, 0.001f}, {4, true}},
       {{CutKind::Hard, 22.03}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The segmenter carries state from frame to frame, so each row needs its own.
    Segmenter segmenter;
    const std::vector<HeardFrame> frames = frames_of(row.take);
    std::vector<Cut> cuts;
    for (const HeardFrame& f : frames)
      if (const auto cut = segmenter.add(f)) cuts.push_back(*cut);
    // The loop below indexes both lists by the same number, so a difference in length has to end
    // the test here.
    ASSERT_EQ(cuts.size(), row.cuts.size());
    for (std::size_t i = 0; i < cuts.size(); ++i) {
      EXPECT_EQ(cuts[i].kind, row.cuts[i].kind);
      EXPECT_NEAR(double(cuts[i].at) / 16000, row.cuts[i].at_s, FRAME_S);
      // A pause cut never falls inside speech.
      if (cuts[i].kind != CutKind::Hard) {
        // The division turns a sample position into the index of the frame that holds it.
        EXPECT_FALSE(frames[cuts[i].at / FOLLOW_FRAME].is_speech());
      }
    }
    EXPECT_EQ(segmenter.cuts(), cuts);
  }
}

// With 80 s of unbroken speech there is no pause to choose, so each cut has to be a hard one.
// Pieces of at most 24 s need at least three cuts: 80 / 24 is a little over 3.
TEST(Segmenter, NoPieceGrowsPastTheMaximumAndHardCutsOverlapTheNext) {
  Segmenter segmenter;
  std::vector<Cut> cuts;
  for (const HeardFrame& f : frames_of({{80, true}}))
    if (const auto cut = segmenter.add(f)) cuts.push_back(*cut);
  ASSERT_GE(cuts.size(), 3u);
  // Lengths are measured from cut to cut, without the second of overlap that the next span adds in
  // front.
  std::size_t from = 0;
  for (const Cut& cut : cuts) {
    EXPECT_EQ(cut.kind, CutKind::Hard);
    EXPECT_LE(cut.at - from, std::size_t(24 * 16000));
    EXPECT_GE(cut.at - from, std::size_t(21 * 16000));
    from = cut.at;
  }
  // Cuts separate pieces, so there is one span more than there are cuts. Only the start of a span
  // moves back over a hard cut; the span before it still ends at the cut, and the shared second is
  // what lets the join find repeated words.
  const auto spans = piece_spans(cuts);
  ASSERT_EQ(spans.size(), cuts.size() + 1);
  EXPECT_EQ(spans[0].from, 0u);
  EXPECT_EQ(spans[1].from, cuts[0].at - 16000);  // a second earlier
  EXPECT_EQ(spans[0].to, cuts[0].at);
  EXPECT_EQ(spans.back().to, 0u);  // the open piece runs to the end
  // The segmenter's own idea of where the open piece starts has to agree with piece_spans, overlap
  // included.
  EXPECT_EQ(segmenter.open_from(), cuts.back().at - 16000);
}

TEST(Segmenter, TrailingSilenceCountsFramesWithoutSpeechAtTheEnd) {
  Segmenter segmenter;
  for (const HeardFrame& f : frames_of({{2, true}, {0.32, false}})) segmenter.add(f);
  EXPECT_NEAR(segmenter.trailing_silence_s(), 0.32, 1e-6);
  EXPECT_TRUE(segmenter.open_has_speech());
}

// ---- Joining and prompting ----------------------------------------------------------------

TEST(JoinPieces, OneSpaceLowerCaseAfterAnOpenCutDeduplicateOnlyAtHardCuts) {
  // A row gives the texts in take order, the kind of cut between them and whether the language is
  // English. Lowering a capital depends on how the text before it ended, dropping repeats on the
  // cut being hard. For "we walked down to the" and "down to the river." the three shared words
  // appear once after a hard cut, while "very very" and "very good." keep all three after a pause.
  struct Row {
    const char* name;
    std::vector<std::string> texts;
    CutKind kind;
    bool english;
    std::string joined;
  };
  const Row rows[] = {
      {"sentence ended: kept",
       {"It rained.", "The end came."},
       CutKind::Pause,
       true,
       "It rained. The end came."},
      {"open cut: common word lowered",
       {"It rained and", "The wind blew."},
       CutKind::Pause,
       true,
       "It rained and the wind blew."},
      {"open cut: never I", {"and then", "I left."}, CutKind::Pause, true, "and then I left."},
      {"open cut: a name stays",
       {"we met", "Paris in spring."},
       CutKind::Pause,
       true,
       "we met Paris in spring."},
      {"open cut: a word the take has in lower case",
       {"the garden", "Roses grew and roses died."},
       CutKind::Pause,
       true,
       "the garden roses grew and roses died."},
      {"not English: kept", {"es regnete und", "The"}, CutKind::Pause, false, "es regnete und The"},
      {"ends with a question: kept", {"Why?", "The rain."}, CutKind::Pause, true, "Why? The rain."},
      {"hard cut: repeated words dropped",
       {"we walked down to the", "down to the river."},
       CutKind::Hard,
       true,
       "we walked down to the river."},
      {"hard cut: repeats differ in case and punctuation",
       {"over the hill,", "Hill and far away."},
       CutKind::Hard,
       true,
       "over the hill, and far away."},
      {"pause cut: repeats are the writer's",
       {"very very", "very good."},
       CutKind::Pause,
       true,
       "very very very good."},
      {"empty pieces leave no double space", {"one", "  ", "two"}, CutKind::Pause, true, "one two"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // One cut lies between each two texts, and all have the same position, so rows differ only in
    // kind. A row needs at least one text, or the unsigned subtraction would wrap round.
    const std::vector<Cut> cuts(row.texts.size() - 1, Cut{16000, row.kind});
    EXPECT_EQ(join_pieces(row.texts, cuts, row.english), row.joined);
  }
}

TEST(PiecePrompt, VocabularyAndAtMostTheLast200CharactersFromAWholeWord) {
  EXPECT_EQ(piece_prompt(std::nullopt, ""), std::nullopt);
  EXPECT_EQ(piece_prompt(std::string("Quillory"), ""), "Quillory");
  EXPECT_EQ(piece_prompt(std::nullopt, "short text."), "short text.");
  std::string long_text;
  // Ten words of 6 characters and fifty of 7, spaces included, make 410 characters, well over the
  // 200 that may be kept.
  for (int i = 0; i < 60; ++i) long_text += "word" + std::to_string(i) + " ";
  const std::string prompt = *piece_prompt(std::string("Quillory"), long_text);
  // The kept tail begins with "word", so the limit did not split a word; rounding to a whole word
  // may only shorten the tail, as the size check shows.
  EXPECT_TRUE(prompt.starts_with("Quillory word"));
  EXPECT_LE(prompt.size(), std::string("Quillory ").size() + 200);
  EXPECT_TRUE(prompt.ends_with("word59"));
}

// A cut list is all or nothing: in the second damaged text the first line is good by itself, yet
// the falling position empties the whole result. A missing file reads as no cuts too, the same as
// a take that was never cut.
TEST(CutPoints, KeptBesideTheAudioAndReadBackOrNoneWhenDamaged) {
  const fs::path audio = quillory::testing::test_dir() / "take.wav";
  const std::vector<Cut> cuts = {
      {160000, CutKind::Pause}, {400000, CutKind::ShortPause}, {700000, CutKind::Hard}};
  write_cuts(audio, cuts);
  EXPECT_EQ(cuts_file(audio), fs::path(audio.string() + ".cuts"));
  EXPECT_EQ(read_cuts(audio), cuts);
  for (const char* damaged : {"12x pause\n", "500 pause\n400 pause\n", "pause\n"}) {
    quillory::testing::write_file(cuts_file(audio), damaged);
    EXPECT_TRUE(read_cuts(audio).empty()) << damaged;
  }
  EXPECT_TRUE(read_cuts(audio.parent_path() / "missing.wav").empty());
}

// ---- The controller with fake speech and a manual clock -------------------------------------

// The take's speech follows a script of times; each pass waits on its worker until the test
// answers it or it is aborted.
struct FakePieces : PieceSpeech {
  // Guards the recorded length, the answers and the logs of passes, which the test's thread and
  // the workers share.
  std::mutex mutex;
  std::condition_variable changed;
  // Set this before the take begins, because the follower calls it without taking the mutex.
  std::function<bool(double seconds)> speaking = [](double) { return true; };
  std::size_t recorded = 0;          // samples recorded so far
  std::vector<std::size_t> started;  // samples each pass was given
  std::vector<std::optional<std::string>> prompts;
  std::deque<std::string> answers;
  int aborted = 0;

  // The samples are all zero: only their number matters here, since speech comes from the script
  // and words from the answers. A start beyond the recorded end gives an empty list instead of an
  // unsigned wrap.
  std::vector<float> audio(std::size_t from) override {
    const std::lock_guard lock(mutex);
    return std::vector<float>(recorded > from ? recorded - from : 0);
  }
  // The path is ignored; a stored take is whatever `recorded` says, from its start.
  std::vector<float> read(const fs::path&) override { return audio(0); }
  std::unique_ptr<Follower> follower() override {
    struct Script : Follower {
      // A plain pointer, so the FakePieces has to outlive each follower it hands out.
      FakePieces* owner;
      std::size_t at = 0, received = 0;  // a partial frame waits for the next call
      std::vector<HeardFrame> follow(const std::vector<float>& samples) override {
        std::vector<HeardFrame> frames;
        // The loop's first part adds the new samples to the total, then whole frames are taken
        // off. With one and a half frames received it gives one frame and leaves `at` there, so
        // the half is completed by a later call.
        for (received += samples.size(); at + FOLLOW_FRAME <= received; at += FOLLOW_FRAME) {
          HeardFrame f;
          // The time at the start of a frame decides for the whole frame.
          f.speech = owner->speaking(double(at) / 16000) ? 0.9f : 0.05f;
          frames.push_back(f);
        }
        return frames;
      }
    };
    auto script = std::make_unique<Script>();
    script->owner = this;
    return script;
  }
  PieceText transcribe(const std::vector<float>& samples, const config::Settings&,
                       const std::optional<std::string>& prompt, const std::atomic<bool>* abort) override {
    std::unique_lock lock(mutex);
    started.push_back(samples.size());
    prompts.push_back(prompt);
    // Wakes a test waiting for this pass to start. The wait below has a short timeout because
    // setting the abort flag signals nothing on this condition, so the flag has to be polled.
    changed.notify_all();
    while (answers.empty() && !(abort && abort->load())) changed.wait_for(lock, std::chrono::milliseconds(2));
    // An answer already queued wins over an abort; the pass throws only when it was aborted with
    // nothing to return.
    if (answers.empty()) {
      ++aborted;
      changed.notify_all();
      throw speech::Stopped("stopped");
    }
    std::string text = std::move(answers.front());
    answers.pop_front();
    return {true, text, true};
  }
  // Answers are taken in the order given, by whichever pass is waiting, and may be queued before
  // the pass starts.
  void answer(const std::string& text) {
    const std::lock_guard lock(mutex);
    answers.push_back(text);
    changed.notify_all();
  }
  // The condition runs with the mutex held, so it may read the fields but must not call answer()
  // or audio(), which would lock it again. The result is false after 10 s of real time.
  bool wait(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(10), done);
  }
};

struct CutStore : FakeStore {
  // Holds the last list given, and stays empty if the controller never hands one over.
  std::vector<Cut> kept;
  void keep_cuts(std::int64_t, const std::vector<Cut>& cuts) override { kept = cuts; }
};

struct PiecesRig : ::testing::Test {
  std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
  std::shared_ptr<CutStore> store = std::make_shared<CutStore>();
  std::shared_ptr<FakeSpeech> speech = std::make_shared<FakeSpeech>();
  std::shared_ptr<FakeText> text = std::make_shared<FakeText>();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
  std::shared_ptr<FakeHotkey> hotkey = std::make_shared<FakeHotkey>();
  std::shared_ptr<FakePreview> preview = std::make_shared<FakePreview>();
  std::shared_ptr<FakePieces> pieces = std::make_shared<FakePieces>();
  std::shared_ptr<ManualScheduler> ui = std::make_shared<ManualScheduler>();
  QuietView view;
  // The product's settings: `finish_while_speaking` as shipped (on), a preview in the window.
  config::Settings settings = {{"hotkey_enabled", true},
                               {"hotkey", "<ctrl>+<alt>+d"},
                               {"hotkey_mode", "hold"},
                               {"live_preview", "window"}};
  // Declared after the fakes, the view and the settings, so it is destroyed before them while its
  // references still hold.
  std::unique_ptr<DictationController> controller;
  // Seconds recorded in the present take. A test that records several takes has to set it back to
  // zero.
  double now_s = 0;

  void SetUp() override {
    text->result = "cleaned";
    // The settings are handed over as a function returning a reference, so a change a test makes
    // later is seen without building a new controller.
    controller = std::make_unique<DictationController>(
        Parts{recorder, store, speech, text, desktop, hotkey, preview, pieces, nullptr, nullptr}, view, ui,
        [this]() -> const config::Settings& { return settings; });
    controller->apply_hotkey(settings);
  }
  void press() {
    hotkey->activate();
    ui->run_posted();
  }
  // Records up to `seconds`, 100 ms at a time, each step's audio followed before the next.
  void record_to(double seconds) {
    // The target is a time in the take, not a length to add: 9.9 after 9.4 records five more
    // steps. The tolerance absorbs the error of summing 0.1, which could otherwise cost an extra
    // step.
    while (now_s + 1e-9 < seconds) {
      now_s += 0.1;
      {
        // The lock ends before the clock moves, because following the audio calls audio(), which
        // needs the same mutex.
        const std::lock_guard lock(pieces->mutex);
        pieces->recorded = std::size_t(now_s * 16000 + 0.5);
      }
      recorder->seconds = now_s;
      ui->advance(100);
      if (!controller->pieces()) continue;  // no follower for this take, or it ended
      // Only whole frames can be followed, so the division drops the partial one still waiting.
      const std::size_t want = std::size_t(now_s * 16000 + 0.5) / FOLLOW_FRAME;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      // Asked afresh each time: a post run here may end the take (a stop on silence) and its pieces.
      const auto behind = [&] {
        const PieceTake* take = controller->pieces();
        return take && take->followed_frames() < want;
      };
      while (behind() && std::chrono::steady_clock::now() < until) {
        ui->run_posted();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      // A failure here leaves only this helper; the calling test goes on.
      ASSERT_FALSE(behind());
    }
  }
  void release() {
    hotkey->release();
    ui->run_posted();
  }
  bool finished() {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The manual scheduler runs nothing by itself, so the posts that end the take have to be run
    // here until the controller is idle or 10 s have passed.
    while (controller->busy() && std::chrono::steady_clock::now() < until) {
      ui->run_posted();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return !controller->busy();
  }
  std::string raw_stored() {
    // Gives the first raw text stored for take 7, so a test with several takes clears the calls
    // between them; 6 is the length of the prefix.
    for (const std::string& call : store->calls)
      if (call.starts_with("raw 7 ")) return call.substr(6);
    return "<none>";
  }
};

TEST_F(PiecesRig, PiecesRunDuringTheTakeAndTheReleaseFindsTheFinalPassDone) {
  // 9 s of speech, a second's pause, 3 s more, then silence until the release.
  pieces->speaking = [](double t) { return t < 9 || (t >= 10 && t < 13); };
  press();
  record_to(9.4);
  // 200 ms into the pause the open piece's final pass starts, and the preview holds.
  ASSERT_TRUE(pieces->wait([&] { return pieces->started.size() == 1; }));
  EXPECT_NEAR(double(pieces->started[0]) / 16000, 9.4, 0.15);
  EXPECT_TRUE(controller->pieces()->final_running());
  record_to(9.9);  // the pause reaches 700 ms: the piece ends, its pass is the one running
  ASSERT_EQ(controller->pieces()->cuts().size(), 1u);
  EXPECT_EQ(controller->pieces()->cuts()[0].kind, CutKind::Pause);
  // The cut starts no second pass: the one begun early in the pause already covers the piece.
  EXPECT_EQ(pieces->started.size(), 1u);
  const std::size_t preview_passes = preview->started();
  ui->advance(3000);  // the preview's steps while the piece runs: none starts
  EXPECT_EQ(preview->started(), preview_passes);
  EXPECT_GT(controller->preview()->held(), 0);
  // This answer has to come before the second piece's pass starts, since its text becomes part of
  // that pass's prompt.
  pieces->answer("The rain fell on the roof and");
  record_to(13.5);  // speech again, then a pause: the second piece's final pass, prompted
  ASSERT_TRUE(pieces->wait([&] { return pieces->started.size() == 2; }));
  EXPECT_EQ(pieces->prompts[1], "Quillory The rain fell on the roof and");
  pieces->answer("The garden drank it.");
  // A second of silence, but this piece has only 3 s of speech, so it is not cut again and its
  // finished pass serves at the release.
  record_to(14.0);
  release();
  ASSERT_TRUE(finished());
  EXPECT_EQ(speech->calls, 0);  // no pass after the release
  // "The" is lowered because the first piece ended on "and", with its sentence still open.
  EXPECT_EQ(raw_stored(), "The rain fell on the roof and the garden drank it.");
  ASSERT_EQ(store->kept.size(), 1u);
  EXPECT_NEAR(double(store->kept[0].at) / 16000, 9.35, 0.1);
}

TEST_F(PiecesRig, SpeechAfterThePauseAbortsTheFinalPassAndRecordingGoesOn) {
  // The first pause lasts 0.6 s: long enough to start a final pass, too short to end a piece.
  pieces->speaking = [](double t) { return t < 3 || (t >= 3.6 && t < 5); };
  press();
  record_to(3.4);
  ASSERT_TRUE(pieces->wait([&] { return pieces->started.size() == 1; }));
  record_to(3.9);  // the writer speaks again
  ASSERT_TRUE(pieces->wait([&] { return pieces->aborted == 1; }));
  EXPECT_EQ(controller->pieces()->finals_aborted(), 1);
  EXPECT_TRUE(controller->recording());
  record_to(5.4);  // the next pause: a final pass over everything so far
  ASSERT_TRUE(pieces->wait([&] { return pieces->started.size() == 2; }));
  // Without a cut the second pass starts again from the beginning of the take, so it gets about
  // 5.4 s.
  EXPECT_NEAR(double(pieces->started[1]) / 16000, 5.4, 0.15);
  pieces->answer("All of it.");
  release();
  ASSERT_TRUE(finished());
  EXPECT_EQ(speech->calls, 0);
  EXPECT_EQ(raw_stored(), "All of it.");
  EXPECT_TRUE(store->kept.empty());  // one piece: no cuts to keep
}

TEST_F(PiecesRig, SpeechRightBeforeTheReleaseIsHeardByAFreshPass) {
  pieces->speaking = [](double t) { return t < 3 || t >= 3.45; };
  press();
  record_to(3.3);
  ASSERT_TRUE(pieces->wait([&] { return pieces->started.size() == 1; }));
  // Speech resumes in audio recorded but not yet followed when the release comes.
  {
    const std::lock_guard lock(pieces->mutex);
    // Changes the length without record_to, so the clock stands still and nothing follows the new
    // audio before the release.
    pieces->recorded = std::size_t(4.0 * 16000);
  }
  recorder->seconds = 4.0;
  release();
  // The answer is queued only after the abort; given earlier, the outdated pass could have taken
  // it.
  ASSERT_TRUE(pieces->wait([&] { return pieces->aborted == 1 && pieces->started.size() == 2; }));
  EXPECT_EQ(pieces->started[1], std::size_t(4.0 * 16000));
  pieces->answer("Every word.");
  ASSERT_TRUE(finished());
  EXPECT_EQ(raw_stored(), "Every word.");
}

// Both ways end in one pass over the whole take after the release, delivered through on_raw: with
// the setting off there is no follower, and with it on, 2 s of unbroken speech give no pause at
// which to start a pass.
TEST_F(PiecesRig, TheSettingOffOrAShortTakeWithoutAPauseGoesTheUsualWay) {
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on);
    settings["finish_while_speaking"] = on;
    // raw_stored() returns the first match, which would otherwise be the previous round's text.
    store->calls.clear();
    speech->calls = 0;
    now_s = 0;
    pieces->speaking = [](double) { return true; };
    press();
    if (on) {
      record_to(2.0);
      EXPECT_TRUE(pieces->started.empty());
    } else {
      EXPECT_EQ(controller->pieces(), nullptr);
      recorder->seconds = 2.0;
    }
    release();
    EXPECT_EQ(speech->calls, 1);
    speech->on_raw("hello");
    ASSERT_TRUE(finished());
    EXPECT_EQ(raw_stored(), "hello");
  }
}

TEST_F(PiecesRig, SilenceAfterSpeechEndsAToggleOrButtonTakeButNeverAHeldOne) {
  settings["auto_stop_silence_s"] = 3;
  settings["finish_while_speaking"] = false;  // the follower alone
  pieces->speaking = [](double t) { return t < 2; };
  for (const std::string how : {"button", "toggle", "hold"}) {
    SCOPED_TRACE(how);
    // The button round keeps the hotkey in hold mode, so it shows that the stop depends on how the
    // take was started and not on the mode set.
    settings["hotkey_mode"] = how == "toggle" ? "toggle" : "hold";
    controller->apply_hotkey(settings);
    speech->calls = 0;
    // Without this, record_to(4.9) would do nothing in the second round, as the clock would
    // already stand past it.
    now_s = 0;
    if (how == "button") {
      controller->toggle_record();
      ui->run_posted();  // the first audio
    } else {
      press();
    }
    // Nothing to follow in a held take: no follower at all.
    EXPECT_EQ(controller->pieces() == nullptr, how == "hold");
    // Speech ends at 2 s and the limit is 3 s, so the take should stop at about 5 s: it still
    // records at 4.9 and has stopped by 5.2.
    record_to(4.9);
    EXPECT_TRUE(controller->recording());
    record_to(5.2);  // 3 s after the speech ended
    if (how == "hold") {
      record_to(30.0);
      EXPECT_TRUE(controller->recording());
      release();
    } else {
      EXPECT_FALSE(controller->recording());
    }
    EXPECT_EQ(speech->calls, 1);
    EXPECT_TRUE(pieces->started.empty());
    speech->on_raw("hello");
    ASSERT_TRUE(finished());
  }
}

TEST_F(PiecesRig, RetryReplaysTheStoredCutsPieceByPiece) {
  const fs::path audio = quillory::testing::test_dir() / "kept.wav";
  {
    const std::lock_guard lock(pieces->mutex);
    pieces->recorded = 20 * 16000;
  }
  write_cuts(audio, {{10 * 16000, CutKind::Hard}});
  // Both answers are queued ahead, so the passes have to run in piece order for the texts to
  // match.
  pieces->answer("we walked down to the");
  pieces->answer("down to the river.");
  ASSERT_TRUE(controller->retry(7, audio, 20, {}));
  ASSERT_TRUE(finished());
  ASSERT_EQ(pieces->started.size(), 2u);
  EXPECT_EQ(pieces->started[0], std::size_t(10 * 16000));
  // The second piece runs from 9 s to 20 s, which gives 11 s; the repeated "down to the" is then
  // dropped in the join.
  EXPECT_EQ(pieces->started[1], std::size_t(11 * 16000));  // a hard cut: a second earlier
  EXPECT_EQ(raw_stored(), "we walked down to the river.");
  EXPECT_EQ(speech->calls, 0);
}

}  // namespace
}  // namespace quillory::dictation
