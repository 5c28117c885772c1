/*
 * Tests how a history record turns into what one row of the list shows: a header line, a preview
 * of the text and the buttons that are enabled. The records pass through row_fields() first, which
 * copes with missing, null or wrongly typed fields, and its result goes to the function under
 * test. record() supplies a filled record that a case then alters. Times are shown in local time,
 * so the fixture fixes the zone.
 */
#include "core/history/history_rows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <ctime>

#include "support/test_support.h"

namespace fs = std::filesystem;

namespace quillory::history {
namespace {

// 2026-03-05 14:07:30 UTC.
constexpr double MAR_05 = 1772719650.0;

class HistoryRows : public ::testing::Test {
 protected:
  // Runs before each test, so a zone changed inside one, as Header does, does not reach the next.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

Record record(nlohmann::ordered_json fields) {
  Record r = {{"id", 3},
              {"ts", MAR_05},
              {"audio_path", ""},
              {"raw_transcript", ""},
              {"cleaned_transcript", ""},
              {"destination_app", ""},
              {"duration_s", 2.5},
              {"word_count", 0},
              {"status", "inserted"}};
  // A given field replaces the default, also with null or another type; a field that must be
  // missing needs a Record built by hand.
  for (const auto& [k, v] : fields.items()) r[k] = v;
  return r;
}

TEST_F(HistoryRows, Header) {
  struct Row {
    const char* name;
    Record record;
    const char* header;
  };
  const Row rows[] = {
      {"every field", record({{"destination_app", "Notes"}, {"word_count", 12}}),
       "Mar 05, 14:07  ·  Notes  ·  12 words  ·  inserted"},
      {"one word", record({{"destination_app", "Notes"}, {"word_count", 1}}),
       "Mar 05, 14:07  ·  Notes  ·  1 word  ·  inserted"},
      {"no destination, no word count", record({{"destination_app", nullptr}, {"word_count", nullptr}}),
       "Mar 05, 14:07  ·  —  ·  0 words  ·  inserted"},
      {"missing fields", Record{{"ts", MAR_05 + 86400 * 300}}, "Dec 30, 14:07  ·  —  ·  0 words  ·  "},
      {"fields of the wrong type", record({{"word_count", "many"}, {"status", 5}, {"destination_app", 1}}),
       "Mar 05, 14:07  ·  —  ·  0 words  ·  "},
  };
  for (const Row& row : rows) EXPECT_EQ(row_header(row_fields(row.record)), row.header) << row.name;

  // Where the locale is not installed setlocale() changes nothing and the check still holds.
  setlocale(LC_ALL, "de_DE.UTF-8");  // the month stays English where a German locale exists
  // 90 days after Mar 05 is Jun 03: 26 days left in March, 30 in April and 31 in May make 87, and
  // 3 more.
  EXPECT_EQ(local_when(MAR_05 + 86400 * 90), "Jun 03, 14:07");
  setlocale(LC_ALL, "C");
  // POSIX counts the offset westwards, so -5:30 lies east of UTC and 14:07 becomes 19:37.
  setenv("TZ", "XST-5:30", 1);  // local time UTC+5:30, a POSIX rule needing no tz database
  tzset();
  EXPECT_EQ(local_when(MAR_05), "Mar 05, 19:37");
  // The second argument takes the place of the stored status "inserted".
  EXPECT_EQ(row_header(row_fields(record({})), "Transcribing…"),
            "Mar 05, 19:37  ·  —  ·  0 words  ·  Transcribing…");
}

TEST_F(HistoryRows, Preview) {
  std::string long_text;
  for (int i = 0; i < 30; ++i) long_text += "line " + std::to_string(i % 10) + "...\n";  // 300 characters
  ASSERT_EQ(long_text.size(), 300u);
  // Each line has 10 characters, so the cut falls right after the 14th line feed; that one turns
  // into a space which stays at the end of the preview.
  std::string expected = long_text.substr(0, 140);
  std::replace(expected.begin(), expected.end(), '\n', ' ');
  // 150 characters of 2 and 3 bytes each: cut on characters, never inside one.
  std::string accents;
  for (int i = 0; i < 75; ++i) accents += "é€";
  std::string accents_140;
  // 70 pairs are 140 characters but 350 bytes; a cut at 140 bytes would keep only 28 pairs.
  for (int i = 0; i < 70; ++i) accents_140 += "é€";

  struct Row {
    const char* name;
    Record record;
    std::string preview;
  };
  const Row rows[] = {
      {"cleaned first", record({{"cleaned_transcript", "Clean."}, {"raw_transcript", "raw"}}), "Clean."},
      {"raw when nothing was cleaned", record({{"raw_transcript", "just raw\ntext"}}), "just raw text"},
      {"300 characters with line feeds", record({{"cleaned_transcript", long_text}}), expected},
      {"non-ASCII cut on characters", record({{"raw_transcript", accents}}), accents_140},
      {"no transcript", record({}), "(no transcript)"},
      {"null texts", record({{"raw_transcript", nullptr}, {"cleaned_transcript", nullptr}}),
       "(no transcript)"},
      // Why a take has no text: never transcribed (no model, a failure), or nothing was said.
      {"never transcribed", record({{"status", "recorded"}}), "(not transcribed — the recording is kept)"},
      {"no speech", record({{"status", "transcribed"}}), "(no speech heard)"},
  };
  for (const Row& row : rows) EXPECT_EQ(row_preview(row_fields(row.record)), row.preview) << row.name;
}

TEST_F(HistoryRows, Buttons) {
  const fs::path wav = testing::test_dir() / "rows" / "take.wav";
  fs::create_directories(wav.parent_path());
  // Four bytes are enough, as the rows depend on the file being there and not on its sound.
  testing::write_file(wav, "RIFF");
  const std::string here = wav.string(), gone = (wav.parent_path() / "deleted.wav").string();

  struct Row {
    const char* name;
    Record record;
    bool can_play;
    RowButtons buttons;  // copy cleaned, copy raw, audio, retry
  };
  // Copying needs the text in question, and the audio button an existing file plus a player. Retry
  // needs the file and a status of recorded or failed, but no player, so "no player here" still
  // offers it.
  const Row rows[] = {
      {"finished",
       record({{"cleaned_transcript", "A."}, {"raw_transcript", "a"}, {"audio_path", here}}),
       true,
       {true, true, true, false}},
      {"raw only",
       record({{"raw_transcript", "a"}, {"status", "transcribed"}, {"audio_path", here}}),
       true,
       {false, true, true, false}},
      {"transcription never finished",
       record({{"status", "recorded"}, {"audio_path", here}}),
       true,
       {false, false, true, true}},
      {"failed outcome",
       record({{"status", "failed"}, {"raw_transcript", "um"}, {"audio_path", here}}),
       true,
       {false, true, true, true}},
      {"audio deleted",
       record({{"status", "recorded"}, {"audio_path", gone}}),
       true,
       {false, false, false, false}},
      {"no audio path",
       record({{"status", "failed"}, {"audio_path", nullptr}}),
       true,
       {false, false, false, false}},
      {"no player here",
       record({{"status", "recorded"}, {"audio_path", here}}),
       false,
       {false, false, false, true}},
      {"directory, not a file",
       record({{"status", "recorded"}, {"audio_path", wav.parent_path().string()}}),
       true,
       {false, false, false, false}},
  };
  for (const Row& row : rows) {
    const RowButtons b = row_buttons(row_fields(row.record), row.can_play);
    EXPECT_EQ(b.copy_cleaned, row.buttons.copy_cleaned) << row.name;
    EXPECT_EQ(b.copy_raw, row.buttons.copy_raw) << row.name;
    EXPECT_EQ(b.audio, row.buttons.audio) << row.name;
    EXPECT_EQ(b.retry, row.buttons.retry) << row.name;
  }
}

}  // namespace
}  // namespace quillory::history
