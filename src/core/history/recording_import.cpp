/*
 * Converts an audio file into the form a take has and stores it through save_recording. The ending
 * is checked first, then the audio is decoded, written to a temporary WAV and handed to the
 * history. Failures at each stage come back as a Failure naming the file.
 */
#include "core/history/recording_import.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

#include "core/capture/audio.h"
#include "core/frame/strings.h"
#include "core/history/history.h"
#include "core/speech/audio_file.h"

namespace fs = std::filesystem;

namespace quillory::history {

std::string recording_refusal(const fs::path& file) {
  std::string type = file.extension().string();
  if (!type.empty()) type.erase(0, 1);
  const std::string lower = strings::lower_ascii(type);
  // Compared in lower case, so "talk.WAV" passes; the refusal shows the ending in upper case.
  if (std::find(RECORDING_TYPES.begin(), RECORDING_TYPES.end(), lower) != RECORDING_TYPES.end()) return "";
  const std::string kind = type.empty() ? "files without a type" : strings::upper_ascii(type) + " files";
  return "Cannot transcribe " + file.filename().string() + " — " + kind +
         " are not read here (WAV, FLAC, OGG or MP3)";
}

Result<ImportedRecording> import_recording(const fs::path& file) {
  if (std::string refused = recording_refusal(file); !refused.empty()) return Failure{refused};
  std::vector<float> samples;
  try {
    samples = speech::read_audio_16k_mono(file);
  } catch (const std::exception& e) {
    return Failure{"Cannot read " + file.filename().string() + ": " + e.what()};
  }
  if (samples.empty())
    return Failure{"Cannot transcribe " + file.filename().string() + " — it holds no audio"};
  // The same form as a take's file: peak-normalised 16-bit, in the private temporary folder.
  std::vector<std::vector<float>> blocks{std::move(samples)};
  // The whole file goes in as one block. Its samples were moved there, so lengths are taken from
  // pcm from here on.
  const std::vector<std::int16_t> pcm = audio::detail::to_pcm16(blocks);
  try {
    // Imports may overlap: each converts into a file of its own.
    static std::atomic<int> imports{0};
    const fs::path wav = audio::detail::private_dir(fs::temp_directory_path()) /
                         ("quillory-import-" + std::to_string(++imports) + ".wav");
    audio::detail::write_wav(wav, pcm, speech::SAMPLE_RATE);
    ImportedRecording imported;
    // One channel, so samples divided by the rate are seconds: 48000 at 16 kHz give 3.0.
    imported.duration_s = double(pcm.size()) / speech::SAMPLE_RATE;
    imported.id = save_recording(wav, file.filename().string(), imported.duration_s);
    // save_recording returns only the id, so the stored path is read back. Several records are
    // searched because another save may have added a newer one meanwhile.
    for (const Record& record : recent(5)) {
      if (record.value("id", std::int64_t{0}) == imported.id) imported.audio = record.value("audio_path", "");
    }
    std::error_code ignored;
    // When save_recording could neither copy nor rename the file, the record names this WAV
    // itself, and deleting it would lose the audio.
    if (imported.audio != wav) fs::remove(wav, ignored);
    return imported;
  } catch (const std::exception& e) {
    return Failure{"Cannot store " + file.filename().string() + " in the history: " + e.what()};
  }
}

}  // namespace quillory::history
