/*
 * Runs the built command-line program as a child process against a fake hub living in the test
 * process, then checks exit codes, both output streams and the files in the model cache. The
 * download test is one long sequence over a single cache: its steps depend on what the earlier
 * ones left on disk, from a fresh download through a repaired file to a truncated one. The other
 * test is a table of refused arguments plus one repository the hub does not have.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "core/frame/paths.h"
#include "speech/fake_hub.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace quillory {
namespace {

constexpr const char* COMMIT = "d90ca5fe260221311c53c58e660288d3deb8d356";

testing::ProcessResult cli(const std::vector<std::string>& args, const std::string& endpoint) {
  std::vector<std::string> argv{QUILLORY_CLI_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::ProcessOptions options;
  options.env["HF_ENDPOINT"] = endpoint;
  return testing::run_process(argv, options);
}

TEST(ModelsCli, DownloadShowsProgressThenModelsListsTheCache) {
  // The files of a faster-whisper repository, with generated contents.
  const std::vector<testing::FakeHub::File> model{
      {"config.json", R"({"suppress_ids": [220, 50257]})"},
      {"model.bin", testing::random_bytes(5'000'000, 7), true},
      {"tokenizer.json", testing::random_bytes(900'000, 8), true},
      {"vocabulary.txt", "!\n\"\n#\n"},
  };
  testing::FakeHub hub;
  std::vector<testing::FakeHub::File> files = model;
  // Served by the hub but kept out of `model`, so neither the expected total nor the content
  // checks count it.
  files.push_back({"README.md", "# tiny\n"});
  uintmax_t total = 0;
  for (const auto& f : model) total += f.content.size();
  hub.set_repo("Systran/faster-whisper-tiny", COMMIT, files);

  const auto r = cli({"download", "tiny"}, hub.endpoint());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The path is worked out in the test process, so MODELS_DIR() has to name the same directory
  // here as in the child.
  const fs::path snapshot =
      paths::MODELS_DIR() / "models--Systran--faster-whisper-tiny" / "snapshots" / COMMIT;
  EXPECT_TRUE(r.err.starts_with("Downloading tiny model…\n0%\n10%\n")) << r.err;
  EXPECT_TRUE(r.err.ends_with("80%\n90%\n100%\n")) << r.err;
  EXPECT_EQ(r.out, snapshot.string() + "\n") << "the result alone on standard output";
  for (const auto& f : model) EXPECT_EQ(testing::read_file(snapshot / f.name), f.content) << f.name;

  const auto listed = cli({"models"}, hub.endpoint());
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  char megabytes[32];
  // Megabytes are decimal: the four files make 5,900,036 bytes, printed as "5.9 MB"; dividing by
  // 1024 twice would give 5.6.
  std::snprintf(megabytes, sizeof megabytes, "%.1f MB", static_cast<double>(total) / 1e6);
  EXPECT_EQ(listed.out, "tiny · downloaded · " + snapshot.string() + " · " + megabytes +
                            "\nbase · not downloaded\nsmall · not downloaded\nmedium · not downloaded\n"
                            "large · not downloaded\n");

  // A damaged model.bin in the cache (one bit, same size): download says so and repairs it.
  const fs::path blob = fs::canonical(snapshot / "model.bin");
  std::string damaged = testing::read_file(blob);
  // Flips one bit of byte 1,666,666. The length stays 5,000,000, so only comparing contents can
  // reveal the damage.
  damaged[damaged.size() / 3] ^= 4;
  testing::write_file(blob, damaged);
  const auto repaired = cli({"download", "tiny"}, hub.endpoint());
  ASSERT_EQ(repaired.exit_code, 0) << repaired.err;
  EXPECT_THAT(repaired.err,
              HasSubstr("Repaired model.bin: the cached copy did not match the hub's checksum and was "
                        "downloaded again\n"));
  EXPECT_EQ(testing::read_file(snapshot / "model.bin"), model[1].content);
  const auto sound = cli({"download", "tiny"}, hub.endpoint());
  EXPECT_THAT(sound.err, ::testing::Not(HasSubstr("Repaired")));

  // A mirror stating no size and a weak ETag cuts model.bin short: models does not call it
  // downloaded, and download fetches it again.
  fs::remove_all(paths::MODELS_DIR());
  hub.unsized = hub.weak_etag = true;
  hub.drop_at = 1'000'000;
  // With neither size nor checksum to compare, the short file cannot be told from a whole one, so
  // the run exits with 0 and only warns.
  const auto cut = cli({"download", "tiny"}, hub.endpoint());
  ASSERT_EQ(cut.exit_code, 0) << cut.err;
  EXPECT_THAT(cut.err, HasSubstr("Could not check model.bin: the server stated no size or checksum for it"));
  EXPECT_THAT(cli({"models"}, hub.endpoint()).out,
              ::testing::StartsWith("tiny · not verified (the server stated no size or checksum; "
                                    "`quillory-cli download tiny` fetches it again) · "));
  // The hub's settings are not changed between the two runs, yet this one has to end with the full
  // 5,000,000 bytes.
  ASSERT_EQ(cli({"download", "tiny"}, hub.endpoint()).exit_code, 0);
  EXPECT_EQ(testing::read_file(snapshot / "model.bin"), model[1].content);
}

TEST(ModelsCli, BadArgumentsAndFailedDownloads) {
  testing::FakeHub hub;
  // `err` is matched as a prefix, which lets a row give just the start of the usage line. Exit
  // code 2 stands for wrong usage, 1 for a download that was tried and failed; "medium" fails
  // because no repository was set on this hub.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  } cases[] = {
      {{"download"}, 2, "Usage: quillory-cli download SIZE — one of tiny, base, small, medium, large\n"},
      {{"download", "huge"},
       2,
       "Usage: quillory-cli download SIZE — one of tiny, base, small, medium, large\n"},
      {{"download", "tiny", "base"}, 2, "Usage: quillory-cli download SIZE"},
      {{"download", "medium"},
       1,
       "Downloading medium model…\nDownload failed: Model repository Systran/faster-whisper-medium was not "
       "found on " +
           hub.endpoint() + "\n"},
      {{"models", "tiny"}, 2, "Usage: quillory-cli models\n"},
  };
  for (const auto& c : cases) {
    const auto r = cli(c.args, hub.endpoint());
    EXPECT_EQ(r.exit_code, c.exit_code) << c.args.back();
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace quillory
