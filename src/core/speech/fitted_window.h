#pragma once
// The fitted encoder window: whisper.cpp encodes a 30 s window however short the take, so a
// short take is encoded over a window fitted to its length (`audio_ctx`), with guards that
// send a doubtful result through the full window again. Decisions only; the engine runs the
// passes (engine.h).

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillory::speech {

struct Segment {
  std::string text;
  double start_s = 0, end_s = 0;
};

// Measured with whisper.cpp 1.9.1 and small-shaped random weights (5 s take, 20 tokens, one
// thread): a 30 s window costs 12.1 s (f16), a 10 s window 3.8 s, a 5 s + 64-frame window
// 2.5 s. Public reports show the risk: too small a margin made stock Whisper models repeat
// themselves or never stop (whisper.cpp #1951, #1117; FUTO whisper-acft #5: 318 % word error
// rate without a margin, 19 % with 64 frames); an open-source engine that fitted only short
// takes, with a 10 s floor and a 2 s margin, saw no error-rate change on 26 clips, while
// fitting long-form audio destroyed it. Hence a floor, a margin, and a limit past which the
// full window stays.
struct WindowRule {
  double floor_s = 10.0;  // never a shorter window
  double margin_s = 2.0;  // silence after the take's end inside the window
  double limit_s = 25.0;  // longer takes keep the full window
};
inline constexpr WindowRule WINDOW_RULE{};

inline constexpr int WINDOW_FRAMES_PER_S = 50;   // encoder positions per second of audio
inline constexpr int FULL_WINDOW_FRAMES = 1500;  // 30 s

// One pass of the encoder and decoder: `audio_ctx` encoder frames (0 = the full 30 s) and at
// most `max_tokens` decoded tokens (0 = no cap).
struct Window {
  int audio_ctx = 0;
  int max_tokens = 0;
  bool operator==(const Window&) const = default;
};

// The window for a take of `n_samples` 16 kHz samples: take + margin, at least the floor,
// rounded up to whole seconds, with a token cap; the full window (no cap) past the limit.
Window fitted_window(std::size_t n_samples, const WindowRule& rule = WINDOW_RULE);

// Generous: real speech gives about 3 tokens a second; a decoder past this is looping.
int token_cap(double take_s);

// A live preview's pass over the `n_samples` heard so far: a window fitted closer than the
// final one (a preview that loops or stops short is replaced a second later, and its cost
// recurs every second), and a token cap near what speech gives, 4 a second plus 8.
inline constexpr WindowRule PREVIEW_WINDOW_RULE{5.0, 1.0, 25.0};
Window preview_window(std::size_t n_samples);

// What a pass gave, as the guards see it.
struct Pass {
  std::vector<Segment> segments;
  bool hit_cap = false;    // the decoder reached the window's max_tokens
  double avg_logprob = 0;  // mean log-probability of the decoded tokens (0 when none)
  // With no language given: the one detected, and every language's probability (code, p).
  std::string language;
  std::vector<std::pair<std::string, float>> language_probs;
};

// Why a fitted pass is not trusted. No text at all counts too: a dictation holds speech (and
// heard as silence it is the worst answer), so the full window gets to hear it as well. The thresholds are
// Whisper's own temperature-fallback ones: compression ratio above 2.4, average log-probability below -1.0.
enum class Doubt { None, HitCap, Empty, Repeated, Compressible, Unsure };
inline constexpr double COMPRESSION_RATIO_LIMIT = 2.4;
inline constexpr double LOGPROB_FLOOR = -1.0;

Doubt doubt_about(const Pass& pass);
// Some run of three words (case and surrounding punctuation aside) occurs three or more times.
bool repeats_itself(std::string_view text);
// Bytes of the text over bytes of its zlib compression (Whisper's measure of looping text).
double compression_ratio(std::string_view text);

// Runs the take through `run`: with `fitted`, first over its fitted window, then — when the
// guards doubt that pass — once more over the full window, whose result is used; without it
// (or past the limit) over the full window only. Logs the window and any fallback
// ("[Transcribe] …"). `run` may throw; that ends the transcription.
Pass transcribe_guarded(std::size_t n_samples, bool fitted, const std::function<Pass(const Window&)>& run);

}  // namespace quillory::speech
