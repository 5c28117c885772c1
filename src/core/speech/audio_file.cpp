/*
 * Decodes a whole audio file into one interleaved buffer, closes it, then averages the channels
 * and resamples the result. Mixing comes first, so soxr handles a single channel. Failures to open
 * or convert leave as a runtime_error that names the path.
 */
#include "core/speech/audio_file.h"

#include <sndfile.h>
#include <soxr.h>

#include <stdexcept>
#include <string>

namespace quillory::speech {

std::vector<float> to_16k_mono(const std::vector<float>& interleaved, int channels, double rate) {
  // The division drops an incomplete last frame, and a channel count of zero or less gives no
  // frames, so the average below never divides by zero.
  const std::size_t frames = channels > 0 ? interleaved.size() / std::size_t(channels) : 0;
  std::vector<float> mono(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    float sum = 0;
    for (int c = 0; c < channels; ++c) sum += interleaved[i * std::size_t(channels) + std::size_t(c)];
    mono[i] = sum / float(channels);
  }
  if (rate == SAMPLE_RATE || mono.empty()) return mono;
  // Room for the rounded length plus one: 44100 frames at 44100 Hz give 16001.5, cut to 16001. The
  // resize to `done` then trims what soxr left unused.
  std::vector<float> out(std::size_t(double(frames) * SAMPLE_RATE / rate + 1.5));
  std::size_t done = 0;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  if (const soxr_error_t err = soxr_oneshot(rate, SAMPLE_RATE, 1, mono.data(), frames, nullptr, out.data(),
                                            out.size(), &done, &io, &quality, nullptr))
    throw std::runtime_error(std::string("resampling failed: ") + err);
  out.resize(done);
  return out;
}

std::vector<float> read_audio_16k_mono(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) {
    // libsndfile words a system error as "System error : No such file or directory.".
    std::string reason = sf_strerror(nullptr);
    if (constexpr std::string_view SYSTEM = "System error : "; reason.starts_with(SYSTEM)) {
      reason.erase(0, SYSTEM.size());
      if (reason.ends_with('.')) reason.pop_back();
      if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] = char(reason[0] - 'A' + 'a');
    }
    throw std::runtime_error("cannot read audio file " + path.string() + ": " + reason);
  }
  std::vector<float> interleaved;
  if (info.channels > 0 && info.frames > 0) {
    interleaved.resize(std::size_t(info.frames) * std::size_t(info.channels));
    const sf_count_t got = sf_readf_float(file, interleaved.data(), info.frames);
    // A short read shrinks the buffer to the frames delivered, so no zero-filled tail passes as
    // silence; a negative count empties it.
    interleaved.resize(std::size_t(got < 0 ? 0 : got) * std::size_t(info.channels));
  }
  sf_close(file);
  // Checked after sf_close, so this throw leaks no handle. A file with channels and a rate but no
  // frames gives an empty result instead.
  if (info.channels <= 0 || info.samplerate <= 0)
    throw std::runtime_error("cannot read audio file " + path.string() + ": no audio channels");
  try {
    return to_16k_mono(interleaved, info.channels, info.samplerate);
  } catch (const std::exception& e) {
    throw std::runtime_error("cannot read audio file " + path.string() + ": " + e.what());
  }
}

}  // namespace quillory::speech
