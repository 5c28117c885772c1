/*
 * Finds the speech in a take and cuts the audio down to it. Control enters at listen: with a
 * detector, the spans from VoiceDetector::speech become samples in keep_spans; without one, the
 * audio goes through drop_long_silences or passes unchanged. find_detector walks the candidate
 * folders, and found() runs that search once and holds the detector, or the reason there is none,
 * for the rest of the process.
 */
#include "core/speech/voice_activity.h"

#include <whisper.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

#include "core/frame/digest.h"
#include "core/frame/log.h"
#include "core/frame/portable.h"
#include "core/speech/audio_file.h"
#include "core/speech/engine.h"

namespace fs = std::filesystem;

namespace quillory::speech {

// Works in three passes: measure each frame's level, mark the frames to keep around those above
// the threshold, then copy the marked frames. At 16 kHz a frame is 320 samples.
std::vector<float> drop_long_silences(const std::vector<float>& samples) {
  const std::size_t frame = std::size_t(FRAME_S * SAMPLE_RATE);
  // Rounds up, so a last partial frame counts too: 700 samples make three frames, the last of 60
  // samples.
  const std::size_t n_frames = (samples.size() + frame - 1) / frame;
  if (n_frames == 0) return {};
  std::vector<double> level(n_frames);
  for (std::size_t f = 0; f < n_frames; ++f) {
    const std::size_t a = f * frame, b = std::min(samples.size(), a + frame);
    double sum = 0;
    for (std::size_t i = a; i < b; ++i) sum += double(samples[i]) * samples[i];
    // The mean is taken over the samples really in the frame, so a short last frame is not
    // understated. The 1e-12 limit puts digital silence at -120 dB instead of taking the logarithm
    // of zero.
    level[f] = 10 * std::log10(std::max(sum / double(b - a), 1e-12));
  }
  std::vector<double> sorted = level;
  const std::size_t p95 = std::min(n_frames - 1, n_frames * 95 / 100);
  // Only the element at p95 has to be in its sorted place, so a full sort is not needed. It works
  // on a copy because `level` must stay in time order.
  std::nth_element(sorted.begin(), sorted.begin() + long(p95), sorted.end());
  // A loud level of -10 dB gives a threshold of -45; one of -30 would give -65, so the floor of
  // -50 applies.
  const double threshold = std::max(FLOOR_DBFS, sorted[p95] - DYNAMIC_RANGE_DB);

  // Keep every frame within PADDING_S of speech, and every pause up to MAX_SILENCE_S.
  const long pad = std::lround(PADDING_S / FRAME_S), max_gap = std::lround(MAX_SILENCE_S / FRAME_S);
  std::vector<bool> keep(n_frames, false);
  // Starting at -1 makes the silence before the first speech count as an ordinary gap: speech
  // first at frame 60 gives a gap of 60.
  long last_speech = -1;
  for (long f = 0; f < long(n_frames); ++f) {
    if (level[std::size_t(f)] <= threshold) continue;
    const long gap = f - last_speech - 1;  // silent frames before this one
    // The limits are 100 frames of gap and 20 of padding. A gap of 80 is kept whole; a gap of 150
    // keeps 20 frames before this one, and the loop below keeps 20 after the previous speech, so 3
    // s of pause become 0.8 s.
    const long from = gap <= max_gap ? last_speech + 1 : std::max(0L, f - pad);
    for (long g = from; g <= f; ++g) keep[std::size_t(g)] = true;
    if (last_speech >= 0)
      for (long g = last_speech + 1; g <= std::min(f - 1, last_speech + pad); ++g)
        keep[std::size_t(g)] = true;
    last_speech = f;
  }
  if (last_speech < 0) return {};
  // The end follows the same rule as the gaps. Padding stays inside the array, because it is used
  // only when the tail is over 100 frames and it takes 20.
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

namespace quillory::speech {

namespace {

// faster-whisper's VadOptions: min_speech_duration_ms 0, max_speech_duration_s infinite.
whisper_vad_params silero_params() {
  whisper_vad_params p = whisper_vad_default_params();
  p.threshold = 0.5f;
  p.min_speech_duration_ms = 0;
  // The model gets the same pause and padding lengths as the energy filter, converted to
  // milliseconds: 2000 and 400.
  p.min_silence_duration_ms = int(MAX_SILENCE_S * 1000);
  p.speech_pad_ms = int(PADDING_S * 1000);
  return p;
}

// Turns a time into a sample index from 0 to `size`, so the result can end a range: 1.5 s is
// 24000. The negated test also sends NaN to 0.
std::size_t sample_at(double seconds, std::size_t size) {
  if (!(seconds > 0)) return 0;
  return std::min(size, std::size_t(std::llround(seconds * SAMPLE_RATE)));
}

fs::path executable_dir() { return portable::executable_path().parent_path(); }

std::string joined(const std::vector<fs::path>& dirs) {
  std::string out;
  for (const auto& d : dirs) out += (out.empty() ? "" : ", ") + d.string();
  return out;
}

}  // namespace

std::shared_ptr<const VoiceDetector> VoiceDetector::load(const fs::path& file) {
  route_whisper_log();
  // whisper.cpp's loader trusts its input: only the one known file reaches it.
  const std::string sha = digest::sha256_of_file(file);
  if (sha != VAD_MODEL_SHA256)
    throw std::runtime_error(file.string() + " is not the expected Silero model (sha256 " + sha +
                             ", expected " + VAD_MODEL_SHA256 + ")");
  whisper_vad_context_params params = whisper_vad_default_context_params();
  params.n_threads = 1;  // ~1 % of real time on one core: no need to take the recogniser's
  params.use_gpu = false;
  whisper_vad_context* ctx = nullptr;
  {
    // The digest is computed before this, so the shared lock is held only while whisper.cpp loads
    // the file.
    const std::lock_guard lock(detail::whisper_init_mutex());
    ctx = whisper_vad_init_from_file_with_params(file.c_str(), params);
  }
  if (!ctx) throw std::runtime_error("whisper.cpp could not load the voice-activity model " + file.string());
  return std::shared_ptr<const VoiceDetector>(new VoiceDetector(ctx));
}

VoiceDetector::~VoiceDetector() { whisper_vad_free(ctx_); }

std::vector<Span> VoiceDetector::speech(const std::vector<float>& samples) const {
  if (samples.empty()) return {};
  const double length_s = double(samples.size()) / SAMPLE_RATE;
  // Held until the spans are copied out, as concurrent calls would otherwise share the context's
  // running state.
  const std::lock_guard lock(mutex_);
  whisper_vad_segments* found =
      whisper_vad_segments_from_samples(ctx_, silero_params(), samples.data(), int(samples.size()));
  if (!found) throw std::runtime_error("voice-activity detection failed");
  std::vector<Span> spans;
  const int n = whisper_vad_segments_n_segments(found);
  for (int i = 0; i < n; ++i) {
    // Centiseconds, over the model's 32 ms windows: the last may reach past the audio.
    const double start = std::min(length_s, whisper_vad_segments_get_segment_t0(found, i) / 100.0);
    const double end = std::min(length_s, whisper_vad_segments_get_segment_t1(found, i) / 100.0);
    // A segment wholly past the end collapses when clamped: in 1 s of audio, 1.02 to 1.05 becomes
    // 1 to 1 and is dropped.
    if (end > start) spans.push_back({start, end});
  }
  whisper_vad_free_segments(found);
  return spans;
}

std::vector<fs::path> vad_model_dirs() {
  std::vector<fs::path> dirs;
  // For an executable in /opt/q/bin this gives /opt/q/share/quillory.
  if (const fs::path exe = executable_dir(); !exe.empty())
    dirs.push_back(exe.parent_path() / "share" / "quillory");
  const char* data_home = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  // An empty variable counts as unset, so it never yields a relative folder.
  if (data_home && *data_home)
    dirs.push_back(fs::path(data_home) / "quillory");
  else if (home && *home)
    dirs.push_back(fs::path(home) / ".local" / "share" / "quillory");
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share";
  std::size_t from = 0;
  // Splits on colons and skips empty entries: "/a::/b" gives /a and /b. A missing colon makes `to`
  // the list's size, and the step past it ends the loop.
  while (from <= list.size()) {
    const std::size_t to = std::min(list.find(':', from), list.size());
    if (to > from) dirs.push_back(fs::path(list.substr(from, to - from)) / "quillory");
    from = to + 1;
  }
  return dirs;
}

// The first folder that has the file decides. If that file is refused the search stops with null,
// and later folders are not tried.
std::shared_ptr<const VoiceDetector> find_detector(const std::vector<fs::path>& dirs, std::string* problem) {
  const std::string fallback = "; long pauses are found by loudness instead and every take is transcribed";
  const auto say = [&](const std::string& text) {
    if (problem) *problem = text;
  };
  say("");
  for (const auto& dir : dirs) {
    const fs::path file = dir / VAD_MODEL_FILE;
    std::error_code ec;
    // The error_code overload makes a folder that cannot be examined count as one without the
    // file, instead of throwing.
    if (!fs::is_regular_file(file, ec)) continue;
    try {
      return VoiceDetector::load(file);
    } catch (const std::exception& e) {
      log(tagged("VAD", std::string("Refused the voice-activity model: ") + e.what() + fallback));
      say(std::string("the voice-activity model was refused (") + e.what() +
          ") — every take is transcribed, silent ones too; reinstalling Quillory restores it");
      return nullptr;
    }
  }
  log(tagged("VAD", std::string("No voice-activity model: ") + VAD_MODEL_FILE + " is in none of " +
                        joined(dirs) + " (Quillory's package installs it; reinstall it)" + fallback));
  say("the voice-activity model is missing — every take is transcribed, silent ones too; reinstalling "
      "Quillory restores it");
  return nullptr;
}

namespace {

struct Found {
  std::shared_ptr<const VoiceDetector> detector;
  std::string problem;
};
// Null until the search has finished. It lets known_voice_detector_problem answer without starting
// the search or waiting for it.
std::atomic<const Found*> looked{nullptr};

const Found& found() {
  // Initialising a function-local static is thread-safe: concurrent first callers wait for one
  // search and share its result.
  static const Found once = [] {
    Found f;
    f.detector = find_detector(vad_model_dirs(), &f.problem);
    return f;
  }();
  // Set only after `once` is complete, so a reader of the pointer sees a finished object. Later
  // calls store the same address again.
  looked = &once;
  return once;
}

}  // namespace

std::shared_ptr<const VoiceDetector> voice_detector() { return found().detector; }

std::string voice_detector_problem() { return found().problem; }

// No value means nobody has looked yet; an empty string means the search found a detector.
std::optional<std::string> known_voice_detector_problem() {
  if (const Found* f = looked.load()) return f->problem;
  return std::nullopt;
}

std::string silence_off_text(const std::string& problem) { return "Silence detection is off: " + problem; }

// Spans must be in time order, since the first and last mark the ends. For spans 1 to 2 s and 5 to
// 6 s, dropping pauses keeps 2 s of audio and otherwise 5 s are kept, pause included.
Heard keep_spans(const std::vector<float>& samples, const std::vector<Span>& spans, bool drop_pauses) {
  Heard heard;
  if (spans.empty()) return heard;
  const auto copy = [&](double from_s, double to_s) {
    const std::size_t a = sample_at(from_s, samples.size()), b = sample_at(to_s, samples.size());
    if (b > a)
      heard.samples.insert(heard.samples.end(), samples.begin() + long(a), samples.begin() + long(b));
  };
  if (drop_pauses) {
    for (const auto& span : spans) copy(span.start_s, span.end_s);
  } else {
    copy(spans.front().start_s, spans.back().end_s);
  }
  // Spans that round to no samples count as no speech, so `speech` is never true with empty audio.
  heard.speech = !heard.samples.empty();
  return heard;
}

Heard listen(std::vector<float> samples, bool drop_pauses, const VoiceDetector* detector) {
  // A failure in the detector is thrown to the caller; it does not switch to the energy filter.
  if (detector) return keep_spans(samples, detector->speech(samples), drop_pauses);
  Heard heard;
  heard.samples = drop_pauses ? drop_long_silences(samples) : std::move(samples);
  heard.speech = !heard.samples.empty();
  return heard;
}

}  // namespace quillory::speech
