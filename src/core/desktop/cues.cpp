/*
 * Synthesizes short tones as 16-bit samples, keeps each cue as a WAV file and hands that file to
 * the desktop's player. play() does its work on a worker: file() finds or writes the WAV, filling
 * it from samples(), which walks the note table.
 */
#include "core/desktop/cues.h"

#include <cmath>
#include <mutex>
#include <numbers>
#include <string>

#include "core/capture/audio.h"
#include "core/desktop/desktop.h"
#include "core/frame/log.h"
#include "core/frame/workers.h"

namespace fs = std::filesystem;

namespace quillory::cues {

namespace {

// An `hz` of 0 is a rest: samples() then emits zeros for `seconds`.
struct Note {
  double hz;
  double seconds;
};

std::vector<Note> notes(Cue cue) {
  switch (cue) {
    case Cue::Start:
      return {{660, 0.06}, {880, 0.08}};  // rising: listening
    case Cue::Stop:
      return {{880, 0.06}, {660, 0.08}};  // falling: stopped
    case Cue::Done:
      return {{1047, 0.09}};
    case Cue::Error:
      return {{330, 0.07}, {0, 0.03}, {330, 0.07}};
  }
  return {};
}

const char* name(Cue cue) {
  switch (cue) {
    case Cue::Start:
      return "start";
    case Cue::Stop:
      return "stop";
    case Cue::Done:
      return "done";
    case Cue::Error:
      return "error";
  }
  return "cue";
}

}  // namespace

std::vector<std::int16_t> samples(Cue cue, int rate) {
  constexpr double LEVEL = 0.16;  // quiet: a cue, not an alarm
  constexpr double FADE_S = 0.01;
  std::vector<std::int16_t> out;
  for (const Note& note : notes(cue)) {
    const auto n = static_cast<std::size_t>(note.seconds * rate);
    const auto fade = static_cast<std::size_t>(FADE_S * rate);
    for (std::size_t i = 0; i < n; ++i) {
      // Ramps up from 0 and back down within each note, so neighbouring notes meet near silence.
      // At 22050 Hz `fade` is 220 samples: i = 110 gives 0.5, the last sample 1/220.
      const double envelope = std::min({1.0, double(i) / double(fade), double(n - i) / double(fade)});
      const double wave = note.hz > 0 ? std::sin(2 * std::numbers::pi * note.hz * double(i) / rate) : 0.0;
      out.push_back(static_cast<std::int16_t>(wave * envelope * LEVEL * 32767));
    }
  }
  return out;
}

fs::path file(Cue cue) {
  static std::mutex writing;
  // Held across check and write, so a second thread can't take a half-written file for a finished
  // one.
  const std::lock_guard lock(writing);
  const fs::path path = audio::detail::private_dir(fs::temp_directory_path()) /
                        (std::string("quillory-cue-") + name(cue) + ".wav");
  std::error_code error;
  // An existing file is reused without comparing its contents; a failed check counts as no file.
  if (!fs::is_regular_file(path, error)) audio::detail::write_wav(path, samples(cue), 22050);
  return path;
}

void play(Cue cue) {
  workers::start([cue] {
    try {
      desktop::play_audio(file(cue));
    } catch (const std::exception& e) {
      log(tagged("Cues", std::string("could not play the ") + name(cue) + " cue: " + e.what()));
    }
  });
}

}  // namespace quillory::cues
