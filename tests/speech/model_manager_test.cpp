/*
 * Runs ModelManager against a local fake hub and checks what ends up in the cache directory. The
 * fixture empties MODELS_DIR, points HF_ENDPOINT at its own FakeHub and serves a small generated
 * repository. A test sets a fault on the hub, downloads through the blocking helper or
 * ModelManager::download, and then compares the result, the blobs, snapshots and refs on disk, and
 * the hub's request log. Faults must be set before the download starts, and the log grows until
 * clear_requests. The IsDownloaded tests need no server and only lay out directories.
 */
#include "core/speech/model_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "core/frame/paths.h"
#include "core/frame/workers.h"
#include "speech/fake_hub.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace quillory {
namespace {

using testing::FakeHub;

constexpr const char* TINY = "Systran/faster-whisper-tiny";
// Names the snapshot directory and is also the exact content expected in refs/main.
constexpr const char* COMMIT = "d90ca5fe260221311c53c58e660288d3deb8d356";
// Divisible by three, so a third is exactly 1 MiB, and far larger than the 200 KiB tokenizer.json,
// so a cut at 1 MiB or later can only hit model.bin.
constexpr size_t MODEL_BYTES = 3 * 1024 * 1024;

// What the callbacks of one download reported. The default is a failure without an error text,
// which is also what a timed-out download returns.
struct Outcome {
  bool ok = false;
  std::optional<std::string> error;
  std::vector<std::string> messages;
  std::vector<double> fractions;
};

// Turns the callback interface into a blocking call. The callbacks hold the shared pointers by
// value, so one that arrives after the time-out below still writes to live memory and not to a
// stack frame that is gone.
Outcome download(const std::string& size, hub::DownloadOptions options = {}) {
  auto outcome = std::make_shared<Outcome>();
  auto mutex = std::make_shared<std::mutex>();
  auto finished = std::make_shared<std::promise<void>>();
  auto future = finished->get_future();
  ModelManager::download_async(
      size,
      [=](const std::string& m) {
        const std::lock_guard lock(*mutex);
        outcome->messages.push_back(m);
      },
      [=](bool ok, const std::optional<std::string>& error) {
        {
          const std::lock_guard lock(*mutex);
          outcome->ok = ok;
          outcome->error = error;
        }
        // Set after the result is stored and the lock is released, so the waiter finds both fields
        // filled in. A promise can be set only once; a second completion call would throw.
        finished->set_value();
      },
      [=](double f) {
        const std::lock_guard lock(*mutex);
        outcome->fractions.push_back(f);
      },
      options);
  // Turns a hang into a test failure. The limit has to stay above any stall time-out that a test
  // passes in.
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "download of " << size << " never finished";
    return {};
  }
  // Nothing here rules out a message or progress callback after completion, so the copy is made
  // under the lock.
  const std::lock_guard lock(*mutex);
  return *outcome;
}

// The files of a generated faster-whisper repository, plus two a model does not use.
std::vector<FakeHub::File> tiny_files(const std::string& config = R"({"suppress_ids": []})") {
  // The fixed seeds make each call return the same bytes, and tests call this again to get the
  // expected content. Several of them take model.bin as element 3, so the order matters. The files
  // flagged true are the ones served through the CDN.
  return {
      {"README.md", "# tiny\n"},
      {".gitattributes", "*.bin filter=lfs\n"},
      {"config.json", config},
      {"model.bin", testing::random_bytes(MODEL_BYTES, 1), true},
      {"tokenizer.json", testing::random_bytes(200 * 1024, 2), true},
      {"vocabulary.txt", "!\n\"\n#\n"},
  };
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  // With an error code, a missing directory gives an empty set instead of an exception, so an
  // empty result does not prove that the directory exists.
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

// Each test gets its own hub and an empty cache. Only the tiny repository is served at first; a
// test for another size has to register its repository itself.
class ModelDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cache directory outlives a single test, so whatever the previous one left has to go
    // first.
    fs::remove_all(paths::MODELS_DIR());
    setenv("HF_ENDPOINT", (hub.endpoint() + "/").c_str(), 1);  // a trailing "/" is allowed
    hub.set_repo(TINY, COMMIT, tiny_files());
  }
  // In the cache the "/" of a repository id becomes "--", after a "models--" prefix.
  fs::path repo_dir() const { return paths::MODELS_DIR() / "models--Systran--faster-whisper-tiny"; }
  // Reads through the snapshot's symlink, so a match also shows that the link leads to the right
  // blob.
  std::string file_at(const std::string& commit, const std::string& name) const {
    return testing::read_file(repo_dir() / "snapshots" / commit / name);
  }
  // Each path below the repository directory, with " -> target" for symlinks.
  std::set<std::string> tree() const {
    std::set<std::string> entries;
    for (const auto& e : fs::recursive_directory_iterator(repo_dir())) {
      std::string line = e.path().lexically_relative(repo_dir()).string();
      if (e.is_symlink()) line += " -> " + fs::read_symlink(e.path()).string();
      // Plain directories are left out. A symlink to a directory is kept, because is_directory
      // follows links and would otherwise drop it.
      if (!e.is_directory() || e.is_symlink()) entries.insert(line);
    }
    return entries;
  }
  // Log entries look like "GET /cdn/<hash> Range=bytes=1048576-". A prefix that ends at the hash
  // counts whole and resumed requests alike; one that includes the range pins the resume offset.
  int count_requests(const std::string& prefix) const {
    int n = 0;
    for (const auto& r : hub.requests()) n += r.starts_with(prefix);
    return n;
  }

  // Has the same name as the hub namespace. hub::DownloadOptions still works inside the fixture,
  // because a name before "::" is looked up only among namespaces, types and templates.
  FakeHub hub;
};

TEST_F(ModelDownload, FreshDownloadLeavesTheHubCacheLayout) {
  EXPECT_FALSE(ModelManager::is_downloaded("tiny"));
  const Outcome r = download("tiny");
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(r.error, std::nullopt);
  EXPECT_EQ(r.messages, std::vector<std::string>{"Downloading tiny model…"});

  const std::string s = std::string("snapshots/") + COMMIT + "/";
  const std::string model = hub.etag(TINY, "model.bin"), tok = hub.etag(TINY, "tokenizer.json"),
                    config = hub.etag(TINY, "config.json"), vocab = hub.etag(TINY, "vocabulary.txt");
  // Comparing the whole tree also proves what is absent: no README.md, no .gitattributes and no
  // leftover .incomplete file.
  EXPECT_EQ(tree(), (std::set<std::string>{
                        "blobs/" + model,
                        "blobs/" + tok,
                        "blobs/" + config,
                        "blobs/" + vocab,
                        "refs/main",
                        s + "model.bin -> ../../blobs/" + model,
                        s + "tokenizer.json -> ../../blobs/" + tok,
                        s + "config.json -> ../../blobs/" + config,
                        s + "vocabulary.txt -> ../../blobs/" + vocab,
                    }));
  EXPECT_EQ(testing::read_file(repo_dir() / "refs/main"), COMMIT) << "no newline";
  for (const auto& f : tiny_files()) {
    if (ModelManager::is_model_file(f.name)) {
      EXPECT_EQ(file_at(COMMIT, f.name), f.content) << f.name;
    }
  }
  EXPECT_TRUE(ModelManager::is_downloaded("tiny"));
  EXPECT_FALSE(ModelManager::is_downloaded("base"));
  EXPECT_EQ(ModelManager::model_dir("tiny"), repo_dir() / "snapshots" / COMMIT);

  // Large files come from the CDN the hub redirects to; nothing the model does not use is fetched.
  EXPECT_EQ(count_requests("GET /cdn/"), 2);
  EXPECT_EQ(count_requests("GET /Systran/faster-whisper-tiny/resolve/"), 2);  // the small files
  for (const auto& req : hub.requests()) EXPECT_THAT(req, ::testing::Not(HasSubstr("README")));

  // Asserted first because front() and back() need a non-empty vector. Ten or more reports also
  // show that progress arrives during the transfer and not just at its end.
  ASSERT_GE(r.fractions.size(), 10u);
  EXPECT_TRUE(std::is_sorted(r.fractions.begin(), r.fractions.end()));
  EXPECT_GE(r.fractions.front(), 0.0);
  EXPECT_EQ(r.fractions.back(), 1.0);
}

TEST_F(ModelDownload, LargeMeansLargeV3) {
  EXPECT_EQ(ModelManager::repository("tiny"), "Systran/faster-whisper-tiny");
  EXPECT_EQ(ModelManager::repository("small"), "Systran/faster-whisper-small");
  EXPECT_EQ(ModelManager::repository("large"), "Systran/faster-whisper-large-v3");
  // The size "large" maps to a repository with "-v3" in its name, while the message shown to the
  // user keeps the size as it was asked for.
  hub.set_repo("Systran/faster-whisper-large-v3", COMMIT, tiny_files());
  const Outcome r = download("large");
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(r.messages, std::vector<std::string>{"Downloading large model…"});
  EXPECT_TRUE(fs::exists(paths::MODELS_DIR() / "models--Systran--faster-whisper-large-v3" / "snapshots" /
                         COMMIT / "model.bin"));
  EXPECT_TRUE(ModelManager::is_downloaded("large"));
}

TEST_F(ModelDownload, RenamedRepositoryIsFollowedIntoTheSameCache) {
  hub.set_repo("Systran/faster-whisper-base-renamed", COMMIT, tiny_files());
  hub.rename_repo("Systran/faster-whisper-base", "Systran/faster-whisper-base-renamed");
  const Outcome r = download("base");
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  // The cache directory keeps the name that was asked for, so later lookups by size still find it
  // after the rename.
  const fs::path snapshot =
      paths::MODELS_DIR() / "models--Systran--faster-whisper-base" / "snapshots" / COMMIT;
  EXPECT_EQ(testing::read_file(snapshot / "model.bin"), tiny_files()[3].content);
  // One HEAD for each of the four model files, sent to the new name.
  EXPECT_EQ(count_requests("HEAD /Systran/faster-whisper-base-renamed/resolve/"), 4);
  EXPECT_TRUE(ModelManager::is_downloaded("base"));
}

TEST_F(ModelDownload, ChecksumMismatchKeepsNoModel) {
  hub.corrupt = true;
  const Outcome bad = download("tiny");
  EXPECT_FALSE(bad.ok);
  ASSERT_TRUE(bad.error);
  EXPECT_THAT(*bad.error, HasSubstr("Checksum mismatch for "));
  EXPECT_THAT(*bad.error, HasSubstr("the damaged download was deleted"));
  EXPECT_FALSE(ModelManager::is_downloaded("tiny"));
  // A damaged partial file must go as well: if it stayed, the next try would resume from it and
  // fail the checksum again.
  for (const auto& entry : tree()) {
    EXPECT_THAT(entry, ::testing::Not(HasSubstr(".incomplete")));
    EXPECT_THAT(entry, ::testing::Not(HasSubstr(hub.etag(TINY, "model.bin"))));
  }

  hub.corrupt = false;
  // Same hub and same cache directory, so this shows that the failed try left nothing that blocks
  // a new one.
  const Outcome good = download("tiny");
  ASSERT_TRUE(good.ok) << good.error.value_or("");
  EXPECT_EQ(file_at(COMMIT, "model.bin"), tiny_files()[3].content);
}

TEST_F(ModelDownload, DroppedConnectionResumesWithARange) {
  // 1572864 bytes, more than tokenizer.json holds, so only model.bin reaches the drop.
  const long half = MODEL_BYTES / 2;
  hub.drop_at = half;
  const Outcome r = download("tiny");
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  const std::string sha = hub.etag(TINY, "model.bin");
  // The retry happens inside the same download call and asks for the rest from byte 1572864.
  EXPECT_EQ(count_requests("GET /cdn/" + sha + " Range=bytes=" + std::to_string(half) + "-"), 1);
  EXPECT_EQ(file_at(COMMIT, "model.bin"), tiny_files()[3].content);
  // Progress must not fall back when the transfer resumes.
  EXPECT_TRUE(std::is_sorted(r.fractions.begin(), r.fractions.end()));
}

TEST_F(ModelDownload, InterruptedDownloadResumesFromItsIncompleteFile) {
  // What an earlier run left behind when the process ended half-way.
  const std::string content = tiny_files()[3].content, sha = hub.etag(TINY, "model.bin");
  const size_t third = MODEL_BYTES / 3;
  // A partial file sits beside the finished blobs under the expected hash plus ".incomplete"; its
  // size is the offset to resume from.
  testing::write_file(repo_dir() / "blobs" / (sha + ".incomplete"), content.substr(0, third));
  const Outcome r = download("tiny");
  ASSERT_TRUE(r.ok) << r.error.value_or("");
  EXPECT_EQ(count_requests("GET /cdn/" + sha + " Range=bytes=" + std::to_string(third) + "-"), 1);
  EXPECT_EQ(file_at(COMMIT, "model.bin"), content);
  // At most 3145728 + 204800 - 1048576 = 2301952 bytes may come from the CDN; fetching the model
  // from the start would take 3350528. The two small files are not served from there and do not
  // count.
  EXPECT_LT(hub.cdn_bytes_sent(), static_cast<long>(MODEL_BYTES + 200 * 1024 - third + 1));

  // A damaged leftover cannot slip through: the checksum covers the resumed prefix too.
  fs::remove_all(paths::MODELS_DIR());
  std::string damaged = content.substr(0, third);
  // One flipped bit leaves the size as it was, so only the checksum can tell.
  damaged[10] ^= 1;
  testing::write_file(repo_dir() / "blobs" / (sha + ".incomplete"), damaged);
  const Outcome bad = download("tiny");
  EXPECT_FALSE(bad.ok);
  EXPECT_THAT(bad.error.value_or(""), HasSubstr("Checksum mismatch for model.bin"));
  EXPECT_FALSE(fs::exists(repo_dir() / "blobs" / (sha + ".incomplete")));
  EXPECT_TRUE(download("tiny").ok) << "the next try starts afresh";
}

TEST_F(ModelDownload, FailuresAreReportedAndLeaveNoRepository) {
  hub::DownloadOptions elsewhere;
  // Takes precedence over HF_ENDPOINT, which still points at the fake hub; the expected error
  // names this address.
  elsewhere.endpoint = "http://127.0.0.1:9";
  struct Case {
    const char* name;
    // Runs after the cache is emptied. The cases share one hub, so the 401 set by the second stays
    // in force; the third never contacts that hub.
    std::function<void()> arrange;
    const char* size;
    hub::DownloadOptions options;
    // Compared as a prefix, since the connection error goes on with a reason. The hub's address
    // appears without the "/" that SetUp appended.
    std::string error;
  } cases[] = {
      {"404 repository",
       [] {},
       "medium",
       {},
       "Model repository Systran/faster-whisper-medium was not found on " + hub.endpoint()},
      {"the real hub's 401",
       [this] { hub.unknown_repo_status = 401; },
       "base",
       {},
       "Model repository Systran/faster-whisper-base was not found on " + hub.endpoint()},
      {"nothing listening", [] {}, "tiny", elsewhere, "Could not reach http://127.0.0.1:9: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths::MODELS_DIR());
    c.arrange();
    const Outcome r = download(c.size, c.options);
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.error.value_or(""), ::testing::StartsWith(c.error));
    EXPECT_EQ(names_in(paths::MODELS_DIR()), std::set<std::string>{})
        << "MODELS_DIR is created, nothing in it";
    // Needed beside the check above, because names_in returns an empty set for a missing directory
    // too.
    EXPECT_TRUE(fs::is_directory(paths::MODELS_DIR()));
  }
}

TEST_F(ModelDownload, StalledTransferFailsInsteadOfHanging) {
  // Both CDN files are longer than 100 KiB; the message expected below names tokenizer.json, so
  // that is the transfer that meets the stall.
  hub.stall_at = 100 * 1024;
  const auto start = std::chrono::steady_clock::now();
  hub::DownloadOptions quick;
  quick.stall_timeout = std::chrono::seconds(1);
  const Outcome r = download("tiny", quick);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.ok);
  EXPECT_THAT(r.error.value_or(""),
              ::testing::StartsWith("Download of tokenizer.json stalled: no data for 1 s"));
  // A generous bound for slow machines; it tells a reported stall from a hang and does not measure
  // the time-out.
  EXPECT_LT(took, std::chrono::seconds(15));
  EXPECT_FALSE(ModelManager::is_downloaded("tiny"));
  EXPECT_TRUE(fs::is_directory(repo_dir() / "refs"))
      << "made when the download starts, as the hub's clients do";
  // The bytes that did arrive are kept for the next try.
  EXPECT_EQ(fs::file_size(repo_dir() / "blobs" / (hub.etag(TINY, "tokenizer.json") + ".incomplete")),
            100u * 1024);

  // A negative value switches the stall off.
  hub.stall_at = -1;
  ASSERT_TRUE(download("tiny").ok);
  // The offset is the size of the kept file, 100 * 1024. A retry during the stalled run would have
  // sent the same range and made the count 2.
  EXPECT_EQ(count_requests("GET /cdn/" + hub.etag(TINY, "tokenizer.json") + " Range=bytes=102400-"), 1)
      << "the stall used the whole budget: no second attempt";
}

// A server that sends a little and stalls on every attempt is given up on after one stall
// budget for the file, not one per attempt.
TEST_F(ModelDownload, StallsOnEveryAttemptShareOneBudget) {
  // Counts from the start of each response, unlike stall_at, so each resumed attempt gets 1000
  // more bytes and then stalls again.
  hub.stall_after = 1000;
  hub::DownloadOptions quick;
  quick.stall_timeout = std::chrono::seconds(4);  // 4 attempts of 1 s
  const auto start = std::chrono::steady_clock::now();
  const Outcome r = download("tiny", quick);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  hub.stall_after = -1;
  // Timed from each attempt's last byte: the limit, plus at most a second an attempt.
  EXPECT_GE(took, 4.0);
  // The 4 s limit plus up to 1 s for each of 4 attempts is 8 s, with half a second to spare.
  EXPECT_LT(took, 8.5);
  std::printf("4 s stall limit over 4 attempts reported after %.1f s\n", took);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.value_or(""), "Download of tokenizer.json stalled: no data for 4 s");
  const std::string cdn = "GET /cdn/" + hub.etag(TINY, "tokenizer.json");
  EXPECT_EQ(count_requests(cdn), 4);
  // The attempts start at bytes 0, 1000, 2000 and 3000, so a request from 3000 can only be the
  // fourth.
  EXPECT_EQ(count_requests(cdn + " Range=bytes=3000-"), 1) << "each attempt resumed where the last stopped";
  EXPECT_FALSE(ModelManager::is_downloaded("tiny"));
}

// A mirror whose ETag is one weak, non-hex name for every file: no blob is named by it, each
// file is stored under its sha256, and a cache an older version filled that way is repaired.
TEST_F(ModelDownload, WeakEtagsNeverNameABlob) {
  // Each file must read back whole and lie in a blob whose name is derived from its content: the
  // sha256, the same with the unverified prefix, or the git blob hash. A name taken from the
  // mirror's ETag meets none of these.
  const auto expect_whole = [&] {
    std::set<std::string> blobs;
    for (const auto& e : fs::directory_iterator(repo_dir() / "blobs"))
      blobs.insert(e.path().filename().string());
    for (const auto& f : tiny_files()) {
      if (!ModelManager::is_model_file(f.name)) continue;
      EXPECT_EQ(file_at(COMMIT, f.name), f.content) << f.name;
      const std::string sha = testing::sha256_hex(f.content);
      EXPECT_TRUE(blobs.contains(sha) || blobs.contains(hub::UNVERIFIED_PREFIX + sha) ||
                  blobs.contains(testing::git_blob_sha1(f.content)))
          << f.name;
    }
    EXPECT_FALSE(blobs.contains("abc-123"));
    EXPECT_TRUE(ModelManager::is_downloaded("tiny"));
  };
  {
    SCOPED_TRACE("a stuck cache, then a healthy hub");
    const std::vector<std::string> names = {"config.json", "model.bin", "tokenizer.json", "vocabulary.txt"};
    testing::write_file(repo_dir() / "blobs" / "abc-123", "the first file the mirror sent");
    testing::write_file(repo_dir() / "refs" / "main", COMMIT);
    // All four links lead to the same blob, so each file opens with the same wrong bytes although
    // the snapshot looks complete.
    for (const auto& name : names) {
      fs::create_directories(repo_dir() / "snapshots" / COMMIT);
      fs::create_symlink("../../blobs/abc-123", repo_dir() / "snapshots" / COMMIT / name);
    }
    // Called directly because its result lists the repaired files, which the callbacks do not
    // report.
    const auto repaired = ModelManager::download("tiny");
    ASSERT_TRUE(repaired) << repaired.error();
    // Compared as sets, so the order of the repairs does not matter.
    EXPECT_EQ(std::set<std::string>(repaired->repaired.begin(), repaired->repaired.end()),
              std::set<std::string>(names.begin(), names.end()));
    expect_whole();
    EXPECT_TRUE(ModelManager::is_verified("tiny"));
  }
  {
    SCOPED_TRACE("the weak mirror itself");
    fs::remove_all(paths::MODELS_DIR());
    // Without sizes or usable ETags the files still have to arrive whole and get names made from
    // their content.
    hub.unsized = hub.weak_etag = true;
    const Outcome r = download("tiny");
    ASSERT_TRUE(r.ok) << r.error.value_or("");
    expect_whole();
  }
}

// A mirror that states no size and only a weak ETag, whose model.bin ends a third of the way:
// nothing can tell, so it is not called verified, and the next download fetches it again.
TEST_F(ModelDownload, SizelessWeakMirrorsCutFileIsFetchedAgain) {
  hub.unsized = hub.weak_etag = true;
  hub.drop_at = 1024 * 1024;  // model.bin (3 MiB); the other files are smaller
  // The download succeeds although the file is cut, since the mirror gives nothing to compare it
  // with; the doubt shows only in the unverified list and in is_verified.
  const auto cut = ModelManager::download("tiny");
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ(fs::file_size(repo_dir() / "snapshots" / COMMIT / "model.bin"), 1024u * 1024);
  EXPECT_TRUE(ModelManager::is_downloaded("tiny"));
  EXPECT_FALSE(ModelManager::is_verified("tiny"));
  EXPECT_THAT(cut->unverified, ::testing::Contains("model.bin"));

  const auto again = ModelManager::download("tiny");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(file_at(COMMIT, "model.bin"), tiny_files()[3].content);
  // Replacing a copy that was never verified does not count as a repair.
  EXPECT_TRUE(again->repaired.empty());
  int model_blobs = 0;
  // The cut copy is exactly 1 MiB, so ">=" counts it too; had it stayed beside the whole file, the
  // sum would be 2.
  for (const auto& e : fs::directory_iterator(repo_dir() / "blobs"))
    model_blobs += fs::file_size(e.path()) >= 1024 * 1024;
  EXPECT_EQ(model_blobs, 1) << "the cut copy is gone";
}

TEST_F(ModelDownload, TricklingFileListMeetsTheDeadline) {
  hub.trickle_ms = 200;  // the file list, ~300 bytes, would take a minute
  hub::DownloadOptions quick;
  // Bytes keep trickling in, so a limit on silence would not end this request; the deadline covers
  // the whole answer.
  quick.metadata_deadline = std::chrono::seconds(1);
  const auto start = std::chrono::steady_clock::now();
  const Outcome r = download("tiny", quick);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error.value_or(""), hub.endpoint() + " did not answer within 1 s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_FALSE(ModelManager::is_downloaded("tiny"));
}

TEST_F(ModelDownload, BodyCutShortWithoutAnySizeIsNotAccepted) {
  // No size in the headers, none on the body, no sha256: the body just ends half-way.
  hub.unsized = true;
  // Half of the 200 KiB tokenizer.json.
  hub.drop_at = 100 * 1024;
  const Outcome cut = download("tiny");
  EXPECT_FALSE(cut.ok);
  EXPECT_THAT(cut.error.value_or(""), HasSubstr("Download of tokenizer.json ended early or arrived damaged"));
  EXPECT_FALSE(ModelManager::is_downloaded("tiny"));
  // A cut file under its final name would be taken for a finished blob by later downloads.
  EXPECT_FALSE(fs::exists(repo_dir() / "blobs" / hub.etag(TINY, "tokenizer.json")));

  const Outcome whole = download("tiny");
  ASSERT_TRUE(whole.ok) << whole.error.value_or("");
  for (const auto& f : tiny_files()) {
    if (ModelManager::is_model_file(f.name)) {
      EXPECT_EQ(file_at(COMMIT, f.name), f.content) << f.name;
    }
  }
}

TEST_F(ModelDownload, DamagedCachedModelIsRepairedByTheNextDownload) {
  ASSERT_TRUE(download("tiny").ok);
  const std::string sha = hub.etag(TINY, "model.bin");
  std::string bytes = testing::read_file(repo_dir() / "blobs" / sha);
  // With the size unchanged, the damage can be found only by hashing the content again.
  bytes[bytes.size() / 2] ^= 1;  // same size, one bit wrong
  testing::write_file(repo_dir() / "blobs" / sha, bytes);
  // Clears the log of the first download so that the counts below cover the repair alone.
  hub.clear_requests();

  const auto repaired = ModelManager::download("tiny");
  ASSERT_TRUE(repaired) << repaired.error();
  EXPECT_EQ(repaired->repaired, std::vector<std::string>{"model.bin"});
  EXPECT_EQ(file_at(COMMIT, "model.bin"), tiny_files()[3].content);
  EXPECT_EQ(count_requests("GET /cdn/" + sha), 1);

  hub.clear_requests();
  // A further run on the repaired cache must find nothing to fix and fetch no large file.
  const auto sound = ModelManager::download("tiny");
  ASSERT_TRUE(sound) << sound.error();
  EXPECT_TRUE(sound->repaired.empty());
  EXPECT_EQ(count_requests("GET /cdn/"), 0);
}

TEST_F(ModelDownload, QuitStopsADownloadAndWaitsForItsWorker) {
  hub.stall_at = 100 * 1024;  // would hold the transfer for the whole stall time-out
  // In this style the child process starts the test binary again and runs this test from the
  // beginning, SetUp included, instead of continuing from a fork of a process that already has
  // threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child waits until the CDN has sent some bytes, so the quit meets a transfer under way. It
  // exits with 0 only if the workers ended within 30 s and the download reported that it was
  // cancelled. _Exit skips destructors and exit handlers, which could otherwise wait on the
  // stalled hub.
  EXPECT_EXIT(
      {
        std::promise<std::string> outcome;
        ModelManager::download_async(
            "tiny", [](const std::string&) {},
            [&](bool ok, const std::optional<std::string>& error) {
              outcome.set_value(ok ? "ok" : error.value_or(""));
            },
            [&](double) {});
        while (hub.cdn_bytes_sent() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const bool ended = workers::finish(std::chrono::seconds(30));
        const std::string said = outcome.get_future().get();
        std::fprintf(stderr, "%s / %d\n", said.c_str(), int(ended));
        std::_Exit(ended && said == "The download was cancelled" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ModelDownload, LaterDownloadsReuseTheBlobs) {
  ASSERT_TRUE(download("tiny").ok);
  hub.clear_requests();
  const Outcome again = download("tiny");
  ASSERT_TRUE(again.ok);
  // The file list alone is enough to recognise the blobs on disk; not even a HEAD request is sent.
  EXPECT_EQ(hub.requests(),
            std::vector<std::string>{"GET /api/models/Systran/faster-whisper-tiny/revision/main"});
  EXPECT_EQ(again.fractions.back(), 1.0);

  // A new commit that changes only config.json fetches only config.json.
  const std::string next = "1111111111111111111111111111111111111111";
  // The fixed seeds give model.bin and tokenizer.json the same bytes as before, so only the hash
  // of config.json is new.
  hub.set_repo(TINY, next, tiny_files(R"({"suppress_ids": [1]})"));
  hub.clear_requests();
  ASSERT_TRUE(download("tiny").ok);
  EXPECT_EQ(count_requests("GET /cdn/"), 0);
  EXPECT_EQ(count_requests("GET /Systran/faster-whisper-tiny/resolve/" + next + "/config.json"), 1);
  EXPECT_EQ(testing::read_file(repo_dir() / "refs/main"), next);
  EXPECT_EQ(file_at(next, "config.json"), R"({"suppress_ids": [1]})");
  // The links are relative and both snapshots lie at the same depth, so equal targets mean one
  // shared blob.
  EXPECT_EQ(fs::read_symlink(repo_dir() / "snapshots" / next / "model.bin"),
            fs::read_symlink(repo_dir() / "snapshots" / COMMIT / "model.bin"));
  // Four blobs from the first commit plus the new config.json; the old one stays for the older
  // snapshot.
  EXPECT_EQ(names_in(repo_dir() / "blobs").size(), 5u);
  EXPECT_EQ(ModelManager::model_dir("tiny"), repo_dir() / "snapshots" / next);
}

TEST_F(ModelDownload, ConcurrentDownloadsShareOneTransfer) {
  std::vector<std::future<Outcome>> runs;
  // launch::async forces real threads. Deferred tasks would run one after another inside get(),
  // and the test would show only that finished blobs are reused.
  for (int i = 0; i < 3; ++i) runs.push_back(std::async(std::launch::async, [] { return download("tiny"); }));
  for (auto& run : runs) {
    const Outcome r = run.get();
    EXPECT_TRUE(r.ok) << r.error.value_or("");
  }
  EXPECT_EQ(count_requests("GET /cdn/" + hub.etag(TINY, "model.bin")), 1);
  EXPECT_EQ(file_at(COMMIT, "model.bin"), tiny_files()[3].content);
  // One blob for each model file, with no partial or duplicate left by the runs that did not do
  // the transfer.
  EXPECT_EQ(names_in(repo_dir() / "blobs").size(), 4u);
}

// The check goes by names: a directory that begins with the repository's cache name and holds a
// model.bin below it. That is why "smallish" counts for "small" at a different depth, while
// another organisation or a partial blob does not.
TEST(IsDownloaded, LooksForModelBinBelowTheRepositoryDirectory) {
  struct Case {
    const char* name;
    std::vector<std::string> files;  // below MODELS_DIR
    const char* size;
    bool expected;
  } cases[] = {
      {"no models directory", {}, "small", false},
      {"snapshot with model.bin",
       {"models--Systran--faster-whisper-small/snapshots/c/model.bin"},
       "small",
       true},
      {"a name that continues after the size",
       {"models--Systran--faster-whisper-smallish/x/y/z/model.bin"},
       "small",
       true},
      {"large-v3 for large",
       {"models--Systran--faster-whisper-large-v3/snapshots/c/model.bin"},
       "large",
       true},
      {"interrupted download",
       {"models--Systran--faster-whisper-small/blobs/abc.incomplete",
        "models--Systran--faster-whisper-small/snapshots/c/config.json"},
       "small",
       false},
      {"another size's model",
       {"models--Systran--faster-whisper-base/snapshots/c/model.bin"},
       "small",
       false},
      {"another organisation", {"models--Other--faster-whisper-small/snapshots/c/model.bin"}, "small", false},
      {"model.bin outside any repository", {"model.bin"}, "small", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the whole support directory and not just the models, so that the first case can show
    // that asking creates neither.
    fs::remove_all(paths::SUPPORT_DIR());
    for (const auto& f : c.files) testing::write_file(paths::MODELS_DIR() / f, "x");
    EXPECT_EQ(ModelManager::is_downloaded(c.size), c.expected);
    // In the other cases write_file has already created the directories, so their existence says
    // nothing about the check.
    if (c.files.empty()) {
      EXPECT_FALSE(fs::exists(paths::SUPPORT_DIR())) << "the check creates nothing";
    }
  }
}

TEST(IsDownloaded, DanglingModelBinStillCountsAsAnEntry) {
  fs::remove_all(paths::SUPPORT_DIR());
  const fs::path snapshot = paths::MODELS_DIR() / "models--Systran--faster-whisper-tiny/snapshots/c";
  fs::create_directories(snapshot);
  fs::create_symlink("../../blobs/gone", snapshot / "model.bin");
  // A directory entry is enough here even when its link leads nowhere. Code that is about to load
  // a model has to ask model_dir, which is stricter.
  EXPECT_TRUE(ModelManager::is_downloaded("tiny"));
  EXPECT_EQ(ModelManager::model_dir("tiny"), std::nullopt) << "but there is no model to load";
}

}  // namespace
}  // namespace quillory
