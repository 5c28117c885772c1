// The real app ended by the session (SIGTERM, as at logout) while it holds a take: the take
// is on disk afterwards, in History or where the quit wrote it. The microphone is the
// harness's PulseAudio null source; the take is driven with `quillory-cli dictate`.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "core/frame/config.h"
#include "core/frame/paths.h"
#include "core/history/history.h"
#include "speech/speech_fixtures.h"
#include "support/test_support.h"

namespace fs = std::filesystem;

namespace quillory {
namespace {

using testing::Child;
using testing::ProcessOptions;

class QuitWithATake : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::pulse_reachable()) GTEST_SKIP() << "needs the harness's PulseAudio";
    if (const auto why = testing::python_missing()) GTEST_SKIP() << *why;
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
    fs::create_directories(temp_);
    paths::ensure_dirs();
    // A model that loads, so that `dictate start` records; no hotkey, no writing model.
    config::Settings settings = config::DEFAULT_CONFIG;
    settings["model_size"] = testing::generated_model().string();
    settings["hotkey_enabled"] = false;
    settings["cleaner_backend"] = "off";
    testing::write_file(paths::SETTINGS_PATH(), config::detail::serialize(settings));
    // A runtime directory of its own for the socket; the harness's PulseAudio by its address.
    const char* harness_runtime = std::getenv("XDG_RUNTIME_DIR");
    options_.env = {
        {"QT_QPA_PLATFORM", "offscreen"},
        {"XDG_RUNTIME_DIR", runtime_.string()},
        {"PULSE_SERVER", "unix:" + std::string(harness_runtime ? harness_runtime : "") + "/pulse/native"},
        {"TMPDIR", temp_.string()}};
    options_.timeout_s = 60;
  }

  ProcessOptions cli_options() const {
    ProcessOptions o = options_;
    o.timeout_s = 20;
    return o;
  }

  // Starts the app and a take, and lets the take hear a few seconds of speech.
  void record(Child& app) {
    const fs::path socket = runtime_ / "quillory" / "control.sock";
    ASSERT_TRUE(testing::wait_until([&] { return fs::exists(socket); }, 30)) << "the app never served";
    const auto started = testing::run_process({QUILLORY_CLI_BIN, "dictate", "start"}, cli_options());
    ASSERT_EQ(started.exit_code, 0) << started.out << started.err;
    ASSERT_TRUE(testing::wait_until([&] { return testing::recording_streams(app.pid()) > 0; }, 30))
        << "no recording stream in PulseAudio";
    const fs::path speech = testing::speech_wav("Please keep this note about the quarterly plan.");
    const auto played = testing::run_process({"paplay", "-d", "mic", speech.string()});
    ASSERT_EQ(played.exit_code, 0) << played.err;
  }

  // SIGTERM, then the app's exit status.
  static int terminate(Child& app) {
    EXPECT_EQ(::kill(app.pid(), SIGTERM), 0);
    int status = -1;
    EXPECT_TRUE(testing::wait_until([&] { return ::waitpid(app.pid(), &status, WNOHANG) == app.pid(); }, 30))
        << "still running after SIGTERM";
    return status;
  }

  const fs::path runtime_ = testing::test_dir() / "run";
  const fs::path temp_ = testing::test_dir() / "tmp";
  ProcessOptions options_;
};

TEST_F(QuitWithATake, SigtermDuringATakeStoresItInHistory) {
  Child app({QUILLORY_BIN}, options_);
  ASSERT_NO_FATAL_FAILURE(record(app));
  const int status = terminate(app);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  const auto records = history::recent();
  ASSERT_EQ(records.size(), 1u) << testing::read_file(paths::LOG_PATH());
  const fs::path audio = records[0]["audio_path"].get<std::string>();
  EXPECT_EQ(audio.parent_path(), paths::HISTORY_DIR());
  EXPECT_GT(fs::file_size(audio), 44u + 2 * 16000) << "more than a second of audio";
  EXPECT_GE(records[0]["duration_s"].get<double>(), 1.0);
  EXPECT_EQ(records[0]["status"], "recorded") << "stored first, not transcribed at quit";
}

// No room in the temporary directory (the recorder's WAV) nor in recovered/: the released
// take is held in memory. At SIGTERM it is written in the first place with room, in the
// order the quit tries them: the temporary directory (full), then the history directory.
TEST_F(QuitWithATake, SigtermWritesATakeHeldInMemoryWhereThereIsRoom) {
  testing::TinyDisk temp_disk(temp_, "size=256k,mode=0700");
  testing::TinyDisk recovered_disk(paths::RECOVERED_DIR(), "size=256k,mode=0700");
  if (!temp_disk.unavailable().empty())
    GTEST_SKIP() << "cannot mount a tmpfs here: " << temp_disk.unavailable();
  ASSERT_EQ(recovered_disk.unavailable(), "");
  Child app({QUILLORY_BIN}, options_);
  temp_disk.fill(0);
  recovered_disk.fill(0);
  ASSERT_NO_FATAL_FAILURE(record(app));
  const auto stopped = testing::run_process({QUILLORY_CLI_BIN, "dictate", "stop"}, cli_options());
  EXPECT_EQ(stopped.exit_code, 0) << stopped.out << stopped.err;
  ASSERT_TRUE(testing::wait_until(
      [] {
        return testing::read_file(paths::LOG_PATH()).find("kept in memory until there is room") !=
               std::string::npos;
      },
      20))
      << testing::read_file(paths::LOG_PATH());

  const int status = terminate(app);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  const std::string log = testing::read_file(paths::LOG_PATH());
  const auto no_room = log.find("At quit, no room for a held take in " + temp_.string());
  const auto written =
      log.find("At quit, a take held in memory was written to " + paths::HISTORY_DIR().string());
  EXPECT_NE(no_room, std::string::npos) << log;
  ASSERT_NE(written, std::string::npos) << log;
  EXPECT_LT(no_room, written) << "the temporary directory is tried first";
  std::vector<fs::path> kept;
  for (const auto& e : fs::directory_iterator(paths::HISTORY_DIR()))
    if (e.path().filename().string().starts_with("quillory-kept-take-")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u) << log;
  EXPECT_GT(fs::file_size(kept[0]), 44u + 2 * 16000) << "more than a second of audio";
}

}  // namespace
}  // namespace quillory
