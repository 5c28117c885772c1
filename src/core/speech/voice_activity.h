#pragma once
// The voice-activity filter: an energy detector of our own (whisper.cpp's built-in one needs
// a Silero model file). Silences longer than MAX_SILENCE_S are cut down to PADDING_S on each
// side of the speech around them; shorter pauses stay as they are.
//
// A 20 ms frame is speech when its RMS level is above the louder of an absolute floor
// (FLOOR_DBFS) and the recording's loud level (95th percentile of frame levels) minus
// DYNAMIC_RANGE_DB, so quiet rooms and hot microphones both work.

#include <vector>

namespace quillory::speech {

inline constexpr double FRAME_S = 0.02;
inline constexpr double MAX_SILENCE_S = 2.0;
inline constexpr double PADDING_S = 0.4;
inline constexpr double FLOOR_DBFS = -50.0;
inline constexpr double DYNAMIC_RANGE_DB = 35.0;

// 16 kHz samples in, the kept samples out (empty when nothing sounds like speech).
std::vector<float> drop_long_silences(const std::vector<float>& samples);

}  // namespace quillory::speech
