#include "core/dictation/live_preview.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/frame/workers.h"
#include "core/speech/audio_file.h"
#include "core/text/unicode_text.h"

namespace quillory::dictation {

namespace {

// "Hello," and "hello" are one word to the agreement: a pass over more audio often changes
// the punctuation at the end of what it heard before.
std::string folded(const std::string& word) {
  std::string out = text::folded_word(word);
  return out.empty() ? word : out;
}

std::string joined(std::vector<std::string>::const_iterator from,
                   std::vector<std::string>::const_iterator to) {
  std::string text;
  for (auto it = from; it != to; ++it) text += (text.empty() ? "" : " ") + *it;
  return text;
}

}  // namespace

// ---- LocalAgreement -------------------------------------------------------------------

PreviewText LocalAgreement::text() const {
  const std::size_t from = std::min(span_stable_, last_.size());
  return {joined(stable_.begin(), stable_.end()), joined(last_.begin() + long(from), last_.end())};
}

PreviewText LocalAgreement::add(std::string_view hypothesis) {
  std::vector<std::string> words = text::ascii_words(hypothesis);
  std::size_t common = 0;
  while (common < words.size() && common < last_.size() && folded(words[common]) == folded(last_[common]))
    ++common;
  // Agreed words past the stable ones become stable; fewer never take any back.
  for (std::size_t i = span_stable_; i < common; ++i) stable_.push_back(words[i]);
  span_stable_ = std::max(span_stable_, common);
  last_ = std::move(words);
  return text();
}

PreviewText LocalAgreement::close_span() {
  for (std::size_t i = span_stable_; i < last_.size(); ++i) stable_.push_back(last_[i]);
  last_.clear();
  span_stable_ = 0;
  return text();
}

void LocalAgreement::reset() { *this = LocalAgreement(); }

// ---- LivePreview ----------------------------------------------------------------------

PreviewPlace preview_place(const config::Settings& settings) {
  const std::string place = config::View(settings).live_preview();
  if (place == "window") return PreviewPlace::Window;
  if (place == "overlay") return PreviewPlace::Overlay;
  return PreviewPlace::Off;
}

LivePreview::LivePreview(std::shared_ptr<PreviewSpeech> speech, Scheduler& scheduler, Show show,
                         PreviewRules rules)
    : speech_(std::move(speech)),
      scheduler_(scheduler),
      show_(std::move(show)),
      rules_(rules),
      back_(this, scheduler.poster()),
      step_ms_(rules.step_ms) {}

LivePreview::~LivePreview() { halt(true); }

bool LivePreview::start(const config::Settings& settings) {
  stop();
  passes_of_take_ = speech_->passes(settings);
  if (!passes_of_take_) return false;
  running_ = true;
  step_ms_ = rules_.step_ms;
  passes_ = skipped_ = paused_ = held_steps_ = 0;
  held_ = false;
  tick_job_ = scheduler_.after(step_ms_, [this] { tick(); });
  return true;
}

// Between two events the share decays, and while a pass ran it moves towards 1.
void LivePreview::count_load(bool running_until_now) {
  const std::int64_t now = scheduler_.now_ms();
  const double fade = std::exp(-double(std::max<std::int64_t>(0, now - load_ms_)) / 60000.0);
  load_ = load_ * fade + (running_until_now ? 1.0 - fade : 0.0);
  load_ms_ = now;
}

double LivePreview::load() const {
  const double fade = std::exp(-double(std::max<std::int64_t>(0, scheduler_.now_ms() - load_ms_)) / 60000.0);
  return load_ * fade + (in_flight_ ? 1.0 - fade : 0.0);
}

void LivePreview::stop() { halt(false); }

void LivePreview::halt(bool here) {
  if (running_) count_load(in_flight_);
  ++take_;
  if (abort_) abort_->store(true);
  abort_.reset();
  if (tick_job_) scheduler_.cancel(*tick_job_);
  tick_job_.reset();
  running_ = false;
  in_flight_ = false;
  // Freeing a whisper state takes a while: never on the UI thread at the release. A pass still
  // running holds its own reference and lets it go on its worker.
  if (passes_of_take_ && !here)
    workers::start([passes = std::move(passes_of_take_)]() mutable {
      workers::give_way();
      passes.reset();
    });
  passes_of_take_.reset();
  span_from_ = pass_frames_ = heard_frames_ = 0;
  agreement_.reset();
  shown_ = {};
}

void LivePreview::hold(bool held, std::optional<std::size_t> cut) {
  held_ = held;
  if (!running_ || !cut) return;
  // What was heard up to the cut is that piece's now; its words stay as shown. A pass still
  // out heard audio before the cut: it is dropped.
  count_load(in_flight_);
  ++take_;
  if (abort_) abort_->store(true);
  abort_.reset();
  in_flight_ = false;
  span_from_ = std::max(span_from_, *cut);
  heard_frames_ = 0;
  shown_ = agreement_.close_span();
  if (show_) show_(shown_);
}

void LivePreview::tick() {
  tick_job_ = scheduler_.after(step_ms_, [this] { tick(); });
  if (in_flight_) {
    ++skipped_;
    return;
  }
  if (held_) {
    ++held_steps_;
    return;
  }
  // Loaded: other work keeps every core busy (the passes' own share left out).
  if (const auto machine = speech_->machine_load();
      machine && machine->average - load() >= double(machine->cores)) {
    ++paused_;
    // Said once, while nothing else shows; the next pass's words replace it.
    if (shown_.empty() && shown_.note.empty()) {
      shown_.note = PAUSED_NOTE;
      if (show_) show_(shown_);
    }
    return;
  }
  std::vector<float> audio = speech_->audio(span_from_);
  const auto span = std::size_t(rules_.span_s * speech::SAMPLE_RATE);
  if (audio.size() > span) {
    // The span is full: what its last pass heard is done with; the next span starts where
    // that pass ended (or, if none came back, keeps only the newest audio).
    const std::size_t done = heard_frames_ > 0 ? heard_frames_ : audio.size() - span;
    audio.erase(audio.begin(), audio.begin() + long(std::min(done, audio.size())));
    span_from_ += done;
    heard_frames_ = 0;
    shown_ = agreement_.close_span();
    if (audio.size() > span) {  // audio no pass came back for: only the newest is heard
      span_from_ += audio.size() - span;
      audio.erase(audio.begin(), audio.end() - long(span));
    }
  }
  if (audio.size() < std::size_t(rules_.min_audio_s * speech::SAMPLE_RATE)) return;

  count_load(false);
  in_flight_ = true;
  started_ms_ = scheduler_.now_ms();
  pass_frames_ = audio.size();
  abort_ = std::make_shared<std::atomic<bool>>(false);
  workers::start([passes = passes_of_take_, audio = std::move(audio), abort = abort_, back = back_.to_owner(),
                  take = take_]() mutable {
    // Only CPU time nothing else wants: a pass still encoding at the release never slows the
    // writer's transcription.
    workers::give_way();
    std::optional<std::string> text;
    try {
      text = passes->run(audio, *abort);
    } catch (...) {
    }
    // Released here, on the worker: the last pass of a take frees its whisper state.
    passes.reset();
    back([take, text = std::move(text)](LivePreview& preview) { preview.finished(take, text); });
  });
}

void LivePreview::finished(std::uint64_t take, std::optional<std::string> text) {
  if (take != take_ || !running_) return;
  count_load(true);
  in_flight_ = false;
  abort_.reset();
  ++passes_;
  // A pass slower than its step would leave every other step skipped: the step grows to
  // the pass's time, rounded up to whole steps.
  const auto took = scheduler_.now_ms() - started_ms_;
  if (took > step_ms_) {
    const auto steps = (took + rules_.step_ms - 1) / rules_.step_ms;
    step_ms_ = int(std::clamp<std::int64_t>(steps * rules_.step_ms, rules_.step_ms, rules_.max_step_ms));
  }
  if (!text) return;
  heard_frames_ = pass_frames_;
  shown_ = agreement_.add(*text);
  if (show_) show_(shown_);
}

}  // namespace quillory::dictation
