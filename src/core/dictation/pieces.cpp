#include "core/dictation/pieces.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <set>
#include <sstream>
#include <utility>

#include "core/frame/files.h"
#include "core/frame/log.h"
#include "core/frame/strings.h"
#include "core/frame/workers.h"
#include "core/history/history.h"
#include "core/speech/audio_file.h"
#include "core/speech/engine.h"
#include "core/text/unicode_text.h"

namespace fs = std::filesystem;

namespace quillory::dictation {

namespace {

constexpr double FRAME_S = double(speech::FOLLOW_FRAME) / speech::SAMPLE_RATE;

std::size_t frames_of(double seconds) { return std::size_t(seconds / FRAME_S + 0.999); }
std::size_t samples_of(double seconds) { return std::size_t(seconds * speech::SAMPLE_RATE); }

std::string seconds_text(std::size_t sample) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", double(sample) / speech::SAMPLE_RATE);
  return text;
}

// The words a capitalised word after a cut may be lower-cased as: the commonest English words
// that are never names. Other words are lower-cased only when the take has them in lower case.
const std::set<std::string, std::less<>>& common_words() {
  static const std::set<std::string, std::less<>> words = {
      "a",    "about", "after",   "again", "all",    "also",  "an",    "and",  "any",   "are",   "as",
      "at",   "be",    "because", "been",  "before", "but",   "by",    "can",  "could", "did",   "do",
      "does", "each",  "even",    "every", "for",    "from",  "had",   "has",  "have",  "he",    "her",
      "here", "him",   "his",     "how",   "if",     "in",    "into",  "is",   "it",    "its",   "just",
      "like", "maybe", "more",    "most",  "my",     "no",    "not",   "now",  "of",    "on",    "one",
      "only", "or",    "other",   "our",   "out",    "over",  "so",    "some", "still", "such",  "than",
      "that", "the",   "their",   "them",  "then",   "there", "these", "they", "this",  "those", "though",
      "to",   "too",   "under",   "until", "up",     "us",    "very",  "was",  "we",    "well",  "were",
      "what", "when",  "where",   "which", "while",  "who",   "why",   "will", "with",  "would", "yet",
      "you",  "your"};
  return words;
}

bool ends_a_sentence(std::string_view text) {
  text = strings::strip(text);
  while (!text.empty() && (text.back() == '"' || text.back() == '\'' || text.back() == ')'))
    text.remove_suffix(1);
  if (text.ends_with("…")) return true;
  return !text.empty() && (text.back() == '.' || text.back() == '!' || text.back() == '?');
}

// Where the first `n` words of `text` end (the white space after them skipped).
std::size_t after_words(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  for (std::size_t word = 0; word < n; ++word) {
    while (at < text.size() && space(text[at])) ++at;
    while (at < text.size() && !space(text[at])) ++at;
  }
  while (at < text.size() && space(text[at])) ++at;
  return at;
}

// `right` without the run of words that repeats the end of `left`, the longest first.
std::string drop_repeat(const std::string& left, const std::string& right, int max_words) {
  const std::vector<std::string> l = text::ascii_words(left), r = text::ascii_words(right);
  for (std::size_t n = std::min({std::size_t(max_words), l.size(), r.size()}); n >= 1; --n) {
    bool same = true;
    for (std::size_t i = 0; i < n && same; ++i)
      same = text::folded_word(l[l.size() - n + i]) == text::folded_word(r[i]) &&
             !text::folded_word(r[i]).empty();
    if (same) return right.substr(after_words(right, n));
  }
  return right;
}

// "The" → "the" when the word is common or the take also has it in lower case; never "I".
std::string lowered_start(const std::string& piece, const std::string& whole_take) {
  const std::size_t end = after_words(piece, 1);
  std::string word(strings::strip(std::string_view(piece).substr(0, end)));
  std::string core = text::folded_word(word);
  if (core.empty() || word.empty() || !(word[0] >= 'A' && word[0] <= 'Z')) return piece;
  if (core == "i" || core.starts_with("i'")) return piece;
  // Only a capital at the start: "NASA" and "McDonald" stay.
  for (std::size_t i = 1; i < word.size(); ++i)
    if (word[i] >= 'A' && word[i] <= 'Z') return piece;
  bool known = common_words().contains(core);
  if (!known) {
    for (const std::string& other : text::ascii_words(whole_take))
      if (!other.empty() && other[0] >= 'a' && other[0] <= 'z' && text::folded_word(other) == core) {
        known = true;
        break;
      }
  }
  if (!known) return piece;
  std::string out = piece;
  const std::size_t first = out.find_first_not_of(" \t\n\r");
  out[first] = char(out[first] - 'A' + 'a');
  return out;
}

bool english(const config::Settings& settings) {
  const std::string language = config::View(settings).language();
  return language == "en" || language.starts_with("en-") || language.starts_with("en_");
}

std::string committed_with(const std::string& committed, const PieceText& piece) {
  if (!piece.speech || piece.text.empty()) return committed;
  return committed.empty() ? piece.text : committed + " " + piece.text;
}

// A piece's pass with the prompt of the take so far.
PieceText run_piece(PieceSpeech& speech, const std::vector<float>& samples, const config::Settings& settings,
                    const std::optional<std::string>& vocabulary, const std::string& committed,
                    bool prompt_next, const std::atomic<bool>* abort) {
  return speech.transcribe(samples, settings, piece_prompt(vocabulary, prompt_next ? committed : ""), abort);
}

std::vector<float> slice(const std::vector<float>& all, const PieceSpan& span) {
  const std::size_t from = std::min(span.from, all.size());
  const std::size_t to = span.to == 0 ? all.size() : std::min(span.to, all.size());
  return {all.begin() + long(from), all.begin() + long(std::max(from, to))};
}

}  // namespace

const char* cut_kind_name(CutKind kind) {
  switch (kind) {
    case CutKind::Pause:
      return "pause";
    case CutKind::ShortPause:
      return "short pause";
    case CutKind::Hard:
      return "hard";
  }
  return "pause";
}

std::vector<PieceSpan> piece_spans(const std::vector<Cut>& cuts, const PieceRules& rules) {
  std::vector<PieceSpan> spans;
  std::size_t from = 0;
  for (const Cut& cut : cuts) {
    spans.push_back({from, cut.at});
    const std::size_t overlap = cut.kind == CutKind::Hard ? samples_of(rules.hard_overlap_s) : 0;
    from = cut.at - std::min(cut.at, overlap);
  }
  spans.push_back({from, 0});
  return spans;
}

// ---- Segmenter --------------------------------------------------------------------------

std::optional<Cut> Segmenter::add(const speech::HeardFrame& frame) {
  frames_.push_back(frame);
  if (frame.is_speech()) {
    ++open_speech_;
    silent_run_ = 0;
  } else {
    ++silent_run_;
  }
  return decide();
}

double Segmenter::trailing_silence_s() const { return double(silent_run_) * FRAME_S; }

std::size_t Segmenter::open_from() const { return piece_spans(cuts_, rules_).back().from; }

Cut Segmenter::cut_at(std::size_t sample, CutKind kind) {
  const Cut cut{sample, kind};
  cuts_.push_back(cut);
  open_frame_ = (sample + speech::FOLLOW_FRAME - 1) / speech::FOLLOW_FRAME;
  open_speech_ = 0;
  for (std::size_t f = open_frame_; f < frames_.size(); ++f) open_speech_ += frames_[f].is_speech() ? 1 : 0;
  return cut;
}

std::optional<Cut> Segmenter::decide() {
  const std::size_t n = frames_.size();
  const std::size_t pause = std::min(silent_run_, n - std::min(n, open_frame_));
  // A real pause after enough speech: the cut in its middle.
  if (double(open_speech_) * FRAME_S >= rules_.min_speech_s && pause >= frames_of(rules_.pause_s))
    return cut_at((n - pause + n) * speech::FOLLOW_FRAME / 2, CutKind::Pause);
  // A piece grows only while the writer speaks: its length runs from its first speech, and a
  // real pause (the final pass's, or one before a short piece's next words) is never cut in.
  if (open_speech_ == 0 || silent_run_ >= frames_of(rules_.pause_s)) return std::nullopt;
  std::size_t first = open_frame_;
  while (!frames_[first].is_speech()) ++first;
  if (n < first + frames_of(rules_.max_s)) return std::nullopt;
  // Too long: the longest short pause in the last seconds…
  const std::size_t look_from = std::max(open_frame_, n - std::min(n, frames_of(rules_.short_look_s)));
  std::size_t best_from = 0, best_length = 0;
  for (std::size_t f = look_from; f < n;) {
    if (frames_[f].is_speech()) {
      ++f;
      continue;
    }
    std::size_t end = f;
    while (end < n && !frames_[end].is_speech()) ++end;
    if (end - f > best_length) best_from = f, best_length = end - f;
    f = end;
  }
  if (best_length > 0 && double(best_length) * FRAME_S >= rules_.short_pause_s)
    return cut_at((2 * best_from + best_length) * speech::FOLLOW_FRAME / 2, CutKind::ShortPause);
  // … or the quietest moment, inside speech: the next piece starts earlier to hear it whole.
  const std::size_t quiet_from = std::max(open_frame_, n - std::min(n, frames_of(rules_.quiet_look_s)));
  std::size_t quietest = quiet_from;
  for (std::size_t f = quiet_from; f < n; ++f)
    if (frames_[f].quiet_level < frames_[quietest].quiet_level) quietest = f;
  return cut_at(quietest * speech::FOLLOW_FRAME + frames_[quietest].quiet_at, CutKind::Hard);
}

// ---- Joining ----------------------------------------------------------------------------

std::string join_pieces(const std::vector<std::string>& texts, const std::vector<Cut>& cuts, bool english,
                        const PieceRules& rules) {
  std::string whole;
  for (const std::string& text : texts) whole += " " + text;
  std::string joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string piece(strings::strip(texts[i]));
    if (i > 0 && !joined.empty() && !piece.empty()) {
      const Cut& cut = cuts.at(i - 1);
      if (cut.kind == CutKind::Hard)
        piece = std::string(strings::strip(drop_repeat(joined, piece, rules.max_repeat_words)));
      if (english && !piece.empty() && !ends_a_sentence(joined)) piece = lowered_start(piece, whole);
    }
    if (piece.empty()) continue;
    joined += (joined.empty() ? "" : " ") + piece;
  }
  return joined;
}

std::optional<std::string> piece_prompt(const std::optional<std::string>& vocabulary,
                                        const std::string& committed, const PieceRules& rules) {
  std::string tail(strings::strip(committed));
  if (tail.size() > rules.prompt_chars) {
    tail = tail.substr(tail.size() - rules.prompt_chars);
    // From the next whole word: never half a word or half a character.
    const std::size_t space = tail.find(' ');
    tail = space == std::string::npos ? "" : tail.substr(space + 1);
  }
  std::string prompt = vocabulary.value_or("");
  if (!tail.empty()) prompt += (prompt.empty() ? "" : " ") + tail;
  if (prompt.empty()) return std::nullopt;
  return prompt;
}

// ---- Cut points beside the audio ----------------------------------------------------------

fs::path cuts_file(const fs::path& audio) { return fs::path(audio.string() + history::CUTS_SUFFIX); }

void write_cuts(const fs::path& audio, const std::vector<Cut>& cuts) {
  std::string text;
  for (const Cut& cut : cuts) text += std::to_string(cut.at) + " " + cut_kind_name(cut.kind) + "\n";
  files::write_file_atomically(cuts_file(audio), text, files::PRIVATE);
}

std::vector<Cut> read_cuts(const fs::path& audio) {
  std::vector<Cut> cuts;
  try {
    std::istringstream in(files::read_file(cuts_file(audio)));
    std::string line;
    while (std::getline(in, line)) {
      const std::size_t space = line.find(' ');
      if (space == std::string::npos || space == 0) return {};
      std::size_t at = 0;
      for (std::size_t i = 0; i < space; ++i) {
        if (line[i] < '0' || line[i] > '9' || at > (std::size_t(1) << 40)) return {};
        at = at * 10 + std::size_t(line[i] - '0');
      }
      const std::string kind = line.substr(space + 1);
      const CutKind k = kind == "hard"          ? CutKind::Hard
                        : kind == "short pause" ? CutKind::ShortPause
                                                : CutKind::Pause;
      // Cuts go forward: a file that says otherwise is not ours to trust.
      if (!cuts.empty() && at <= cuts.back().at) return {};
      cuts.push_back({at, k});
    }
  } catch (const std::exception&) {
    return {};
  }
  return cuts;
}

// ---- Finishing ----------------------------------------------------------------------------

void finish_take(std::shared_ptr<PieceSpeech> speech, PieceHandoff handoff, fs::path wav,
                 config::Settings settings, std::optional<std::string> vocabulary, PieceFinish done) {
  workers::start([speech = std::move(speech), handoff = std::move(handoff), wav = std::move(wav),
                  settings = std::move(settings), vocabulary = std::move(vocabulary),
                  done = std::move(done)] {
    const auto stop_final = [&] {
      if (handoff.final_abort) handoff.final_abort->store(true);
    };
    try {
      std::vector<std::string> texts;
      bool heard_any = false;
      std::string committed;
      bool prompt_next = true;
      for (std::size_t i = 0; i < handoff.pieces.size(); ++i) {
        const PassOutcome& out = handoff.pieces[i].get();
        if (!out.text) {
          log(tagged("Pieces", "piece " + std::to_string(i + 1) + " failed (" +
                                   (out.error.empty() ? std::string("stopped") : out.error) +
                                   "); the take is transcribed whole"));
          stop_final();
          return done.whole_take();
        }
        texts.push_back(out.text->speech ? out.text->text : "");
        heard_any = heard_any || out.text->speech;
        committed = out.committed;
        prompt_next = out.prompt_next;
      }
      const std::vector<float> all = speech->read(wav);
      std::optional<PieceText> last;
      if (handoff.final_pass) {
        // Speech after the final pass began makes it the wrong text: the audio the follower
        // had not judged yet is judged now.
        bool resumed = false;
        if (handoff.in_flight)
          for (const auto& frame : handoff.in_flight->get()) resumed = resumed || frame.is_speech();
        if (!resumed && handoff.following && handoff.following->follower && all.size() > handoff.sent_to) {
          const std::vector<float> tail(all.begin() + long(handoff.sent_to), all.end());
          for (const auto& frame : handoff.following->follower->follow(tail))
            resumed = resumed || frame.is_speech();
        }
        if (resumed) {
          stop_final();
          log(tagged("Pieces",
                     "release: speech after the final pass began; the last piece is transcribed again"));
        } else {
          const bool ready =
              handoff.final_pass->wait_for(std::chrono::seconds(0)) == std::future_status::ready;
          const PassOutcome& out = handoff.final_pass->get();
          if (out.text) last = out.text;
          log(tagged("Pieces", std::string("release: the final pass was ") +
                                   (!out.text ? "stopped; the last piece is transcribed again"
                                    : ready   ? "done"
                                              : "still running; its text is used")));
        }
      }
      if (!last) {
        const PieceSpan open = piece_spans(handoff.cuts).back();
        last = run_piece(*speech, slice(all, open), settings, vocabulary, committed, prompt_next, nullptr);
      }
      texts.push_back(last->speech ? last->text : "");
      heard_any = heard_any || last->speech;
      if (!heard_any) return done.on_no_speech();
      if (!handoff.cuts.empty() && done.keep_cuts) {
        try {
          done.keep_cuts(handoff.cuts);
        } catch (const std::exception& e) {
          log(tagged("Pieces", std::string("the cut points could not be kept: ") + e.what()));
        }
      }
      done.on_raw(join_pieces(texts, handoff.cuts, english(settings)));
    } catch (const std::exception& e) {
      stop_final();
      done.on_error(e.what());
    }
  });
}

void replay_take(std::shared_ptr<PieceSpeech> speech, fs::path wav, config::Settings settings,
                 std::optional<std::string> vocabulary, PieceFinish done) {
  workers::start([speech = std::move(speech), wav = std::move(wav), settings = std::move(settings),
                  vocabulary = std::move(vocabulary), done = std::move(done)] {
    const std::vector<Cut> cuts = read_cuts(wav);
    if (cuts.empty()) return done.whole_take();
    std::vector<std::string> texts;
    bool heard_any = false;
    std::string committed;
    bool prompt_next = true;
    try {
      const std::vector<float> all = speech->read(wav);
      log(tagged("Pieces", "retry replays " + std::to_string(cuts.size() + 1) + " pieces"));
      for (const PieceSpan& span : piece_spans(cuts)) {
        const PieceText piece =
            run_piece(*speech, slice(all, span), settings, vocabulary, committed, prompt_next, nullptr);
        texts.push_back(piece.speech ? piece.text : "");
        heard_any = heard_any || piece.speech;
        committed = committed_with(committed, piece);
        prompt_next = piece.trusted;
      }
    } catch (const std::exception& e) {
      log(tagged("Pieces",
                 std::string("a replayed piece failed (") + e.what() + "); the take is transcribed whole"));
      return done.whole_take();
    }
    if (!heard_any) return done.on_no_speech();
    done.on_raw(join_pieces(texts, cuts, english(settings)));
  });
}

// ---- PieceTake --------------------------------------------------------------------------

PieceTake::PieceTake(std::shared_ptr<PieceSpeech> speech, Scheduler& scheduler, config::Settings settings,
                     std::optional<std::string> vocabulary, OnPass on_pass, FollowRules follow,
                     PieceRules rules)
    : speech_(std::move(speech)),
      scheduler_(scheduler),
      settings_(std::move(settings)),
      vocabulary_(std::move(vocabulary)),
      on_pass_(std::move(on_pass)),
      follow_(std::move(follow)),
      rules_(rules),
      back_(this, scheduler.poster()),
      segmenter_(rules),
      stop_(std::make_shared<std::atomic<bool>>(false)) {
  tick_job_ = scheduler_.after(FOLLOW_MS, [this] { tick(); });
}

PieceTake::~PieceTake() {
  if (tick_job_) scheduler_.cancel(*tick_job_);
  if (released_) return;
  stop_->store(true);
  if (final_abort_) final_abort_->store(true);
}

PieceHandoff PieceTake::release() {
  if (tick_job_) scheduler_.cancel(*std::exchange(tick_job_, std::nullopt));
  ++generation_;
  released_ = true;
  PieceHandoff handoff;
  if (follow_.pieces) handoff.cuts = segmenter_.cuts();
  handoff.pieces = pieces_;
  handoff.final_pass = final_pass_;
  handoff.final_to = final_to_;
  handoff.final_abort = final_abort_;
  handoff.followed_to = segmenter_.frames() * speech::FOLLOW_FRAME;
  handoff.sent_to = sent_;
  handoff.in_flight = in_flight_;
  handoff.following = following_;
  handoff.stop = stop_;
  return handoff;
}

void PieceTake::tick() {
  tick_job_ = scheduler_.after(FOLLOW_MS, [this] { tick(); });
  if (in_flight_ || no_follower_) return;
  std::vector<float> audio = speech_->captured(sent_);
  if (audio.size() < speech::FOLLOW_FRAME) return;
  sent_ += audio.size();
  auto promise = std::make_shared<std::promise<std::vector<speech::HeardFrame>>>();
  in_flight_ = promise->get_future().share();
  workers::start([speech = speech_, following = following_, audio = std::move(audio), promise,
                  back = back_.to_owner(), generation = generation_] {
    std::vector<speech::HeardFrame> frames;
    try {
      if (!following->made) {
        following->made = true;
        following->follower = speech->follower();
      }
      if (following->follower) frames = following->follower->follow(audio);
    } catch (const std::exception& e) {
      log(tagged("Pieces", std::string("following the take failed: ") + e.what()));
      following->follower.reset();
    }
    const bool none = !following->follower;
    promise->set_value(frames);
    back([generation, frames = std::move(frames), none](PieceTake& take) mutable {
      take.followed(generation, std::move(frames), none);
    });
  });
}

void PieceTake::followed(std::uint64_t generation, std::vector<speech::HeardFrame> frames, bool no_follower) {
  if (generation != generation_) return;
  in_flight_.reset();
  if (no_follower) {
    no_follower_ = true;
    log(tagged("Pieces", "no voice-activity model to follow the take; it is transcribed after the release"));
    return;
  }
  for (const speech::HeardFrame& frame : frames) {
    heard_speech_ = heard_speech_ || frame.is_speech();
    if (frame.is_speech() && final_pass_) abort_final("speech resumed");
    const auto cut = segmenter_.add(frame);
    if (!follow_.pieces) continue;
    if (cut) start_piece(*cut);
    if (!final_pass_ && segmenter_.open_has_speech() &&
        segmenter_.trailing_silence_s() >= rules_.final_silence_s)
      start_final();
  }
  // Told once; the controller ends the take from a post of its own.
  if (follow_.stop_after_s > 0 && heard_speech_ && !silence_said_ &&
      segmenter_.trailing_silence_s() >= follow_.stop_after_s && follow_.on_silence) {
    silence_said_ = true;
    follow_.on_silence();
  }
}

void PieceTake::start_piece(const Cut& cut) {
  const auto spans = piece_spans(segmenter_.cuts(), rules_);
  const PieceSpan piece = spans[spans.size() - 2];
  const std::size_t number = spans.size() - 1;
  log(tagged("Pieces", "piece " + std::to_string(number) + " cut at " + seconds_text(cut.at) + " (" +
                           cut_kind_name(cut.kind) + ")"));
  // A pause that ends a piece is the one that began its final pass: that pass is the piece's.
  // Another cut may fall before audio that pass heard.
  if (final_pass_ && cut.kind != CutKind::Pause) abort_final("the piece was cut before its end");
  if (final_pass_) {
    log(tagged("Pieces", "piece " + std::to_string(number) + " is the final pass begun in its pause"));
    pieces_.push_back(*std::exchange(final_pass_, std::nullopt));
  } else {
    std::vector<float> audio = speech_->audio(piece.from);
    audio.resize(std::min(audio.size(), piece.to - piece.from));
    pieces_.push_back(run_pass(std::move(audio), stop_, "piece " + std::to_string(number)));
  }
  last_ = pieces_.back();
  if (on_pass_) on_pass_(running_ > 0, spans.back().from);
}

void PieceTake::start_final() {
  std::vector<float> audio = speech_->audio(segmenter_.open_from());
  final_to_ = segmenter_.open_from() + audio.size();
  final_abort_ = std::make_shared<std::atomic<bool>>(stop_->load());
  log(tagged("Pieces", "final pass started at " + seconds_text(final_to_)));
  final_pass_ = run_pass(std::move(audio), final_abort_, "final pass");
  if (on_pass_) on_pass_(true, std::nullopt);
}

void PieceTake::abort_final(const char* why) {
  final_abort_->store(true);
  final_pass_.reset();
  ++finals_aborted_;
  log(tagged("Pieces", std::string("final pass aborted: ") + why));
}

PassFuture PieceTake::run_pass(std::vector<float> samples, std::shared_ptr<std::atomic<bool>> abort,
                               std::string label) {
  auto promise = std::make_shared<std::promise<PassOutcome>>();
  PassFuture future = promise->get_future().share();
  ++running_;
  workers::start([speech = speech_, settings = settings_, vocabulary = vocabulary_, previous = last_,
                  samples = std::move(samples), abort = std::move(abort), promise, label = std::move(label),
                  back = back_.to_owner()] {
    PassOutcome out;
    try {
      const PassOutcome* before = previous ? &previous->get() : nullptr;
      if (before && !before->text) {
        out.error = before->error;  // an earlier piece failed: the take goes whole anyway
      } else if (!abort->load()) {
        const std::string committed = before ? before->committed : "";
        const auto start = std::chrono::steady_clock::now();
        const PieceText text = run_piece(*speech, samples, settings, vocabulary, committed,
                                         !before || before->prompt_next, abort.get());
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        log(tagged("Pieces", label + " transcribed in " + std::to_string(ms.count()) + " ms"));
        out.committed = committed_with(committed, text);
        out.prompt_next = text.trusted;
        out.text = text;
      }
    } catch (const speech::Stopped&) {
    } catch (const std::exception& e) {
      out.error = e.what();
    } catch (...) {
      out.error = "unknown error";
    }
    promise->set_value(std::move(out));
    back([](PieceTake& take) { take.pass_done(); });
  });
  return future;
}

void PieceTake::pass_done() {
  ++passes_done_;
  if (--running_ == 0 && on_pass_) on_pass_(false, std::nullopt);
}

}  // namespace quillory::dictation
