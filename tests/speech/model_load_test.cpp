// The downloaded cache is one the speech engine loads, and loading a size that is not in the
// cache downloads it first.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "core/capture/audio.h"
#include "core/frame/paths.h"
#include "core/speech/model_manager.h"
#include "core/speech/transcribe.h"
#include "speech/fake_hub.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace quillory {
namespace {

constexpr const char* COMMIT = "d90ca5fe260221311c53c58e660288d3deb8d356";

// A generated faster-whisper model as a hub repository's files, or nullopt with why not.
std::optional<std::vector<testing::FakeHub::File>> generated_repository(std::string& why_not) {
  const fs::path generated = testing::test_dir() / "generated";
  if (!fs::exists(generated / "model.bin")) {
    const auto made = testing::run_process(
        {"/usr/bin/python3", QUILLORY_SOURCE_DIR "/tests/speech/tools/fw_model.py", generated.string()});
    if (made.exit_code != 0) {
      why_not = "fw_model.py needs Debian's python3 with numpy: " + made.err;
      return std::nullopt;
    }
  }
  std::vector<testing::FakeHub::File> files{{"README.md", "# tiny\n"}};
  for (const auto& e : fs::directory_iterator(generated)) {
    const std::string name = e.path().filename().string();
    files.push_back({name, testing::read_file(e.path()), name == "model.bin" || name == "tokenizer.json"});
  }
  return files;
}

// The hub serves a generated model as Systran/faster-whisper-tiny; the cache starts empty.
class ModelLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why_not;
    files_ = generated_repository(why_not);
    if (!files_) GTEST_SKIP() << why_not;
    fs::remove_all(paths::MODELS_DIR());
    hub_.set_repo("Systran/faster-whisper-tiny", COMMIT, *files_);
    setenv("HF_ENDPOINT", hub_.endpoint().c_str(), 1);
  }
  // Loads and waits: nullopt on success, else the error.
  static std::optional<std::string> load(transcribe::Transcriber& t, const std::string& size) {
    std::promise<std::optional<std::string>> done;
    t.load(size, [&](bool ok, const std::optional<std::string>& error) {
      done.set_value(ok ? std::nullopt : std::optional<std::string>(error.value_or("?")));
    });
    return done.get_future().get();
  }

  std::optional<std::vector<testing::FakeHub::File>> files_;
  testing::FakeHub hub_;
};

TEST_F(ModelLoad, LoadingASizeNotInTheCacheDownloadsItThenTheEngineLoadsIt) {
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
  const auto r =
      testing::run_process({QUILLORY_CLI_BIN, "transcribe", wav.string(), "--model", "tiny", "--beam", "1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;

  // A size the hub does not have: the load fails with the hub's answer and leaves the size
  // that works loaded.
  std::promise<std::optional<std::string>> failed;
  t.load("base", [&](bool ok, const std::optional<std::string>& e) { failed.set_value(ok ? "ok" : e); });
  EXPECT_THAT(failed.get_future().get().value_or(""),
              HasSubstr("Model repository Systran/faster-whisper-base was not found on " + hub_.endpoint()));
  ASSERT_TRUE(testing::wait_until([&] { return !t.loading(); }));
  EXPECT_TRUE(t.ready());
}

TEST_F(ModelLoad, ASnapshotMissingItsVocabularyIsCompletedByTheLoad) {
  // What another hub client's interrupted download leaves: refs/main first, then model.bin,
  // and no vocabulary yet.
  const fs::path repo = paths::MODELS_DIR() / "models--Systran--faster-whisper-tiny";
  const std::string sha = hub_.etag("Systran/faster-whisper-tiny", "model.bin");
  testing::write_file(repo / "refs" / "main", COMMIT);
  for (const auto& f : *files_) {
    if (f.name == "model.bin") testing::write_file(repo / "blobs" / sha, f.content);
  }
  fs::create_directories(repo / "snapshots" / COMMIT);
  fs::create_symlink("../../blobs/" + sha, repo / "snapshots" / COMMIT / "model.bin");
  ASSERT_TRUE(ModelManager::is_downloaded("tiny"));

  transcribe::Transcriber t;
  const auto error = load(t, "tiny");
  ASSERT_EQ(error, std::nullopt) << *error;
  EXPECT_TRUE(fs::exists(repo / "snapshots" / COMMIT / "vocabulary.txt"));
  int model_fetches = 0;
  for (const auto& r : hub_.requests()) model_fetches += r.starts_with("GET /cdn/" + sha);
  EXPECT_EQ(model_fetches, 0) << "model.bin was already there";
}

TEST(ModelRepair, ADamagedModelSaysHowToRepairIt) {
  fs::remove_all(paths::MODELS_DIR());
  const fs::path snapshot =
      paths::MODELS_DIR() / "models--Systran--faster-whisper-base" / "snapshots" / COMMIT;
  testing::write_file(snapshot / "model.bin", std::string("\x06\x00\x00\x00", 4));  // cut after the version
  testing::write_file(snapshot / "vocabulary.txt", "a\n");
  const auto engine = transcribe::create_engine("base");
  ASSERT_FALSE(engine);
  EXPECT_THAT(engine.error(), HasSubstr("is truncated"));
  EXPECT_THAT(engine.error(),
              HasSubstr("run \"quillory-cli download base\" (or Download in the settings) to repair "
                        "the model"));

  const auto r = testing::run_process({QUILLORY_CLI_BIN, "transcribe", "x.wav", "--model", "base"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("quillory-cli download base"));
}

}  // namespace
}  // namespace quillory
