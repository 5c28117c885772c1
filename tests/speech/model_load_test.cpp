// The downloaded cache is one the speech engine loads, and loading a size that is not in the
// cache downloads it first.

#include "speech/fake_hub.h"
#include "core/capture/audio.h"
#include "core/speech/model_manager.h"
#include "core/frame/paths.h"
#include "core/speech/transcribe.h"
#include "support/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace quillory {
namespace {

constexpr const char* COMMIT = "d90ca5fe260221311c53c58e660288d3deb8d356";

TEST(ModelLoad, LoadingASizeNotInTheCacheDownloadsItThenTheEngineLoadsIt) {
  const fs::path generated = testing::test_dir() / "generated";
  const auto made = testing::run_process(
      {"/usr/bin/python3", QUILLORY_SOURCE_DIR "/tests/speech/tools/fw_model.py", generated.string()});
  if (made.exit_code != 0) GTEST_SKIP() << "fw_model.py needs Debian's python3 with numpy: " << made.err;

  testing::FakeHub hub;
  std::vector<testing::FakeHub::File> files{{"README.md", "# tiny\n"}};
  for (const auto& e : fs::directory_iterator(generated)) {
    const std::string name = e.path().filename().string();
    files.push_back({name, testing::read_file(e.path()), name == "model.bin" || name == "tokenizer.json"});
  }
  hub.set_repo("Systran/faster-whisper-tiny", COMMIT, files);
  setenv("HF_ENDPOINT", hub.endpoint().c_str(), 1);

  transcribe::Transcriber t;
  std::promise<std::optional<std::string>> loaded;
  t.load("tiny", [&](bool ok, const std::optional<std::string>& error) {
    loaded.set_value(ok ? std::nullopt : std::optional<std::string>(error.value_or("?")));
  });
  EXPECT_TRUE(t.loading());
  EXPECT_FALSE(t.ready());
  const auto error = loaded.get_future().get();
  ASSERT_EQ(error, std::nullopt) << *error;
  ASSERT_TRUE(testing::wait_until([&] { return t.ready(); }));
  EXPECT_TRUE(ModelManager::is_downloaded("tiny"));
  EXPECT_EQ(ModelManager::model_dir("tiny"),
            paths::MODELS_DIR() / "models--Systran--faster-whisper-tiny" / "snapshots" / COMMIT);

  // The command line transcribes with the downloaded size.
  const fs::path wav = testing::test_dir() / "silence.wav";
  audio::detail::write_wav(wav, std::vector<std::int16_t>(16000, 0), 16000);  // one second of silence
  const auto r = testing::run_process({QUILLORY_CLI_BIN, "transcribe", wav.string(), "--model", "tiny", "--beam", "1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;

  // A size the hub does not have: the load fails with the hub's answer and leaves nothing loaded.
  std::promise<std::optional<std::string>> failed;
  t.load("base", [&](bool ok, const std::optional<std::string>& e) { failed.set_value(ok ? "ok" : e); });
  EXPECT_THAT(failed.get_future().get().value_or(""),
              HasSubstr("Model repository Systran/faster-whisper-base was not found on " + hub.endpoint()));
  ASSERT_TRUE(testing::wait_until([&] { return !t.loading(); }));
  EXPECT_FALSE(t.ready());
}

}  // namespace
}  // namespace quillory
