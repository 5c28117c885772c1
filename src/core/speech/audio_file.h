#pragma once
// Reads an audio file (any format libsndfile knows: WAV, FLAC, …) as 16 kHz mono float
// samples, mixing channels down and resampling with libsoxr where needed.

#include <filesystem>
#include <vector>

namespace quillory::speech {

inline constexpr int SAMPLE_RATE = 16000;

// Throws std::runtime_error "cannot read audio file {path}: {reason}".
std::vector<float> read_audio_16k_mono(const std::filesystem::path& path);

// Mixes interleaved frames of `channels` down to mono and resamples `rate` → 16 kHz.
std::vector<float> to_16k_mono(const std::vector<float>& interleaved, int channels, double rate);

}  // namespace quillory::speech
