/*
 * Runs the command-line program as a child process and checks exit status, standard output and
 * standard error of its transcribe and vad commands. Expected transcripts are not fixed texts: the
 * same generated model is loaded in this process, and its joined segments are compared with what
 * the child printed. The tests first prepare what the child reads, such as a model snapshot, the
 * settings file and WAV files. One test also counts messages in the debug log.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/frame/paths.h"
#include "core/speech/model_manager.h"
#include "core/speech/transcribe.h"
#include "speech/speech_fixtures.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace quillory {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Good command lines come first, then a table of bad ones. The settings file is rewritten between
// runs, so their order matters: a run without --model takes the size the file names at that
// moment.
TEST(CliTranscribe, PrintsTheTranscriptOrOneClearError) {
  if (auto why = testing::python_missing()) GTEST_SKIP() << *why;
  const fs::path model = testing::generated_model();
  const fs::path wav = testing::speech_wav("Hello from the command line.");
  // Made with default options, so only runs that leave the options alone are compared with this
  // text.
  const std::string expected =
      transcribe::join_segments(speech::Engine::load(model)->transcribe(wav, speech::TranscribeOptions{}));

  // By directory, and by size from the model cache.
  const auto by_dir =
      testing::run_process({QUILLORY_CLI_BIN, "transcribe", wav.string(), "--model", model.string()});
  EXPECT_EQ(by_dir.exit_code, 0) << by_dir.err;
  EXPECT_EQ(by_dir.out, expected + "\n");
  EXPECT_EQ(by_dir.err, "");  // whisper.cpp's log goes to the debug log, not the terminal
  // Makes the generated model pass for a downloaded tiny. The run that takes its size from the
  // settings file needs this copy too.
  const fs::path snapshot = ModelManager::repository_dir("tiny", paths::MODELS_DIR()) / "snapshots" / "abc";
  fs::create_directories(snapshot);
  for (const auto& f : fs::directory_iterator(model)) fs::copy(f.path(), snapshot / f.path().filename());
  // The audio file comes last here and first in other runs, so both orders must parse. Only the
  // exit status is checked, since the prompt and beam 1 may change the words.
  const auto by_size =
      testing::run_process({QUILLORY_CLI_BIN, "transcribe", "--model", "tiny", "--beam", "1", "--language",
                            "auto", "--vad", "--temperature", "0", "--prompt", "Quillory", wav.string()});
  EXPECT_EQ(by_size.exit_code, 0) << by_size.err;
  // Without --model, the size chosen in Settings.
  fs::create_directories(paths::SETTINGS_PATH().parent_path());
  testing::write_file(paths::SETTINGS_PATH(), R"({"model_size": "tiny"})");
  const auto by_settings = testing::run_process({QUILLORY_CLI_BIN, "transcribe", wav.string()});
  EXPECT_EQ(by_settings.exit_code, 0) << by_settings.err;
  EXPECT_EQ(by_settings.out, expected + "\n");
  testing::write_file(paths::SETTINGS_PATH(), R"({"model_size": "medium"})");
  const auto medium = testing::run_process({QUILLORY_CLI_BIN, "transcribe", wav.string()});
  EXPECT_THAT(medium.err, StartsWith("quillory-cli transcribe: the medium model is not downloaded"));
  // Otherwise the cases below that name no model would run with medium as the chosen size.
  std::filesystem::remove(paths::SETTINGS_PATH());

  struct Case {
    // What follows "transcribe" on the command line; empty for the bare command.
    std::vector<std::string> args;
    int exit_code;
    // The start of the expected message, so a case can leave out a part that varies, as after
    // "cannot open ".
    std::string err;
  } cases[] = {
      {{}, 2, "quillory-cli transcribe: no audio file given\n"},
      {{wav.string(), "--loud"}, 2, "quillory-cli transcribe: unknown option --loud\n"},
      {{wav.string(), "--beam"}, 2, "quillory-cli transcribe: --beam needs a value\n"},
      // Exit status 2 for every command line that cannot be used, with what is allowed.
      {{wav.string(), "--beam", "many", "--model", model.string()},
       2,
       "quillory-cli transcribe: --beam needs a whole number from 1 to 10, not \"many\"\n"},
      {{wav.string(), "--beam", "0", "--model", model.string()},
       2,
       "quillory-cli transcribe: --beam needs a whole number from 1 to 10, not \"0\"\n"},
      {{wav.string(), "--temperature", "warm"},
       2,
       "quillory-cli transcribe: --temperature needs a number from 0 to 1, not \"warm\"\n"},
      {{wav.string(), "--temperature", "5"},
       2,
       "quillory-cli transcribe: --temperature needs a number from 0 to 1, not \"5\"\n"},
      {{wav.string(), "--language", "xx", "--model", model.string()},
       2,
       "quillory-cli transcribe: unknown language code \"xx\" (a code such as en, de or fr, or auto)\n"},
      {{wav.string(), "--model", "huge"},
       2,
       "quillory-cli transcribe: unknown model size \"huge\" (tiny, base, small, medium, large, or a model "
       "directory)\n"},
      // 1 when the work fails.
      {{wav.string(), "--model", "medium"}, 1, "quillory-cli transcribe: the medium model is not downloaded"},
      {{"missing.wav", "--model", model.string()},
       1,
       "quillory-cli transcribe: cannot read audio file missing.wav: no such file or directory\n"},
      {{wav.string(), "--model", wav.parent_path().string()}, 1, "quillory-cli transcribe: cannot open "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{QUILLORY_CLI_BIN, "transcribe"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = testing::run_process(argv);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_THAT(r.err, StartsWith(c.err));
    // The prefix match alone would let more output follow; a single newline in all keeps the error
    // to one line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

// `vad` prints where the speech is; `transcribe` gates and trims as the app does unless
// --no-vad.
TEST(CliVoiceActivity, SegmentsOfAFileAndTheGateOfTranscribe) {
  if (auto why = testing::python_missing()) GTEST_SKIP() << *why;
  const fs::path dir = testing::test_dir();
  const fs::path sentence = testing::speech_wav("Hello from the command line.");
  const fs::path quiet = dir / "quiet.wav", padded = dir / "padded.wav";
  // With -n sox reads no file, and "trim 0 3" takes three seconds of the silence it generates
  // instead.
  ASSERT_EQ(testing::run_process(
                {"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", quiet.string(), "trim", "0", "3"})
                .exit_code,
            0);
  // Joins the inputs end to end: 3 s of silence, the sentence, 3 s of silence.
  ASSERT_EQ(testing::run_process({"sox", quiet.string(), sentence.string(), quiet.string(), padded.string()})
                .exit_code,
            0);

  const auto spans = testing::run_process({QUILLORY_CLI_BIN, "vad", padded.string()});
  EXPECT_EQ(spans.exit_code, 0) << spans.err;
  // The sentence begins at 3 s, so a start from 2.60 to 2.99 shows padding of at most 0.4 s before
  // it. The end must lie from 4.00 to 5.99, and as the whole output has to match, a second span
  // would fail.
  EXPECT_THAT(spans.out, ::testing::MatchesRegex("2\\.[6-9][0-9]–[4-5]\\.[0-9][0-9]\n"))
      << "one span: the words, padded";
  const auto none = testing::run_process({QUILLORY_CLI_BIN, "vad", quiet.string()});
  EXPECT_EQ(none.exit_code, 0);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(testing::run_process({QUILLORY_CLI_BIN, "vad"}).exit_code, 2);
  EXPECT_EQ(testing::run_process({QUILLORY_CLI_BIN, "vad", (dir / "missing.wav").string()}).exit_code, 1);

  const std::string model = testing::generated_model().string();
  const auto gated = testing::run_process({QUILLORY_CLI_BIN, "transcribe", quiet.string(), "--model", model});
  EXPECT_EQ(gated.exit_code, 0) << gated.err;
  // Silence is not a failure: the status is 0 and an empty transcript line is still printed, while
  // the explanation goes to standard error.
  EXPECT_EQ(gated.out, "\n");
  EXPECT_EQ(gated.err, "quillory-cli transcribe: no speech heard\n");
  // --no-vad hands the silence to the engine, whose random weights make text up from it.
  const auto raw =
      testing::run_process({QUILLORY_CLI_BIN, "transcribe", quiet.string(), "--model", model, "--no-vad"});
  EXPECT_EQ(raw.exit_code, 0) << raw.err;
  EXPECT_NE(raw.out, "\n");
  const auto both =
      testing::run_process({QUILLORY_CLI_BIN, "transcribe", quiet.string(), "--vad", "--no-vad"});
  EXPECT_EQ(both.exit_code, 2);
  EXPECT_EQ(both.err, "quillory-cli transcribe: --vad and --no-vad contradict each other\n");
}

// Counts occurrences of the text, so two on one line count as two. A log that does not exist yet
// gives 0. The whole log is searched, not just what the last run added.
int lines_in_log(const std::string& text) {
  const std::string log = fs::exists(paths::LOG_PATH()) ? testing::read_file(paths::LOG_PATH()) : "";
  int n = 0;
  for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
  return n;
}

// whisper.cpp 1.9.1 reads past the end of audio under 201 samples: the engine pads it to a
// (--no-vad: the gate would find no speech in five samples and stop there)
// second of silence first, which its window line shows. --full-window turns the fitted
// window off.
TEST(CliTranscribe, FiveSamplesArePaddedAndTheFullWindowIsAChoice) {
  if (auto why = testing::python_missing()) GTEST_SKIP() << *why;
  const fs::path model = testing::generated_model();
  const fs::path wav = testing::test_dir() / "five-samples.wav";
  // The underscores hold the place of the RIFF size, which is filled in once the length is known.
  std::string bytes = "RIFF____WAVEfmt ";
  // Appends the bytes as they lie in memory, which is the order RIFF wants on a little-endian
  // machine.
  auto u32 = [&](std::uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { bytes.append(reinterpret_cast<const char*>(&v), 2); };
  // A 16-byte format chunk: PCM, one channel, 16000 samples a second, 32000 bytes a second (16000
  // times 2), 2 bytes a frame, 16 bits a sample.
  u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
  bytes += "data";
  u32(10);
  for (std::int16_t v : {1000, -2000, 3000, -4000, 5000}) u16(std::uint16_t(v));
  // The size leaves out the first 8 bytes: 44 of header and 10 of samples make 54, so 46 is
  // written.
  const std::uint32_t riff = std::uint32_t(bytes.size() - 8);
  bytes.replace(4, 4, reinterpret_cast<const char*>(&riff), 4);
  testing::write_file(wav, bytes);

  const auto fitted = testing::run_process(
      {QUILLORY_CLI_BIN, "transcribe", wav.string(), "--model", model.string(), "--beam", "1", "--no-vad"});
  EXPECT_EQ(fitted.exit_code, 0) << fitted.err;
  // An empty transcript is said as such, as for a silent take.
  EXPECT_EQ(fitted.err, fitted.out == "\n" ? "quillory-cli transcribe: no speech heard\n" : "");
  // Five samples last about 0.3 ms, so a 1.0 s take can only be the padded length.
  EXPECT_EQ(lines_in_log("[Transcribe] window 10.0 s for a 1.0 s take"), 1);

  const auto full = testing::run_process({QUILLORY_CLI_BIN, "transcribe", wav.string(), "--model",
                                          model.string(), "--beam", "1", "--full-window", "--no-vad"});
  EXPECT_EQ(full.exit_code, 0) << full.err;
  EXPECT_EQ(lines_in_log("[Transcribe] full window for a 1.0 s take (fast short dictations off)"), 1);
  // Compared after the log was counted, because this full-window run in the test's own process
  // could log the same line again. Its options repeat the child's: beam 1 and no fitted window.
  EXPECT_EQ(full.out,
            transcribe::join_segments(speech::Engine::load(model)->transcribe(wav,
                                                                              [] {
                                                                                speech::TranscribeOptions o;
                                                                                o.beam_size = 1;
                                                                                o.fitted_window = false;
                                                                                return o;
                                                                              }())) +
                "\n");
}

}  // namespace
}  // namespace quillory
