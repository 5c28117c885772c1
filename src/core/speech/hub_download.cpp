#include "core/speech/hub_download.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "core/frame/digest.h"
#include "core/frame/files.h"
#include "core/frame/http.h"
#include "core/frame/strings.h"
#include "core/speech/hub_cache.h"

namespace fs = std::filesystem;

namespace quillory::hub {

namespace detail {

std::string normalize_etag(std::string etag) {
  while (!etag.empty() && std::isspace(static_cast<unsigned char>(etag.back()))) etag.pop_back();
  while (!etag.empty() && std::isspace(static_cast<unsigned char>(etag.front()))) etag.erase(0, 1);
  if (etag.starts_with("W/")) etag.erase(0, 2);
  if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
  return etag;
}

bool is_safe_name(const std::string& name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '_' || c == '-'; });
}

}  // namespace detail

using detail::is_safe_name;

namespace {

std::optional<uint64_t> parse_size(const std::string& text) {
  uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

bool valid_repo_id(const std::string& repo_id) {
  const auto slash = repo_id.find('/');
  if (slash == std::string::npos) return false;
  const std::string org = repo_id.substr(0, slash), name = repo_id.substr(slash + 1);
  return is_safe_name(org) && is_safe_name(name) && repo_id.find("--") == std::string::npos &&
         repo_id.find("..") == std::string::npos;
}

// ---- The hub's protocol -------------------------------------------------------------

struct RepoInfo {
  std::string commit;
  std::vector<std::string> files;
};

struct FileInfo {
  std::string name;
  std::string etag;
  std::optional<uint64_t> size;
  std::string url;      // where the content is fetched from (the CDN for large files)
  bool linked = false;  // a large file: the etag is its sha256
  bool trusted = true;  // the etag is a sha256 or a git blob id, fit to name the blob
};

const char* CANCELLED = "The download was cancelled";

http::Request metadata_request(const std::string& url, const DownloadOptions& options) {
  http::Request request;
  request.url = url;
  request.headers = {"Accept-Encoding: identity"};
  request.connect_timeout = options.connect_timeout;
  request.deadline = options.metadata_deadline;
  request.cancelled = options.cancelled;
  return request;
}

// A metadata request that got no whole answer, as a sentence. `about` is "" or " for {file}".
[[noreturn]] void no_answer(const std::string& endpoint, const std::string& about, const http::Response& r,
                            const DownloadOptions& options) {
  if (r.fault == http::Fault::Cancelled) throw HubError(CANCELLED);
  if (r.fault == http::Fault::Deadline) {
    throw HubError(endpoint + " did not answer" + about + " within " +
                   std::to_string(options.metadata_deadline.count()) + " s");
  }
  throw HubError("Could not reach " + endpoint + about + ": " + r.error);
}

RepoInfo fetch_repo_info(const std::string& endpoint, const std::string& repo_id,
                         const DownloadOptions& options) {
  auto request =
      metadata_request(endpoint + "/api/models/" + repo_id + "/revision/" + options.revision, options);
  request.follow_redirects = true;
  const http::Response r = http::perform(request);
  if (!r.ok()) no_answer(endpoint, "", r, options);
  const std::string error_code = r.header("x-error-code");
  // The hub answers 401 for a repository that does not exist (or is private).
  if (r.status == 404 || error_code == "RepoNotFound") {
    throw HubError("Model repository " + repo_id + " was not found on " + endpoint);
  }
  if (error_code == "RevisionNotFound") {
    throw HubError("Revision " + options.revision + " of " + repo_id + " was not found on " + endpoint);
  }
  if (r.status != 200) {
    throw HubError(endpoint + " answered HTTP " + std::to_string(r.status) + " for " + repo_id);
  }
  RepoInfo info;
  try {
    const auto json = nlohmann::json::parse(r.body);
    info.commit = json.at("sha").get<std::string>();
    for (const auto& sibling : json.at("siblings"))
      info.files.push_back(sibling.at("rfilename").get<std::string>());
  } catch (const nlohmann::json::exception& e) {
    throw HubError("Unexpected answer from " + endpoint + " for " + repo_id + ": " + e.what());
  }
  if (!is_safe_name(info.commit)) {
    throw HubError("Unexpected answer from " + endpoint + " for " + repo_id + ": bad commit \"" +
                   info.commit + "\"");
  }
  return info;
}

FileInfo fetch_file_info(const std::string& endpoint, const std::string& repo_id, const std::string& commit,
                         const std::string& name, const DownloadOptions& options) {
  std::string url = endpoint + "/" + repo_id + "/resolve/" + commit + "/" + name;
  for (int hop = 0; hop < 10; ++hop) {
    auto request = metadata_request(url, options);
    request.head_only = true;
    const http::Response r = http::perform(request);
    if (!r.ok()) no_answer(endpoint, " for " + name, r, options);
    FileInfo info;
    info.name = name;
    if (r.status >= 300 && r.status < 400) {
      const std::string location = r.header("location");
      if (location.empty() || r.redirect_url.empty())
        throw HubError("Bad redirect from " + endpoint + " for " + name);
      // A relative redirect stays on the hub (a renamed repository): follow it for the
      // metadata. An absolute one leads to the CDN that serves the content.
      if (location.find("://") == std::string::npos) {
        url = r.redirect_url;
        continue;
      }
      info.url = r.redirect_url;
    } else if (r.status >= 200 && r.status < 300) {
      info.url = url;
    } else if (r.status == 404) {
      throw HubError(name + " is missing from " + repo_id + " on " + endpoint);
    } else {
      throw HubError("Could not fetch " + name + " from " + endpoint + ": HTTP " + std::to_string(r.status));
    }
    const std::string linked = r.header("x-linked-etag");
    info.linked = !linked.empty();
    info.etag = detail::normalize_etag(info.linked ? linked : r.header("etag"));
    const std::string size = r.header("x-linked-size");
    info.size = parse_size(size.empty() ? r.header("content-length") : size);
    if (!is_safe_name(info.etag)) throw HubError(endpoint + " sent no usable etag for " + name);
    if (info.linked && !cache::is_sha256_hex(info.etag)) {
      throw HubError(endpoint + " announced \"" + info.etag + "\" as the sha256 of " + name);
    }
    info.etag = info.linked ? strings::lower_ascii(info.etag) : info.etag;
    info.trusted = cache::is_content_name(info.etag);
    return info;
  }
  throw HubError("Too many redirects from " + endpoint + " for " + name);
}

class Progress {
 public:
  explicit Progress(const FractionCallback& callback) : callback_(callback) {}
  uint64_t total = 0;
  void add(uint64_t n) {
    done_ += n;
    report();
  }
  void remove(uint64_t n) { done_ -= std::min(n, done_); }
  void report() {
    if (!callback_ || total == 0) return;
    const int permille = static_cast<int>(std::min<uint64_t>(done_, total) * 1000 / total);
    if (permille <= last_) return;
    last_ = permille;
    if (permille < 1000) callback_(static_cast<double>(std::min(done_, total)) / static_cast<double>(total));
  }
  void finish() {
    if (callback_) callback_(1.0);
  }

 private:
  const FractionCallback& callback_;
  uint64_t done_ = 0;
  int last_ = -1;
};

struct CloseFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// One blob's transfer into its ".incomplete" file, across resumed attempts.
struct Transfer {
  Transfer(const FileInfo& i, const fs::path& p, Progress& progress_)
      : info(i), part(p), progress(progress_) {}
  const FileInfo& info;
  const fs::path& part;
  Progress& progress;
  std::unique_ptr<std::FILE, CloseFile> file;
  digest::Sha256 hash;
  std::optional<uint64_t> size;  // the whole file's, as the hub or a transfer announced it
  uint64_t have = 0;             // bytes in the file (and in `hash`)
  uint64_t received = 0;         // bytes received by the current attempt
  bool started = false;          // the current attempt's body has begun
  long refused = 0;              // an error status whose body was not written
  std::string failure;           // why the body callback stopped the transfer

  void start_over() {
    std::fflush(file.get());
    if (::ftruncate(::fileno(file.get()), 0) != 0) {
      throw HubError("Could not empty " + part.string() + ": " + std::strerror(errno));
    }
    hash.reset();
    progress.remove(have);
    have = 0;
  }

  // A length a response announced for the whole file; false (with `failure`) when it
  // contradicts what the hub said.
  bool announced(std::optional<uint64_t> total) {
    if (!total) return true;
    if (!size) {
      size = total;
      progress.total += *total;
      return true;
    }
    if (*total == *size) return true;
    failure = "The server announced " + std::to_string(*total) + " bytes for " + info.name + ", the hub " +
              std::to_string(*size);
    return false;
  }

  // The first piece of an attempt's body decides whether it continues what we hold.
  bool begin(const http::Response& head) {
    started = true;
    if (head.status == 206) {
      // Only a continuation of exactly what we hold may be appended: "bytes {first}-{last}/{total}".
      const std::string range = head.header("content-range");
      const auto dash = range.find('-'), slash = range.find('/');
      const auto first = range.starts_with("bytes ") && dash != std::string::npos
                             ? parse_size(range.substr(6, dash - 6))
                             : std::nullopt;
      if (first != have) {
        failure = "The server resumed " + info.name + " at the wrong place (\"" + range + "\")";
        return false;
      }
      return slash == std::string::npos || announced(parse_size(range.substr(slash + 1)));
    }
    if (head.status == 200) {
      if (have > 0) start_over();  // the server ignored the Range: the whole file follows
      return announced(parse_size(head.header("content-length")));
    }
    refused = head.status;
    return false;
  }

  bool write(std::string_view piece, const http::Response& head) {
    if (!started && !begin(head)) return false;
    const size_t n = piece.size();
    if (size && have + n > *size) {
      failure =
          "The server sent more of " + info.name + " than the " + std::to_string(*size) + " bytes announced";
      return false;
    }
    if (std::fwrite(piece.data(), 1, n, file.get()) != n) {
      failure = "Could not write " + part.string() + ": " + std::strerror(errno);
      return false;
    }
    hash.update(piece.data(), n);
    have += n;
    received += n;
    progress.add(n);
    return true;
  }
};

// Checks a finished ".incomplete" file against the hub's checksum; deletes it on a mismatch.
void verify_part(const FileInfo& info, const fs::path& part, Transfer& t) {
  if (info.linked) {
    const std::string digest = t.hash.hex();
    if (digest == info.etag) return;
    fs::remove(part);
    throw HubError("Checksum mismatch for " + info.name + ": expected sha256 " + info.etag + ", got " +
                   digest + " — the damaged download was deleted");
  }
  // Nothing announced a length: only the git blob checksum of a small file can tell
  // whether the body that ended is the whole file.
  if (!t.size && info.etag.size() == 40 && digest::git_blob_sha1(part) != strings::lower_ascii(info.etag)) {
    fs::remove(part);
    throw HubError("Download of " + info.name +
                   " ended early or arrived damaged: without an announced size its "
                   "content does not match the hub's checksum " +
                   info.etag + " — the download was deleted");
  }
}

// Opens the ".incomplete" file for appending, keeping (and hashing) what an earlier run left.
void resume_part(const FileInfo& info, const fs::path& part, Transfer& t) {
  t.size = info.size;
  if (fs::exists(part)) {
    t.have = fs::file_size(part);
    if (info.size && t.have > *info.size) {
      fs::remove(part);
      t.have = 0;
    } else {
      std::ifstream in(part, std::ios::binary);
      std::vector<char> buffer(1 << 20);
      while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        t.hash.update(buffer.data(), static_cast<size_t>(in.gcount()));
      }
    }
  }
  t.file.reset(std::fopen(part.c_str(), "ab"));
  if (!t.file) throw HubError("Could not write " + part.string() + ": " + std::strerror(errno));
  t.progress.add(t.have);
}

// Requests the rest of the file until it is whole, resuming after a break while attempts last.
void transfer(const FileInfo& info, const DownloadOptions& options, Transfer& t) {
  // The stall budget is shared by the attempts: each may wait its part of it for data.
  using std::chrono::milliseconds;
  const bool watch_stalls = options.stall_timeout.count() > 0;
  const milliseconds stall_share =
      std::max(milliseconds(1000), milliseconds(options.stall_timeout) / std::max(1, options.attempts));
  milliseconds stall_left = options.stall_timeout;
  for (int attempt = 1;; ++attempt) {
    if (t.size && t.have == *t.size) break;
    http::Request request;
    request.url = info.url;
    request.follow_redirects = true;
    request.headers = {"Accept-Encoding: identity"};
    if (t.have > 0) request.range_from = t.have;
    request.connect_timeout = options.connect_timeout;
    request.stall_timeout = watch_stalls ? std::min(stall_share, stall_left) : milliseconds(0);
    request.receive_buffer = 256 * 1024;
    request.cancelled = options.cancelled;
    t.started = false;
    t.received = 0;
    t.refused = 0;
    const http::Response r = http::perform(
        request, [&t](std::string_view piece, const http::Response& head) { return t.write(piece, head); });
    if (!t.failure.empty()) throw HubError(t.failure);
    if (r.fault == http::Fault::Cancelled) throw HubError(CANCELLED);
    if (r.fault == http::Fault::Stalled) stall_left -= request.stall_timeout;
    const long status = t.refused ? t.refused : r.status;
    if (t.refused || (r.ok() && status >= 300)) {
      if (status == 416 && t.have > 0 && attempt < options.attempts) {
        t.start_over();  // what we hold does not fit the file any more
        continue;
      }
      throw HubError("Could not download " + info.name + ": HTTP " + std::to_string(status));
    }
    if (r.ok()) {
      if (!t.started && status == 200) {  // an empty body
        if (t.have > 0) t.start_over();
        if (!t.announced(parse_size(r.header("content-length")))) throw HubError(t.failure);
      }
      if (!t.size || t.have == *t.size) break;
    }
    if (attempt >= options.attempts || t.received == 0 ||
        (r.fault == http::Fault::Stalled && stall_left.count() <= 0)) {
      if (r.fault == http::Fault::Stalled) {
        throw HubError("Download of " + info.name + " stalled: no data for " +
                       std::to_string(options.stall_timeout.count()) + " s");
      }
      if (!r.ok()) throw HubError("Download of " + info.name + " failed: " + r.error);
      throw HubError("Download of " + info.name + " ended after " + std::to_string(t.have) + " of " +
                     std::to_string(t.size.value_or(0)) + " bytes");
    }
  }
}

// Under the blob's lock.
void fetch_blob(const FileInfo& info, const fs::path& blob, const DownloadOptions& options,
                Progress& progress) {
  if (fs::exists(blob)) {  // another snapshot's, or another writer finished it while we waited
    if (!cache::fails_checksum(blob)) {
      progress.add(fs::file_size(blob));
      return;
    }
    fs::remove(blob);
  }
  const fs::path part = blob.string() + ".incomplete";
  Transfer t{info, part, progress};
  resume_part(info, part, t);
  transfer(info, options, t);
  if (std::fflush(t.file.get()) != 0 || !files::sync_file(::fileno(t.file.get()))) {
    throw HubError("Could not write " + part.string() + ": " + std::strerror(errno));
  }
  t.file.reset();
  verify_part(info, part, t);
  fs::rename(part, blob);
}

fs::path lock_path(const fs::path& cache_dir, const std::string& repo_id, const std::string& etag) {
  return cache_dir / ".locks" / repo_folder_name(repo_id) / (etag + ".lock");
}

// A blob fetched under a name of its own (its etag named nothing) moves to its sha256,
// marked unverified when nothing stated its size.
fs::path store_by_content(const fs::path& fetched, bool verified) {
  const fs::path blob =
      fetched.parent_path() / ((verified ? "" : UNVERIFIED_PREFIX) + digest::sha256_of_file(fetched));
  std::error_code ec;
  if (fs::exists(blob, ec)) {
    fs::remove(fetched);
  } else {
    fs::rename(fetched, blob);
  }
  return blob;
}

// A snapshot entry whose blob is named by its sha256 and no longer has it, or whose blob's
// name tells nothing of its content (a weak etag several files may share): the entry and
// the blob go, so the file is fetched again. True when that happened.
bool drop_if_damaged(const fs::path& entry, const fs::path& cache_dir, const std::string& repo_id) {
  std::error_code ec;
  if (!fs::is_symlink(entry, ec)) return false;  // a copy: its etag is not known here
  if (const fs::path target = fs::read_symlink(entry, ec);
      !ec && !cache::is_content_name(target.filename().string())) {
    const fs::path blob = (entry.parent_path() / target).lexically_normal();
    const cache::FileLock lock(lock_path(cache_dir, repo_id, blob.filename().string()));
    fs::remove(entry);
    fs::remove(blob, ec);
    return true;
  }
  const fs::path blob = fs::canonical(entry, ec);
  if (ec) return false;
  const cache::FileLock lock(lock_path(cache_dir, repo_id, blob.filename().string()));
  if (!fs::exists(blob) || !cache::fails_checksum(blob)) return false;
  fs::remove(blob);
  fs::remove(entry);
  return true;
}

}  // namespace

bool is_unverified(const fs::path& entry) {
  std::error_code ec;
  if (!fs::is_symlink(entry, ec)) return false;
  return fs::read_symlink(entry, ec).filename().string().starts_with(UNVERIFIED_PREFIX);
}

std::string endpoint_from_env() {
  const char* env = std::getenv("HF_ENDPOINT");
  std::string endpoint = env && *env ? env : DEFAULT_ENDPOINT;
  while (endpoint.ends_with('/')) endpoint.pop_back();
  return endpoint;
}

std::string repo_folder_name(const std::string& repo_id) {
  std::string name = "models--" + repo_id;
  for (auto pos = name.find('/'); pos != std::string::npos; pos = name.find('/', pos))
    name.replace(pos, 1, "--");
  return name;
}

Snapshot snapshot_download(const std::string& repo_id, const fs::path& cache_dir, const FileFilter& allow,
                           const FractionCallback& on_fraction, const DownloadOptions& options) {
  if (!valid_repo_id(repo_id)) throw HubError("\"" + repo_id + "\" is not a repository name");
  if (!is_safe_name(options.revision)) throw HubError("\"" + options.revision + "\" is not a revision name");
  std::string endpoint = options.endpoint.empty() ? endpoint_from_env() : options.endpoint;
  while (endpoint.ends_with('/')) endpoint.pop_back();

  const RepoInfo repo = fetch_repo_info(endpoint, repo_id, options);
  std::vector<std::string> files;
  for (const auto& name : repo.files) {
    if (is_safe_name(name) && allow(name)) files.push_back(name);  // top-level files only
  }
  if (files.empty()) throw HubError("Repository " + repo_id + " holds none of the files needed");
  // model.bin marks a complete download: it goes in last.
  std::stable_partition(files.begin(), files.end(), [](const std::string& f) { return f != "model.bin"; });

  const fs::path repo_dir = cache_dir / repo_folder_name(repo_id);
  // The hub's own clients make refs/ first; their cache scanners reject a repository without it.
  fs::create_directories(repo_dir / "refs");
  Snapshot result{repo_dir / "snapshots" / repo.commit, {}, {}};
  Progress progress(on_fraction);
  std::vector<FileInfo> missing;
  uint64_t present = 0;
  for (const auto& name : files) {
    const fs::path entry = result.dir / name;
    // A link whose blob an earlier entry's repair took is repaired too. A file stored
    // unverified is fetched again: that is the only way to mend one that was cut short.
    if (fs::exists(entry) || fs::is_symlink(entry)) {
      const bool unverified = is_unverified(entry);
      if (drop_if_damaged(entry, cache_dir, repo_id) && !unverified) result.repaired.push_back(name);
    }
    if (fs::exists(entry)) {
      present += fs::file_size(entry);
    } else {
      missing.push_back(fetch_file_info(endpoint, repo_id, repo.commit, name, options));
      progress.total += missing.back().size.value_or(0);
    }
  }
  progress.total += present;
  progress.add(present);

  for (const auto& info : missing) {
    // An etag that names nothing: a name of this file's own until its sha256 is known.
    const std::string name = info.trusted ? info.etag : "unverified-" + info.name;
    fs::path blob = repo_dir / "blobs" / name;
    fs::create_directories(blob.parent_path());
    {
      const cache::FileLock lock(lock_path(cache_dir, repo_id, name));
      fetch_blob(info, blob, options, progress);
      if (!info.trusted) blob = store_by_content(blob, info.size.has_value());
    }
    if (!info.trusted && !info.size) result.unverified.push_back(info.name);
    cache::link_into_snapshot(blob, result.dir / info.name);
  }
  if (options.revision != repo.commit) {
    fs::create_directories(repo_dir / "refs");
    files::write_file_atomically(repo_dir / "refs" / options.revision, repo.commit);
  }
  progress.finish();
  return result;
}

}  // namespace quillory::hub
