#pragma once
// Sound cues: short, quiet tones at a dictation's start, stop, done and error. The tones are
// made here (our own, no recorded sound) and written once per process as small WAV files in
// the private temporary directory, which the desktop's player plays.

#include <cstdint>
#include <filesystem>
#include <vector>

namespace quillory::cues {

enum class Cue { Start, Stop, Done, Error };

// A cue's length; the start cue's, with the player's latency, is kept out of the take.
inline constexpr double CUE_SECONDS = 0.14;
// How long the take stays silent after the start cue began: its length and the time a
// player takes to start sounding.
inline constexpr double START_HUSH_SECONDS = 0.4;

// The cue's 16-bit mono samples at `rate`: a soft tone or two at about a sixth of full
// scale, faded in and out so it never clicks.
std::vector<std::int16_t> samples(Cue cue, int rate = 22050);

// The cue's WAV file, written on first use. Throws std::runtime_error when it cannot be.
std::filesystem::path file(Cue cue);

// Plays the cue on a worker (never waiting for the player); failures go to the debug log.
void play(Cue cue);

}  // namespace quillory::cues
