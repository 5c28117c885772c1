/*
 * Runs an HTTP server on its own thread, with three GET routes that answer from maps in memory. A
 * client asks the revision route for a repository's commit, puts that commit into a resolve URL,
 * and gets the file itself or a redirect to its sha256 under /cdn/. Set-up calls and handlers run
 * on different threads, so mutex_ guards the maps and the request log, while the fault settings
 * are atomics that a running transfer can reread. Body providers run after their handler has
 * released the lock, so they own copies of what they send.
 */
#include "speech/fake_hub.h"

#include <httplib.h>
#include <openssl/evp.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <random>

namespace quillory::testing {

namespace {
std::string hex_digest(const EVP_MD* kind, const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, kind, nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    static const char* digits = "0123456789abcdef";
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}
}  // namespace

std::string sha256_hex(const std::string& bytes) { return hex_digest(EVP_sha256(), bytes); }

std::string git_blob_sha1(const std::string& bytes) {
  // Git hashes a header before the content: for "hello" that is "blob 5", a zero byte and then the
  // five letters.
  std::string blob = "blob " + std::to_string(bytes.size());
  blob += '\0';
  return hex_digest(EVP_sha1(), blob + bytes);
}

std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  // mt19937 gives the same sequence for a seed everywhere; taking its low byte directly avoids the
  // standard distributions, whose results differ between libraries.
  for (auto& c : out) c = static_cast<char>(random() & 0xff);
  return out;
}

namespace {
// Built step by step: GCC 12 gives a false -Wrestrict on `"\"" + std::string`.
std::string quoted(const std::string& s) {
  std::string out(1, '"');
  out += s;
  out += '"';
  return out;
}
}  // namespace

FakeHub::FakeHub() : server_(std::make_unique<httplib::Server>()) {
  auto& s = *server_;

  s.Get(R"(/api/models/([^/]+/[^/]+)/revision/([^/]+))",
        [this](const httplib::Request& req, httplib::Response& res) {
          // record() takes mutex_ itself and the mutex is not recursive, so it has to come before
          // the lock.
          record(req.method + " " + req.path);
          const std::lock_guard lock(mutex_);
          if (const auto to = renamed_.find(req.matches[1]); to != renamed_.end()) {
            res.set_redirect("/api/models/" + to->second + "/revision/" + req.matches[2].str(), 307);
            return;
          }
          const auto it = repos_.find(req.matches[1]);
          if (it == repos_.end()) {
            res.status = unknown_repo_status;
            res.set_header("X-Error-Code", "RepoNotFound");
            res.set_content(R"({"error":"Repository not found"})", "application/json");
            return;
          }
          nlohmann::json siblings = nlohmann::json::array();
          for (const auto& f : it->second.files) siblings.push_back({{"rfilename", f.name}});
          const nlohmann::json info = {{"id", it->first}, {"sha", it->second.commit}, {"siblings", siblings}};
          // Zero also trickles, just without a pause; only a negative value sends the answer
          // whole.
          if (const int pause = trickle_ms; pause >= 0) {
            res.set_chunked_content_provider("application/json", [this, body = info.dump(), pause](
                                                                     size_t offset, httplib::DataSink& sink) {
              if (offset >= body.size() || stopping_) {
                sink.done();
                return true;
              }
              std::this_thread::sleep_for(std::chrono::milliseconds(pause));
              return sink.write(body.data() + offset, 1);
            });
            return;
          }
          res.set_content(info.dump(), "application/json");
        });

  s.Get(R"(/([^/]+/[^/]+)/resolve/([^/]+)/([^/]+))", [this](const httplib::Request& req,
                                                            httplib::Response& res) {
    record(req.method + " " + req.path);
    const std::lock_guard lock(mutex_);
    if (const auto to = renamed_.find(req.matches[1]); to != renamed_.end()) {
      res.set_redirect("/" + to->second + "/resolve/" + req.matches[2].str() + "/" + req.matches[3].str(),
                       307);
      return;
    }
    const auto repo = repos_.find(req.matches[1]);
    const File* file = nullptr;
    // Only the exact commit matches: a branch name such as "main" ends in the 404 below, though
    // the revision route accepts any revision.
    if (repo != repos_.end() && req.matches[2] == repo->second.commit) {
      for (const auto& f : repo->second.files) {
        if (f.name == req.matches[3]) file = &f;
      }
    }
    if (!file) {
      res.status = 404;
      res.set_header("X-Error-Code", "EntryNotFound");
      return;
    }
    res.set_header("X-Repo-Commit", repo->second.commit);
    if (unsized) {
      res.set_header("ETag", weak_etag ? std::string("W/\"abc-123\"") : quoted(git_blob_sha1(file->content)));
      res.set_content_provider("application/octet-stream", [this, content = file->content](
                                                               size_t offset, httplib::DataSink& sink) {
        long drop = drop_at.load();
        size_t end = content.size();
        // The exchange lets a single transfer claim the drop, even if several run at once. With
        // 1000 bytes and drop_at 300 the client gets 300 and a normal end, as no length was
        // announced.
        if (drop >= 0 && static_cast<size_t>(drop) < end && drop_at.compare_exchange_strong(drop, -1)) {
          end = static_cast<size_t>(drop);
        }
        if (offset < end && !sink.write(content.data() + offset, end - offset)) return false;
        sink.done();
        return true;
      });
      return;
    }
    if (file->large) {
      const std::string sha = sha256_hex(file->content);
      res.status = 302;
      res.set_header("Location", endpoint() + "/cdn/" + sha + "?expires=1");
      res.set_header("X-Linked-Etag", quoted(sha));
      res.set_header("X-Linked-Size", std::to_string(file->content.size()));
      // The redirect's own tag holds only 40 of the digest's 64 digits; etag() reports the full
      // digest, as X-Linked-Etag does.
      res.set_header("ETag", "W/" + quoted(sha.substr(0, 40)));
    } else {
      res.set_header("ETag", quoted(git_blob_sha1(file->content)));
      res.set_content(file->content, "application/octet-stream");
    }
  });

  s.Get(R"(/cdn/([0-9a-f]+))", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string range = req.get_header_value("Range");
    record(req.method + " " + req.path + (range.empty() ? "" : " Range=" + range));
    std::string content;
    {
      const std::lock_guard lock(mutex_);
      const auto it = cdn_.find(req.matches[1]);
      if (it == cdn_.end()) {
        res.status = 404;
        return;
      }
      content = it->second;
    }
    const size_t size = content.size();
    // offset counts from the start of the file even for a Range request, so stall_after needs a
    // count of its own, shared between the provider's calls.
    auto this_transfer = std::make_shared<long>(0);  // bytes this transfer has sent
    res.set_content_provider(
        size, "application/octet-stream",
        [this, content = std::move(content), this_transfer](size_t offset, size_t length,
                                                            httplib::DataSink& sink) {
          size_t n = std::min<size_t>(length, 64 * 1024);
          const long drop = drop_at.load(), after = stall_after.load();
          long stall = stall_at.load();
          // offset minus *this_transfer is where this transfer began. Resumed at 100000 with
          // stall_after 50000, it stalls at 150000; the earlier of this and stall_at wins.
          if (after >= 0 && (stall < 0 || static_cast<long>(offset) + after - *this_transfer < stall))
            stall = static_cast<long>(offset) + after - *this_transfer;
          bool stop = false;
          // A drop goes before a stall. With drop_at 100000, a transfer from 0 sends 65536 bytes,
          // then a chunk cut to 34464; one already beyond the offset sends nothing.
          if (drop >= 0 && offset + n > static_cast<size_t>(drop)) {
            n = static_cast<size_t>(drop) > offset ? static_cast<size_t>(drop) - offset : 0;
            drop_at = -1;
            stop = true;
          } else if (stall >= 0 && offset + n > static_cast<size_t>(stall)) {
            n = static_cast<size_t>(stall) > offset ? static_cast<size_t>(stall) - offset : 0;
            stop = true;
          }
          std::string chunk = content.substr(offset, n);
          const size_t middle = content.size() / 2;
          // The position is that of the whole file, so a range starting past the middle arrives
          // intact. XOR with a non-zero value always changes the byte, and cdn_ keeps the right
          // one.
          if (corrupt && middle >= offset && middle < offset + n) chunk[middle - offset] ^= 0x5a;
          if (n > 0 && !sink.write(chunk.data(), n)) return false;
          cdn_bytes_ += static_cast<long>(n);
          *this_transfer += static_cast<long>(n);
          if (stop && stall >= 0 && drop < 0) {
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            // Both stall settings must be negative to end the wait early; clearing one while the
            // other is set is not enough.
            while (!stopping_ && (stall_at.load() >= 0 || stall_after.load() >= 0) &&
                   std::chrono::steady_clock::now() < until) {
              std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
          }
          return !stop;
        });
  });

  // One request per connection: every client request here opens its own, and a body
  // without a length then ends at once instead of after the keep-alive wait.
  s.set_keep_alive_max_count(1);
  port_ = s.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// The order matters: setting stopping_ first releases trickling and stalled providers, which could
// otherwise hold up the join, a stalled one for up to 20 seconds.
FakeHub::~FakeHub() {
  stopping_ = true;
  server_->stop();
  thread_.join();
}

std::string FakeHub::endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeHub::set_repo(const std::string& repo_id, const std::string& commit, std::vector<File> files) {
  const std::lock_guard lock(mutex_);
  for (const auto& f : files) {
    // This must run before files is moved below. Entries are never removed, so a large file's
    // earlier content stays downloadable under its digest after the repository is set again.
    if (f.large) cdn_[sha256_hex(f.content)] = f.content;
  }
  repos_[repo_id] = Repo{commit, std::move(files)};
}

void FakeHub::rename_repo(const std::string& old_id, const std::string& new_id) {
  const std::lock_guard lock(mutex_);
  renamed_[old_id] = new_id;
}

std::string FakeHub::etag(const std::string& repo_id, const std::string& name) const {
  const std::lock_guard lock(mutex_);
  for (const auto& f : repos_.at(repo_id).files) {
    // Has to follow the resolve route's choice: with unsized even a large file is tagged with its
    // blob id. An unknown file gives "", and an unknown repository makes at() throw.
    if (f.name == name) return f.large && !unsized ? sha256_hex(f.content) : git_blob_sha1(f.content);
  }
  return "";
}

void FakeHub::record(const std::string& line) {
  const std::lock_guard lock(mutex_);
  requests_.push_back(line);
}

std::vector<std::string> FakeHub::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

void FakeHub::clear_requests() {
  const std::lock_guard lock(mutex_);
  requests_.clear();
}

}  // namespace quillory::testing
