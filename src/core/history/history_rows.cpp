/*
 * Turns a history record into what a list row displays. row_fields first reads the loosely typed
 * JSON into a RowFields, and the header, preview and button functions work from that struct alone,
 * so wrong or missing values are settled in one place. No state is kept between calls. Only
 * row_buttons touches the disk, so its answer can change while the record stays the same.
 */
#include "core/history/history_rows.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <system_error>

#include "core/frame/strings.h"
#include "core/text/unicode_text.h"

namespace fs = std::filesystem;

namespace quillory::history {

namespace {

// A null column fails is_string and so reads as "", just like an absent one; testing the type
// first also keeps get from throwing.
std::string text_field(const Record& record, const char* name) {
  const auto it = record.find(name);
  return it != record.end() && it->is_string() ? it->get<std::string>() : "";
}

double number_field(const Record& record, const char* name) {
  const auto it = record.find(name);
  return it != record.end() && it->is_number() ? it->get<double>() : 0;
}

}  // namespace

RowFields row_fields(const Record& record) {
  RowFields row;
  if (const auto it = record.find("id"); it != record.end() && it->is_number_integer())
    row.id = it->get<std::int64_t>();
  row.ts = number_field(record, "ts");
  row.destination = text_field(record, "destination_app");
  // Read through a double, so a fractional count is cut towards zero: 12.9 gives 12.
  row.words = static_cast<long long>(number_field(record, "word_count"));
  row.status = text_field(record, "status");
  row.cleaned = text_field(record, "cleaned_transcript");
  row.raw = text_field(record, "raw_transcript");
  row.audio = text_field(record, "audio_path");
  row.duration = number_field(record, "duration_s");
  return row;
}

std::string local_when(double ts) {
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // floor, because a plain cast rounds towards zero: -0.5 belongs to second -1, not 0.
  const std::time_t t = static_cast<std::time_t>(std::floor(ts));
  std::tm local{};
  if (!localtime_r(&t, &local)) return "";
  char out[32];
  // tm_mon counts from 0, so 2 picks "Mar"; the clamp keeps the index inside the table.
  std::snprintf(out, sizeof out, "%s %02d, %02d:%02d", MONTHS[std::clamp(local.tm_mon, 0, 11)], local.tm_mday,
                local.tm_hour, local.tm_min);
  return out;
}

std::string row_header(const RowFields& row) { return row_header(row, row.status); }

std::string row_header(const RowFields& row, const std::string& status) {
  const std::string dot = "  ·  ";
  return local_when(row.ts) + dot + (row.destination.empty() ? "—" : row.destination) + dot +
         strings::words(row.words) + dot + status;
}

std::string row_preview(const RowFields& row) {
  std::u32string text = text::decode_utf8(!row.cleaned.empty() ? row.cleaned : row.raw);
  std::replace(text.begin(), text.end(), U'\n', U' ');
  // Cut while decoded, so the limit counts code points and cannot split a UTF-8 sequence: 200 "é"
  // become 140, which is 280 bytes.
  if (text.size() > PREVIEW_CHARS) text.resize(PREVIEW_CHARS);
  if (!text.empty()) return text::encode_utf8(text);
  // Why there is no text: a take that never got through transcription keeps "recorded"; one
  // transcribed to nothing heard no speech.
  if (row.status == "recorded") return "(not transcribed — the recording is kept)";
  if (row.status == "transcribed") return "(no speech heard)";
  return "(no transcript)";
}

std::string clear_all_question(std::int64_t count) {
  // None counted (or none readable): stray recordings may still be there to delete.
  if (count <= 0) return "Delete all dictations and their recordings?";
  if (count == 1) return "Delete the 1 dictation and its recording?";
  return "Delete all " + std::to_string(count) + " dictations and their recordings?";
}

RowButtons row_buttons(const RowFields& row, bool can_play_audio) {
  std::error_code error;
  // With an error code, a path that cannot be examined counts as no audio instead of throwing.
  const bool audio = !row.audio.empty() && fs::is_regular_file(row.audio, error);
  const bool unfinished = row.status == "recorded" || row.status == "failed";
  // The values follow the member order of RowButtons. Retry needs the file but not can_play_audio.
  return {!row.cleaned.empty(), !row.raw.empty(), audio && can_play_audio, audio && unfinished,
          !row.cleaned.empty()};
}

}  // namespace quillory::history
