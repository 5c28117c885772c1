#pragma once
// "Transcribe a recording…": an audio file the writer brings (the History window's file
// dialog, or dropped on the main window) becomes a history record like a take — converted to
// 16 kHz mono and stored first, so that nothing is lost if the program quits before its
// transcription ends (the record then waits in History, where it can be retried).

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/frame/result.h"

namespace quillory::history {

// The file endings the converter reads (libsndfile: WAV, FLAC, Ogg Vorbis and Opus, MP3).
inline constexpr std::array<const char*, 7> RECORDING_TYPES{"wav",  "flac", "ogg", "oga",
                                                            "opus", "mp3",  "aiff"};

// "" for a file of a type read here; else the text that refuses it by name:
// "Cannot transcribe talk.m4a — M4A files are not read here (WAV, FLAC, OGG or MP3)".
std::string recording_refusal(const std::filesystem::path& file);

struct ImportedRecording {
  std::int64_t id = 0;
  std::filesystem::path audio;  // the record's 16 kHz mono WAV in the history
  double duration_s = 0;
};

// Any thread but the UI's (the conversion takes a while for long files): reads `file`,
// converts it, and stores it as a record with status "recorded" whose destination is the
// file's name. Fails with the refusal, or "Cannot read {name}: {why}", or the history's error.
Result<ImportedRecording> import_recording(const std::filesystem::path& file);

}  // namespace quillory::history
