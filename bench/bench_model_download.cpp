// Model download throughput over loopback: a 256 MB model.bin fetched, written and
// sha256-checked through the same path as a real download, then fetched again from the
// cache (blobs reused), and the checksum alone for comparison.

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/frame/paths.h"
#include "core/speech/model_manager.h"
#include "speech/fake_hub.h"

namespace fs = std::filesystem;
using namespace quillory;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main() {
  char home[] = "/tmp/quillory-bench.XXXXXX";
  if (!mkdtemp(home)) return 1;
  // Set before the first download, so that it starts from an empty home directory.
  setenv("HOME", home, 1);

  // 256 × 2^20 = 268,435,456 bytes. The rates below divide by 1e6, so they are in decimal
  // megabytes: about 268.4 MB, or 134 MB/s for a run of 2 s.
  constexpr size_t BYTES = 256u << 20;
  const std::string model = testing::random_bytes(BYTES, 1);
  testing::FakeHub hub;
  hub.set_repo("Systran/faster-whisper-tiny", "d90ca5fe260221311c53c58e660288d3deb8d356",
               {{"config.json", "{}"}, {"vocabulary.txt", "a\n"}, {"model.bin", model, true}});
  hub::DownloadOptions options;
  // Points the download at the local hub, which must stay alive until both downloads are done.
  options.endpoint = hub.endpoint();
  const double mb = static_cast<double>(BYTES) / 1e6;

  auto start = std::chrono::steady_clock::now();
  if (const auto r = ModelManager::download("tiny", {}, options); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  const double fresh = seconds_since(start);
  std::printf("fresh download, 256 MiB model.bin (write + sha256): %.2f s, %.0f MB/s\n", fresh, mb / fresh);

  start = std::chrono::steady_clock::now();
  // The same call with the same options; only the files left by the first download make it
  // different.
  if (const auto r = ModelManager::download("tiny", {}, options); !r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  std::printf("second download, blobs reused and checked against their sha256: %.1f ms\n",
              seconds_since(start) * 1e3);

  start = std::chrono::steady_clock::now();
  // EVP_MAX_MD_SIZE has room for any digest OpenSSL produces; for SHA-256, n comes back as 32.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The bytes are already in memory, so this figure holds no disk or network time and shows how
  // much of the fresh download hashing alone could explain.
  EVP_Digest(model.data(), model.size(), digest, &n, EVP_sha256(), nullptr);
  const double hash = seconds_since(start);
  std::printf("sha256 alone, in memory: %.2f s, %.0f MB/s\n", hash, mb / hash);

  fs::remove_all(home);
  return 0;
}
