/*
 * Decides how much of the encoder window a take gets and whether the outcome can stand.
 * transcribe_guarded sizes the window from the sample count, hands it to the caller's `run`, and
 * puts the returned Pass through doubt_about; any doubt costs a second run over the full window.
 * Nothing is kept between calls.
 */
#include "core/speech/fitted_window.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "core/frame/log.h"
#include "core/text/unicode_text.h"

namespace quillory::speech {

namespace {

constexpr double SAMPLES_PER_S = 16000.0;

std::string seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", s);
  return buf;
}

// Words by white space, folded: a loop that says "the cat, the cat. The cat" repeats itself.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  // Words that fold to nothing are dropped, so stray punctuation cannot break up a repeated run.
  for (const std::string& word : text::ascii_words(text))
    if (std::string f = text::folded_word(word); !f.empty()) words.push_back(std::move(f));
  return words;
}

std::string joined(const std::vector<Segment>& segments) {
  std::string text;
  for (const auto& s : segments) text += (text.empty() ? "" : " ") + s.text;
  return text;
}

}  // namespace

// A 5 s take may give 50 + 20 = 70 tokens; the constant keeps very short takes from being cut off.
int token_cap(double take_s) { return int(std::ceil(10.0 * take_s)) + 20; }

Window fitted_window(std::size_t n_samples, const WindowRule& rule) {
  const double take_s = double(n_samples) / SAMPLES_PER_S;
  if (take_s > rule.limit_s) return {};
  // With the default rule a 5 s take gets the 10 s floor, 500 frames; 12.3 s plus the margin is
  // 14.3, rounded up to 15 s, 750 frames.
  const double window_s = std::ceil(std::max(rule.floor_s, take_s + rule.margin_s));
  const int frames = std::min(FULL_WINDOW_FRAMES, int(window_s) * WINDOW_FRAMES_PER_S);
  return {frames, token_cap(take_s)};
}

Window preview_window(std::size_t n_samples) {
  const double take_s = double(n_samples) / SAMPLES_PER_S;
  Window window = fitted_window(n_samples, PREVIEW_WINDOW_RULE);
  // Replaces the looser cap: 3 s heard gives 12 + 8 = 20 tokens. Past the rule's limit the window
  // is the full one, yet this cap still applies.
  window.max_tokens = int(std::ceil(4.0 * take_s)) + 8;
  return window;
}

bool repeats_itself(std::string_view text) {
  const auto words = words_of(text);
  std::map<std::string, int> seen;
  // Written as `i + 3 <=` because `size() - 3` would wrap around for fewer than three words. Runs
  // overlap, so one word said five times in a row already counts as three.
  for (std::size_t i = 0; i + 3 <= words.size(); ++i) {
    const std::string gram = words[i] + ' ' + words[i + 1] + ' ' + words[i + 2];
    if (++seen[gram] >= 3) return true;
  }
  return false;
}

double compression_ratio(std::string_view text) {
  if (text.empty()) return 0;
  // compress2 reads `size` as the buffer's capacity and overwrites it with the compressed length.
  uLongf size = compressBound(uLong(text.size()));
  std::vector<Bytef> out(size);
  if (compress2(out.data(), &size, reinterpret_cast<const Bytef*>(text.data()), uLong(text.size()), 9) !=
      Z_OK)
    return 0;
  return double(text.size()) / double(size);
}

Doubt doubt_about(const Pass& pass) {
  if (pass.hit_cap) return Doubt::HitCap;
  const std::string text = joined(pass.segments);
  // Needs its own test: with no tokens the average log-probability is 0, which passes the floor,
  // and empty text has ratio 0.
  if (text.find_first_not_of(" \t\n\r") == std::string::npos) return Doubt::Empty;
  if (repeats_itself(text)) return Doubt::Repeated;
  if (compression_ratio(text) > COMPRESSION_RATIO_LIMIT) return Doubt::Compressible;
  if (pass.avg_logprob < LOGPROB_FLOOR) return Doubt::Unsure;
  return Doubt::None;
}

Pass transcribe_guarded(std::size_t n_samples, bool fitted, const std::function<Pass(const Window&)>& run) {
  const double take_s = double(n_samples) / SAMPLES_PER_S;
  const Window window = fitted ? fitted_window(n_samples) : Window{};
  // Either fitting is off or the take is past the limit; the guards are skipped, as there is no
  // wider window to fall back on.
  if (window.audio_ctx == 0) {
    log(tagged("Transcribe", "full window for a " + seconds(take_s) + " s take" +
                                 (fitted ? "" : " (fast short dictations off)")));
    return run(window);
  }
  log(tagged("Transcribe", "window " + seconds(double(window.audio_ctx) / WINDOW_FRAMES_PER_S) + " s for a " +
                               seconds(take_s) + " s take"));
  Pass pass = run(window);
  std::string why;
  switch (doubt_about(pass)) {
    case Doubt::None:
      return pass;
    case Doubt::HitCap:
      why = "ran to its " + std::to_string(window.max_tokens) + "-token cap";
      break;
    case Doubt::Empty:
      why = "gave no text";
      break;
    case Doubt::Repeated:
      why = "repeated itself";
      break;
    case Doubt::Compressible:
      why = "gave text that compresses " + seconds(compression_ratio(joined(pass.segments))) + " to 1";
      break;
    case Doubt::Unsure:
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.2f", pass.avg_logprob);
      why = std::string("was unsure (average log-probability ") + buf + ")";
      break;
  }
  log(tagged("Transcribe", "fitted window " + why + "; full window used"));
  // Uncapped, and returned without another look, so a take costs at most two passes.
  return run(Window{});
}

}  // namespace quillory::speech
