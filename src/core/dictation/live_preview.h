#pragma once
// The live preview: while a take records, the audio heard so far is transcribed again every
// step on a worker (one thread, greedy, a window fitted to it, no prompt), and
// LocalAgreement-2 splits each hypothesis into words that will not change any more (the
// longest common word prefix of the last two hypotheses) and words that may. The release
// always wins: it aborts the pass in flight, and nothing of the preview is pasted or stored.
//
// Threads: LivePreview lives on the UI thread, driven by the scheduler's timers and clock;
// each pass runs on a counted worker and comes back through the scheduler's poster and a
// weak handle, so a pass ending after its preview is gone is dropped.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/frame/config.h"
#include "core/frame/scheduler.h"

namespace quillory::dictation {

// What the preview shows: `stable` words stay as they are for the rest of the take,
// `tentative` ones may change with the next pass.
struct PreviewText {
  std::string stable;
  std::string tentative;
  // Shown while no words are (PAUSED_NOTE): why none come yet.
  std::string note = {};
  bool empty() const { return stable.empty() && tentative.empty(); }
  bool operator==(const PreviewText&) const = default;
};

// The note while the passes wait for a busy machine and no words show yet.
inline constexpr const char* PAUSED_NOTE =
    "Preview paused while the computer is busy — your words are still recorded.";

// LocalAgreement-2 over one take. Words are runs of non-white-space; two words agree when
// they are equal apart from ASCII case and the punctuation around them, and the newer
// hypothesis's spelling is kept. The stable words never shrink within a take.
class LocalAgreement {
 public:
  PreviewText add(std::string_view hypothesis);
  // The audio the hypotheses covered is done with (a long take goes on over newer audio):
  // every word of the last hypothesis becomes stable, and the next one starts afresh.
  PreviewText close_span();
  void reset();

 private:
  PreviewText text() const;

  std::vector<std::string> stable_;  // the whole take's
  std::vector<std::string> last_;    // the last hypothesis of the current span
  std::size_t span_stable_ = 0;      // how many of last_'s words are in stable_
};

// One take's passes: a worker runs them one at a time, on the engine loaded when the take
// began and a whisper state of their own (not the writer's transcription's).
class PreviewPasses {
 public:
  virtual ~PreviewPasses() = default;
  // The text heard in `samples` (16 kHz mono), or nullopt once `abort` stopped the pass.
  // May throw: that pass shows nothing.
  virtual std::optional<std::string> run(const std::vector<float>& samples,
                                         const std::atomic<bool>& abort) = 0;
};

class PreviewSpeech {
 public:
  virtual ~PreviewSpeech() = default;
  // UI thread: a copy of the take's audio from frame `from` on (16 kHz mono, -1..1); the
  // recorder's callback never waits for it.
  virtual std::vector<float> audio(std::size_t from) = 0;
  // UI thread, as a take begins: what its passes run on, or null while no model is loaded.
  virtual std::shared_ptr<PreviewPasses> passes(const config::Settings& settings) = 0;
  struct MachineLoad {
    double average = 0;  // the 1-minute load average
    unsigned cores = 1;
  };
  // UI thread: the load now, or nullopt when the system does not say.
  virtual std::optional<MachineLoad> machine_load() = 0;
  // UI thread: the preview was turned off or the model is about to change: what the passes
  // kept between takes (a whisper state, and with it the engine it was made on) goes.
  virtual void drop() {}
};

struct PreviewRules {
  int step_ms = 1000;        // preview_step: a pass every step
  int max_step_ms = 5000;    // slow passes lengthen the step up to this
  double min_audio_s = 1.0;  // no pass over less
  // A pass hears at most this much: a longer take closes the span (its words all become
  // stable) and goes on over the audio after it; it also bounds each pass's cost as a take
  // grows.
  double span_s = 10.0;
};

// The `live_preview` setting: "window" and "overlay" show a preview ("overlay" also above
// every window); "off" and any other value show none.
enum class PreviewPlace { Off, Window, Overlay };
PreviewPlace preview_place(const config::Settings& settings);

class LivePreview {
 public:
  using Show = std::function<void(const PreviewText&)>;

  LivePreview(std::shared_ptr<PreviewSpeech> speech, Scheduler& scheduler, Show show,
              PreviewRules rules = {});
  // Stops it (the pass in flight is aborted); starts no worker.
  ~LivePreview();
  LivePreview(const LivePreview&) = delete;
  LivePreview& operator=(const LivePreview&) = delete;

  // A take's audio has begun: the first pass comes one step later. False when no model is
  // loaded (no preview for this take).
  bool start(const config::Settings& settings);
  // The take ended: aborts the pass in flight, cancels the next step; `show` is not called
  // again for this take.
  void stop();
  bool running() const { return running_; }
  // A piece of the take is being transcribed: no pass starts while `held` (the steps are
  // skipped). With `cut`, the take's next piece begins there: the pass in flight is aborted,
  // every word shown so far becomes stable and the passes hear only the audio from the cut.
  void hold(bool held, std::optional<std::size_t> cut = std::nullopt);

  // This take's figures.
  int passes() const { return passes_; }    // passes that came back (aborted ones aside)
  int skipped() const { return skipped_; }  // steps skipped while a pass ran
  int paused() const { return paused_; }    // steps skipped while the machine was loaded
  int held() const { return held_steps_; }  // steps skipped while a piece was transcribed
  int step_ms() const { return step_ms_; }  // the step now
  // What the passes add to a 1-minute load average now (one pass running all the time → 1).
  double load() const;
  const PreviewText& shown() const { return shown_; }

 private:
  void tick();
  void finished(std::uint64_t take, std::optional<std::string> text);
  // stop(); the take's passes are let go on a worker, or here when `here` (at the end,
  // when no worker may start any more).
  void halt(bool here);

  std::shared_ptr<PreviewSpeech> speech_;
  Scheduler& scheduler_;
  Show show_;
  PreviewRules rules_;
  PostBack<LivePreview> back_;

  bool running_ = false;
  std::uint64_t take_ = 0;  // counts starts: a pass of an earlier take is dropped
  std::shared_ptr<PreviewPasses> passes_of_take_;
  std::optional<Scheduler::Job> tick_job_;
  std::shared_ptr<std::atomic<bool>> abort_;  // the pass in flight's
  bool in_flight_ = false;
  std::int64_t started_ms_ = 0;
  std::size_t span_from_ = 0;     // first frame of the audio passes hear now
  std::size_t pass_frames_ = 0;   // frames the pass in flight hears
  std::size_t heard_frames_ = 0;  // frames the last finished pass of this span heard
  LocalAgreement agreement_;
  PreviewText shown_;
  int step_ms_ = 0;
  int passes_ = 0, skipped_ = 0, paused_ = 0, held_steps_ = 0;
  bool held_ = false;
  // The passes' share of the load average as of `load_ms_`, counted to the last pass start
  // or end (the kernel's average: an exponential one with a minute's time constant).
  double load_ = 0;
  std::int64_t load_ms_ = 0;
  void count_load(bool running_until_now);
};

}  // namespace quillory::dictation
