#pragma once
// Voice activity: where the speech is in a take. Silero VAD v6.2.0, run by whisper.cpp, with
// faster-whisper's settings (threshold 0.5, pauses of 2 s or more end a span, 400 ms of
// padding); when its model file is missing, an energy detector of our own stands in.
//
// `listen` is what every take goes through before the recogniser: no speech, nothing to
// transcribe (the gate); leading and trailing silence cut down to the padding (the trim);
// and, with `vad_filter`, pauses of 2 s or more inside dropped as faster-whisper does.
//
// The energy detector: a 20 ms frame is speech when its RMS level is above the louder of an
// absolute floor (FLOOR_DBFS) and the recording's loud level (95th percentile of frame
// levels) minus DYNAMIC_RANGE_DB. Silences longer than MAX_SILENCE_S are cut down to
// PADDING_S on each side of the speech around them; shorter pauses stay as they are.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

struct whisper_vad_context;

namespace quillory::speech {

inline constexpr double FRAME_S = 0.02;
inline constexpr double MAX_SILENCE_S = 2.0;
inline constexpr double PADDING_S = 0.4;
inline constexpr double FLOOR_DBFS = -50.0;
inline constexpr double DYNAMIC_RANGE_DB = 35.0;

// 16 kHz samples in, the kept samples out (empty when nothing sounds like speech).
std::vector<float> drop_long_silences(const std::vector<float>& samples);

// The Silero model file (made by scripts/fetch-vad-model) and the only content accepted.
inline constexpr const char* VAD_MODEL_FILE = "ggml-silero-v6.2.0.bin";
inline constexpr const char* VAD_MODEL_SHA256 =
    "2aa269b785eeb53a82983a20501ddf7c1d9c48e33ab63a41391ac6c9f7fb6987";

// A stretch of speech, in seconds from the start of the audio.
struct Span {
  double start_s = 0, end_s = 0;
  bool operator==(const Span&) const = default;
};

class SpeechFollower;

class VoiceDetector {
 public:
  // Throws std::runtime_error when the file cannot be read, is not VAD_MODEL_SHA256 (it is
  // never handed to whisper.cpp then) or whisper.cpp refuses it.
  static std::shared_ptr<const VoiceDetector> load(const std::filesystem::path& file);
  ~VoiceDetector();
  VoiceDetector(const VoiceDetector&) = delete;
  VoiceDetector& operator=(const VoiceDetector&) = delete;

  // The speech in 16 kHz audio, in order, each span padded by PADDING_S (two spans closer
  // than twice that share the gap between them). One thread; calls take turns. Throws
  // std::runtime_error when whisper.cpp fails.
  std::vector<Span> speech(const std::vector<float>& samples) const;

  // A follower for one take, on a model context of its own (its running state is the take's).
  // Throws std::runtime_error when whisper.cpp cannot load the model again.
  std::unique_ptr<SpeechFollower> follower() const;

 private:
  VoiceDetector(whisper_vad_context* ctx, std::filesystem::path file) : ctx_(ctx), file_(std::move(file)) {}
  whisper_vad_context* ctx_;
  std::filesystem::path file_;
  mutable std::mutex mutex_;  // the context holds the model's running state
};

// Silero's frame at 16 kHz: one speech probability per 512 samples (32 ms).
inline constexpr std::size_t FOLLOW_FRAME = 512;
// Silero's own default: a frame is speech at this probability or above.
inline constexpr float SPEECH_THRESHOLD = 0.5f;

// One frame of a take as it was recorded.
struct HeardFrame {
  float speech = 0;  // Silero's probability that the frame holds speech
  // The quietest 20 ms inside the frame: its level (mean square) and the sample offset of
  // its middle from the frame's start.
  float quiet_level = 0;
  std::uint16_t quiet_at = FOLLOW_FRAME / 2;
  bool is_speech() const { return speech >= SPEECH_THRESHOLD; }
};

// The speech probabilities of a take's audio as it arrives: each call runs Silero over the
// new whole frames only, its recurrent state carried from the last call; a partial frame
// waits for the next call. One thread at a time (a worker's; ~1 % of real time).
class SpeechFollower {
 public:
  ~SpeechFollower();
  SpeechFollower(const SpeechFollower&) = delete;
  SpeechFollower& operator=(const SpeechFollower&) = delete;
  // The frames completed by `samples`, appended to the audio given before. Throws
  // std::runtime_error when whisper.cpp fails.
  std::vector<HeardFrame> follow(const std::vector<float>& samples);
  // Frames followed so far.
  std::size_t frames() const { return frames_; }

 private:
  friend class VoiceDetector;
  explicit SpeechFollower(whisper_vad_context* ctx) : ctx_(ctx) {}
  whisper_vad_context* ctx_;
  std::vector<float> pending_;  // less than a frame
  std::size_t frames_ = 0;
};

// The quietest 20 ms of one frame (levels over 320 samples in steps of 64).
HeardFrame quiet_part(const float* frame);

// Where VAD_MODEL_FILE is looked for, in order: share/quillory beside the executable's
// folder (the build tree and an installed copy), $XDG_DATA_HOME/quillory (default
// ~/.local/share/quillory), then quillory in each $XDG_DATA_DIRS folder (default
// /usr/local/share:/usr/share).
std::vector<std::filesystem::path> vad_model_dirs();

// The detector from the first folder holding the file, or null when none does or the file
// found is refused; either is said in one debug-log line. Fetches nothing.
// `problem`, when given, gets why there is none, in the writer's words ("" when found).
std::shared_ptr<const VoiceDetector> find_detector(const std::vector<std::filesystem::path>& dirs,
                                                   std::string* problem = nullptr);

// find_detector(vad_model_dirs()), once per process.
std::shared_ptr<const VoiceDetector> voice_detector();
// Why voice_detector() has none, "" when it has one. The first call looks (disk).
std::string voice_detector_problem();
// The same without looking: none until voice_detector() (or the above) has looked. Any thread.
std::optional<std::string> known_voice_detector_problem();
// "Silence detection is off: {problem}".
std::string silence_off_text(const std::string& problem);

// What the recogniser is given.
struct Heard {
  bool speech = false;         // false: nothing to transcribe
  std::vector<float> samples;  // the audio to transcribe when there is speech
};

// From the spans a detector found: no spans, no speech; otherwise the audio from the first
// span's start to the last one's end, or with `drop_pauses` the spans alone, joined.
Heard keep_spans(const std::vector<float>& samples, const std::vector<Span>& spans, bool drop_pauses);

// The gate, the trim and (with `drop_pauses`) the pause dropping, by `detector`. Without a
// detector: the energy filter when `drop_pauses` (no speech when it keeps nothing), the
// audio untouched otherwise (speech unless it is empty).
Heard listen(std::vector<float> samples, bool drop_pauses, const VoiceDetector* detector);

}  // namespace quillory::speech
