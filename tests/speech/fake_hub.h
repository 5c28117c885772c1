#pragma once
// A loopback server speaking the Hugging Face Hub's protocol for repositories held in
// memory: the revision API, resolve URLs (small files served directly with an ETag, large
// ones redirected to a "CDN" path with X-Linked-Etag / X-Linked-Size / X-Repo-Commit),
// Range requests on the CDN, and faults to inject there.

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace quillory::testing {

std::string sha256_hex(const std::string& bytes);
// git's blob id: the etag the hub gives a small file.
std::string git_blob_sha1(const std::string& bytes);
// Deterministic bytes that do not compress.
std::string random_bytes(size_t n, unsigned seed);

class FakeHub {
 public:
  struct File {
    std::string name;
    std::string content;
    bool large = false;  // served through the CDN redirect, etag = sha256
  };

  FakeHub();
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  std::string endpoint() const;
  void set_repo(const std::string& repo_id, const std::string& commit, std::vector<File> files);
  // Requests for `old_id` get relative redirects to `new_id`, as after a rename on the hub.
  void rename_repo(const std::string& old_id, const std::string& new_id);
  // The etag a client must use for a file of a repository.
  std::string etag(const std::string& repo_id, const std::string& name) const;

  // Faults on the CDN path.
  std::atomic<long> drop_at{-1};  // next transfer closes the connection at this offset (once)
  // Every transfer stops sending at this offset and waits (up to 20 s); setting -1 again
  // ends the waiting transfers, which the client then resumes.
  std::atomic<long> stall_at{-1};
  std::atomic<bool> corrupt{false};           // one byte of every transfer is wrong
  std::atomic<int> unknown_repo_status{404};  // the real hub says 401 + X-Error-Code
  // The revision API sends its answer one byte at a time, this many ms apart.
  std::atomic<int> trickle_ms{-1};
  // Every file is served by the resolve URL itself with a plain ETag, no size anywhere and
  // no length on the body (it ends when the connection closes); drop_at cuts it there too.
  std::atomic<bool> unsized{false};
  // With `unsized`: one weak, non-hex ETag for every file, as a careless mirror sends.
  std::atomic<bool> weak_etag{false};
  // Every CDN transfer sends this many bytes, then stalls as for stall_at.
  std::atomic<long> stall_after{-1};

  // "METHOD path" for each request, plus " Range=…" when one was asked for.
  std::vector<std::string> requests() const;
  void clear_requests();
  // Body bytes the CDN has sent.
  long cdn_bytes_sent() const { return cdn_bytes_; }

 private:
  struct Repo {
    std::string commit;
    std::vector<File> files;
  };
  void record(const std::string& line);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::map<std::string, Repo> repos_;
  std::map<std::string, std::string> cdn_;  // sha256 → content
  std::map<std::string, std::string> renamed_;
  std::vector<std::string> requests_;
  std::atomic<long> cdn_bytes_{0};
  std::atomic<bool> stopping_{false};
};

}  // namespace quillory::testing
