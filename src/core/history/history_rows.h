#pragma once
// What the History window shows of one dictation record: its header line, its preview and
// which buttons it gets. Pure functions of the record (and, for the audio, of whether the
// file exists now); any thread. Fields of the wrong type count as missing.

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/history/history.h"

namespace quillory::history {

inline constexpr int PREVIEW_CHARS = 140;

// One record as the window reads it.
struct RowFields {
  std::int64_t id = 0;
  double ts = 0;            // seconds since the epoch
  std::string destination;  // "" when none was found
  long long words = 0;      // 0 when empty or missing
  std::string status;       // "" when missing
  std::string cleaned, raw;
  std::filesystem::path audio;  // "" when none
  double duration = 0;          // seconds
};
RowFields row_fields(const Record& record);

// `ts` as local time, "%b %d, %H:%M" with English month names whatever the locale:
// "Mar 05, 14:07".
std::string local_when(double ts);

// "{when}  ·  {dest}  ·  {words} words  ·  {status}", with "—" for no destination; `status`
// stands in for the record's own (a retry's progress).
std::string row_header(const RowFields& row);
std::string row_header(const RowFields& row, const std::string& status);

// The cleaned text, else the raw text, line feeds as spaces, cut to its first PREVIEW_CHARS
// characters. When that is empty, why: "(not transcribed — the recording is kept)" for a
// take still "recorded", "(no speech heard)" for one "transcribed" to nothing, else
// "(no transcript)".
std::string row_preview(const RowFields& row);

// The question "Clear All" asks before it deletes `count` records and their audio:
// "Delete all 12 dictations and their recordings?", "Delete the 1 dictation and its recording?";
// without a count (0: none readable) "Delete all dictations and their recordings?".
std::string clear_all_question(std::int64_t count);

struct RowButtons {
  bool copy_cleaned = false;  // "Copy Cleaned": a cleaned text
  bool copy_raw = false;      // "Copy Raw": a raw text
  bool audio = false;         // "▶ Audio": the audio file exists and can be played here
  bool retry = false;         // "↻ Retry": transcription never finished or failed, audio exists
  bool insert = false;        // "Insert": a cleaned text, to put at the cursor again
};
// Looks at the disk for the audio file.
RowButtons row_buttons(const RowFields& row, bool can_play_audio);

}  // namespace quillory::history
