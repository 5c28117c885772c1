#include "core/speech/voice_activity.h"

#include "core/speech/audio_file.h"

#include <algorithm>
#include <cmath>

namespace quillory::speech {

std::vector<float> drop_long_silences(const std::vector<float>& samples) {
  const std::size_t frame = std::size_t(FRAME_S * SAMPLE_RATE);
  const std::size_t n_frames = (samples.size() + frame - 1) / frame;
  if (n_frames == 0) return {};
  std::vector<double> level(n_frames);
  for (std::size_t f = 0; f < n_frames; ++f) {
    const std::size_t a = f * frame, b = std::min(samples.size(), a + frame);
    double sum = 0;
    for (std::size_t i = a; i < b; ++i) sum += double(samples[i]) * samples[i];
    level[f] = 10 * std::log10(std::max(sum / double(b - a), 1e-12));
  }
  std::vector<double> sorted = level;
  const std::size_t p95 = std::min(n_frames - 1, n_frames * 95 / 100);
  std::nth_element(sorted.begin(), sorted.begin() + long(p95), sorted.end());
  const double threshold = std::max(FLOOR_DBFS, sorted[p95] - DYNAMIC_RANGE_DB);

  // Keep every frame within PADDING_S of speech, and every pause up to MAX_SILENCE_S.
  const long pad = std::lround(PADDING_S / FRAME_S), max_gap = std::lround(MAX_SILENCE_S / FRAME_S);
  std::vector<bool> keep(n_frames, false);
  long last_speech = -1;
  for (long f = 0; f < long(n_frames); ++f) {
    if (level[std::size_t(f)] <= threshold) continue;
    const long gap = f - last_speech - 1;  // silent frames before this one
    const long from = gap <= max_gap ? last_speech + 1 : std::max(0L, f - pad);
    for (long g = from; g <= f; ++g) keep[std::size_t(g)] = true;
    if (last_speech >= 0)
      for (long g = last_speech + 1; g <= std::min(f - 1, last_speech + pad); ++g) keep[std::size_t(g)] = true;
    last_speech = f;
  }
  if (last_speech < 0) return {};
  const long tail = long(n_frames) - 1 - last_speech;
  for (long g = last_speech + 1; g <= (tail <= max_gap ? long(n_frames) - 1 : last_speech + pad); ++g)
    keep[std::size_t(g)] = true;

  std::vector<float> out;
  out.reserve(samples.size());
  for (std::size_t f = 0; f < n_frames; ++f) {
    if (!keep[f]) continue;
    const std::size_t a = f * frame, b = std::min(samples.size(), a + frame);
    out.insert(out.end(), samples.begin() + long(a), samples.begin() + long(b));
  }
  return out;
}

}  // namespace quillory::speech
