#pragma once
// Finishing while the writer speaks: a long take is cut at its pauses while it records and
// each piece is transcribed then; in the pause before the release the open piece's final pass
// starts, so the release often finds most (or all) of the text done.
//
// Decisions (the segmenter, the join) are plain functions and classes here; PieceTake runs
// one take's follower and passes on counted workers behind the PieceSpeech port; the
// controller drives it.
//
// Threads: PieceTake lives on the UI thread (scheduler timers); the follower's and the
// passes' work runs on workers, which hold a weak way back; the release hands a worker what
// it needs to finish (futures of the passes), so the UI thread never waits for them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/frame/config.h"
#include "core/frame/scheduler.h"
#include "core/speech/voice_activity.h"

namespace quillory::dictation {

// Where to cut and how to join, in one place with the evidence. faster-whisper's batched
// pipeline cuts at Silero pauses into chunks of at most 30 s and decodes each with the same
// prompt (PR #936: no loss, slightly better WER); whisper_streaming commits text at segment
// ends and prompts with at most 200 characters of it; joining VAD segments without care made
// whisper.cpp's long-form WER worse (#2454: 12.5 % → 15.7 %) and feeding earlier text back
// causes repetition loops (#1507). So: cut only at real pauses, keep pieces long enough to
// carry their own context, keep the prompt short, never prompt with preview text.
struct PieceRules {
  double min_speech_s = 8.0;    // a piece holds at least this much speech before a pause ends it
  double pause_s = 0.7;         // a pause this long ends it, the cut in its middle
  double max_s = 24.0;          // no piece grows longer: cut at the best place found then
  double short_pause_s = 0.15;  // … the longest pause this long in the last `short_look_s`
  double short_look_s = 6.0;
  double quiet_look_s = 3.0;       // … or the quietest 20 ms of the last 3 s: a hard cut
  double hard_overlap_s = 1.0;     // after a hard cut the next piece starts this much earlier
  int max_repeat_words = 5;        // and a run of 1–5 words repeated across the join is dropped
  std::size_t prompt_chars = 200;  // the take's committed text a piece is prompted with
  double final_silence_s = 0.2;    // trailing silence that starts the open piece's final pass
};
inline constexpr PieceRules PIECE_RULES{};

enum class CutKind { Pause, ShortPause, Hard };
const char* cut_kind_name(CutKind kind);  // "pause", "short pause", "hard"

// A piece ends at `at` (a sample of the take, 16 kHz).
struct Cut {
  std::size_t at = 0;
  CutKind kind = CutKind::Pause;
  bool operator==(const Cut&) const = default;
};

// Where piece `i` of a take cut at `cuts` starts and ends ([from, to), `to` 0 = the end).
struct PieceSpan {
  std::size_t from = 0, to = 0;
};
std::vector<PieceSpan> piece_spans(const std::vector<Cut>& cuts, const PieceRules& rules = PIECE_RULES);

// Follows a take's frames (speech::FOLLOW_FRAME samples each) and says where its pieces end.
class Segmenter {
 public:
  explicit Segmenter(PieceRules rules = PIECE_RULES) : rules_(rules) {}
  // The next frame; a cut when the open piece ends with it.
  std::optional<Cut> add(const speech::HeardFrame& frame);
  // Frames at the end without speech, in seconds.
  double trailing_silence_s() const;
  // Whether the open piece has speech in it so far.
  bool open_has_speech() const { return open_speech_ > 0; }
  // The first sample of the open piece.
  std::size_t open_from() const;
  std::size_t frames() const { return frames_.size(); }
  const std::vector<Cut>& cuts() const { return cuts_; }

 private:
  std::optional<Cut> decide();
  Cut cut_at(std::size_t sample, CutKind kind);

  PieceRules rules_;
  std::vector<speech::HeardFrame> frames_;
  std::vector<Cut> cuts_;
  std::size_t open_frame_ = 0;  // the open piece's first whole frame after the last cut
  std::size_t open_speech_ = 0;
  std::size_t silent_run_ = 0;  // frames without speech at the end
};

// The pieces' texts joined: one space between them; after a cut that ended without
// terminal punctuation a capitalised common word starting the next piece is lower-cased
// (English only; never "I"); at a hard cut, a run of 1–5 words the next piece repeats from
// the end of the last one is dropped. `texts` has one more entry than `cuts`.
std::string join_pieces(const std::vector<std::string>& texts, const std::vector<Cut>& cuts, bool english,
                        const PieceRules& rules = PIECE_RULES);
// The prompt for the next piece: the vocabulary prompt and at most `prompt_chars` of the
// take's committed text (cut at a word), or none.
std::optional<std::string> piece_prompt(const std::optional<std::string>& vocabulary,
                                        const std::string& committed, const PieceRules& rules = PIECE_RULES);

// The cut points kept beside a take's audio ("{audio}.cuts"), so Retry replays the same
// pieces. Reading gives none for a missing or unreadable file.
std::filesystem::path cuts_file(const std::filesystem::path& audio);
void write_cuts(const std::filesystem::path& audio, const std::vector<Cut>& cuts);
std::vector<Cut> read_cuts(const std::filesystem::path& audio);

// ---- What pieces run on ---------------------------------------------------------------

// Follows one take's audio as it arrives (speech::SpeechFollower on the real parts).
class Follower {
 public:
  virtual ~Follower() = default;
  // The frames completed by `samples`, appended to the audio given before. May throw.
  virtual std::vector<speech::HeardFrame> follow(const std::vector<float>& samples) = 0;
};

// What one piece's pass gave.
struct PieceText {
  bool speech = false;  // false: the voice-activity check heard nobody in the piece
  std::string text;
  bool trusted = false;  // it passed the guards: the next piece may be prompted with it
};

class PieceSpeech {
 public:
  virtual ~PieceSpeech() = default;
  // UI thread: a copy of the take's audio from sample `from` on (16 kHz mono, -1..1), as
  // the recogniser gets it (scaled to its peak, as the stored take is).
  virtual std::vector<float> audio(std::size_t from) = 0;
  // UI thread: the same as captured, unscaled: what the follower judges.
  virtual std::vector<float> captured(std::size_t from) { return audio(from); }
  // Worker: a follower for one take, or null when there is no voice-activity model.
  virtual std::unique_ptr<Follower> follower() = 0;
  // Worker: a piece's audio through the gate and trim, then the final pass's settings
  // (fitted window, guards, beam, the writer's threads). Throws on failure; speech::Stopped
  // once `abort` is set.
  virtual PieceText transcribe(const std::vector<float>& samples, const config::Settings& settings,
                               const std::optional<std::string>& prompt, const std::atomic<bool>* abort) = 0;
  // Worker: the take's whole audio (16 kHz mono), as stored.
  virtual std::vector<float> read(const std::filesystem::path& wav) = 0;
};

// A pass's outcome as a worker waits for it: the text, or the error it ended in.
struct PassOutcome {
  std::optional<PieceText> text;
  std::string error;         // when no text: "" = stopped on purpose
  std::string committed;     // the take's committed text up to and with this piece
  bool prompt_next = false;  // this piece passed its guards
};
using PassFuture = std::shared_future<PassOutcome>;

// A take's follower, made by the first follow on its worker; used by one worker at a time
// (each follow starts once the last one came back, and the release's finish waits for it).
struct Following {
  std::unique_ptr<Follower> follower;
  bool made = false;
};

// What the release hands the worker that finishes the take.
struct PieceHandoff {
  std::vector<Cut> cuts;
  std::vector<PassFuture> pieces;  // one per cut, in order
  // The open piece's final pass, started in the pause before the release, over the audio up
  // to `final_to`; `final_abort` stops it.
  std::optional<PassFuture> final_pass;
  std::size_t final_to = 0;
  std::shared_ptr<std::atomic<bool>> final_abort;
  // Frames followed while the final pass ran (none with speech, or it was aborted), and the
  // sample the follower had reached: the rest is checked at the release.
  std::size_t followed_to = 0;
  std::size_t sent_to = 0;  // samples handed to the follower, in flight included
  std::optional<std::shared_future<std::vector<speech::HeardFrame>>> in_flight;
  std::shared_ptr<Following> following;
  std::shared_ptr<std::atomic<bool>> stop;  // the pieces' passes stop once set
  // Whether anything was done during the take (otherwise the take goes the usual way).
  bool worth_it() const { return !cuts.empty() || final_pass.has_value(); }
  // The take goes no further (it was not stored): its passes stop.
  void abandon() const {
    if (stop) stop->store(true);
    if (final_abort) final_abort->store(true);
  }
};

// How the finish reports, from its worker: exactly one of them.
struct PieceFinish {
  std::function<void(const std::string& raw)> on_raw;
  std::function<void(const std::string& error)> on_error;
  std::function<void()> on_no_speech;
  std::function<void()> whole_take;  // a piece failed: the take goes through the usual pass
  std::function<void(const std::vector<Cut>&)> keep_cuts;  // before on_raw, when there are cuts
};

// Finishes a take made in pieces on a worker: waits for the pieces, uses the final pass when
// nothing was heard after it started (or transcribes the open piece from `wav`), joins the
// texts and keeps the cuts beside `wav`.
void finish_take(std::shared_ptr<PieceSpeech> speech, PieceHandoff handoff, std::filesystem::path wav,
                 config::Settings settings, std::optional<std::string> vocabulary, PieceFinish done);
// Retry of a stored take: its stored cuts replayed piece by piece on a worker, or, with none
// stored, `done.whole_take`.
void replay_take(std::shared_ptr<PieceSpeech> speech, std::filesystem::path wav, config::Settings settings,
                 std::optional<std::string> vocabulary, PieceFinish done);

// What a take's follower does: its pieces and final pass, and the silence that may end it.
struct FollowRules {
  bool pieces = true;       // cut the take and transcribe its pieces while it records
  double stop_after_s = 0;  // > 0: `on_silence` once this much silence follows speech
  std::function<void()> on_silence;
};

// One take followed while it records, on the UI thread: its pieces, its final pass and the
// silence that may end it, as FollowRules say.
class PieceTake {
 public:
  // `on_pass` tells the controller whether a pass runs now (the live preview pauses while
  // one does) and, at a cut, where the next piece begins (the preview restarts there).
  using OnPass = std::function<void(bool running, std::optional<std::size_t> cut)>;
  PieceTake(std::shared_ptr<PieceSpeech> speech, Scheduler& scheduler, config::Settings settings,
            std::optional<std::string> vocabulary, OnPass on_pass, FollowRules follow = {},
            PieceRules rules = PIECE_RULES);
  // Aborts what runs; nothing comes back.
  ~PieceTake();
  PieceTake(const PieceTake&) = delete;
  PieceTake& operator=(const PieceTake&) = delete;

  // The take was released: what the finishing worker needs. The take stops following.
  PieceHandoff release();

  // Figures for tests and the benchmark.
  const std::vector<Cut>& cuts() const { return segmenter_.cuts(); }
  int passes_done() const { return passes_done_; }  // pieces' and final passes that came back
  bool piece_running() const { return running_ > 0; }
  bool final_running() const { return final_pass_.has_value(); }
  int finals_aborted() const { return finals_aborted_; }
  std::size_t followed_frames() const { return segmenter_.frames(); }

  // How often the audio so far is followed.
  static constexpr int FOLLOW_MS = 100;

 private:
  void tick();
  void followed(std::uint64_t generation, std::vector<speech::HeardFrame> frames, bool no_follower);
  void start_piece(const Cut& cut);
  void start_final();
  void abort_final(const char* why);
  void pass_done();
  PassFuture run_pass(std::vector<float> samples, std::shared_ptr<std::atomic<bool>> abort,
                      std::string label);

  std::shared_ptr<PieceSpeech> speech_;
  Scheduler& scheduler_;
  config::Settings settings_;
  std::optional<std::string> vocabulary_;
  OnPass on_pass_;
  FollowRules follow_;
  PieceRules rules_;
  PostBack<PieceTake> back_;

  Segmenter segmenter_;
  std::shared_ptr<Following> following_ = std::make_shared<Following>();
  std::shared_ptr<std::atomic<bool>> stop_;  // the whole take's: pieces stop once set
  std::optional<Scheduler::Job> tick_job_;
  std::uint64_t generation_ = 0;
  std::size_t sent_ = 0;  // samples handed to the follower
  std::optional<std::shared_future<std::vector<speech::HeardFrame>>> in_flight_;
  bool no_follower_ = false;  // no voice-activity model: nothing to cut by
  std::vector<PassFuture> pieces_;
  std::optional<PassFuture> last_;  // the latest pass a new one waits for
  int running_ = 0;
  int passes_done_ = 0;
  std::optional<PassFuture> final_pass_;
  std::shared_ptr<std::atomic<bool>> final_abort_;
  std::size_t final_to_ = 0;
  int finals_aborted_ = 0;
  bool released_ = false;
  bool heard_speech_ = false;  // anywhere in the take
  bool silence_said_ = false;
};

}  // namespace quillory::dictation
