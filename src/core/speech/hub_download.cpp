#include "core/speech/hub_download.h"
#include "core/frame/strings.h"

#include "core/frame/app_info.h"
#include "core/frame/files.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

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
  return std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '_' || c == '-';
  });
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

bool is_sha256_hex(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

bool valid_repo_id(const std::string& repo_id) {
  const auto slash = repo_id.find('/');
  if (slash == std::string::npos) return false;
  const std::string org = repo_id.substr(0, slash), name = repo_id.substr(slash + 1);
  return is_safe_name(org) && is_safe_name(name) && repo_id.find("--") == std::string::npos &&
         repo_id.find("..") == std::string::npos;
}

// ---- HTTP ---------------------------------------------------------------------------

// Headers of the last response only: a redirect chain's earlier answers are dropped.
using Headers = std::map<std::string, std::string>;

size_t collect_header(char* data, size_t size, size_t count, void* user) {
  auto& headers = *static_cast<Headers*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    headers[strings::lower_ascii(strings::strip(line.substr(0, colon)))] = std::string(strings::strip(line.substr(colon + 1)));
  }
  return size * count;
}

size_t append_to_string(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

class Request {
 public:
  Request(const std::string& url, const DownloadOptions& options) {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    curl_ = curl_easy_init();
    if (!curl_) throw HubError("Could not start an HTTP transfer");
    user_agent_ = std::string("quillory/") + VERSION;
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_USERAGENT, user_agent_.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_MAXREDIRS, 10L);
    set(CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
    set(CURLOPT_ERRORBUFFER, error_);
    set(CURLOPT_HEADERFUNCTION, collect_header);
    set(CURLOPT_HEADERDATA, &headers_);
    add_header("Accept-Encoding: identity");
  }
  ~Request() {
    curl_easy_cleanup(curl_);
    curl_slist_free_all(header_list_);
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  template <class T>
  void set(CURLoption option, T value) {
    curl_easy_setopt(curl_, option, value);
  }
  void add_header(const std::string& line) { header_list_ = curl_slist_append(header_list_, line.c_str()); }

  CURLcode perform() {
    error_[0] = '\0';
    headers_.clear();
    set(CURLOPT_HTTPHEADER, header_list_);
    return curl_easy_perform(curl_);
  }
  CURL* handle() const { return curl_; }
  long status() const {
    long code = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
    return code;
  }
  bool connected() const {
    curl_off_t t = 0;
    curl_easy_getinfo(curl_, CURLINFO_CONNECT_TIME_T, &t);
    return t > 0;
  }
  std::string redirect_url() const {
    char* url = nullptr;
    curl_easy_getinfo(curl_, CURLINFO_REDIRECT_URL, &url);
    return url ? url : "";
  }
  const Headers& headers() const { return headers_; }
  std::string header(const std::string& name) const {
    const auto it = headers_.find(name);
    return it == headers_.end() ? "" : it->second;
  }
  std::string error_text(CURLcode rc) const { return error_[0] ? error_ : curl_easy_strerror(rc); }

 private:
  CURL* curl_ = nullptr;
  curl_slist* header_list_ = nullptr;
  Headers headers_;
  std::string user_agent_;
  char error_[CURL_ERROR_SIZE] = {};
};

// ---- Hashing, locking, files ----------------------------------------------------------

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_) throw HubError("Could not start a checksum");
    reset();
  }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void reset() { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  void update(const void* data, size_t n) { EVP_DigestUpdate(ctx_, data, n); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, digest, &n);
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < n; ++i) {
      out += digits[digest[i] >> 4];
      out += digits[digest[i] & 15];
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

// An exclusive flock held for the object's lifetime: one writer per blob, across threads
// and processes.
class FileLock {
 public:
  explicit FileLock(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) throw HubError("Could not open " + path.string() + ": " + std::strerror(errno));
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        throw HubError("Could not lock " + path.string() + ": " + std::strerror(errno));
      }
    }
  }
  ~FileLock() { ::close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// snapshots/{commit}/{file} → ../../blobs/{etag}, relative like the hub's clients make it.
void link_into_snapshot(const fs::path& blob, const fs::path& pointer) {
  fs::create_directories(pointer.parent_path());
  const fs::path target = fs::absolute(blob).lexically_normal().lexically_relative(
      fs::absolute(pointer.parent_path()).lexically_normal());
  const fs::path tmp = files::temporary_sibling(pointer);
  std::error_code ec;
  fs::create_symlink(target, tmp, ec);
  if (ec) fs::copy_file(blob, tmp);  // a file system without symlinks gets a copy
  fs::rename(tmp, pointer);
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
};

RepoInfo fetch_repo_info(const std::string& endpoint, const std::string& repo_id,
                         const DownloadOptions& options) {
  Request request(endpoint + "/api/models/" + repo_id + "/revision/" + options.revision, options);
  std::string body;
  request.set(CURLOPT_FOLLOWLOCATION, 1L);
  request.set(CURLOPT_WRITEFUNCTION, append_to_string);
  request.set(CURLOPT_WRITEDATA, &body);
  if (const CURLcode rc = request.perform(); rc != CURLE_OK) {
    throw HubError("Could not reach " + endpoint + ": " + request.error_text(rc));
  }
  const long status = request.status();
  const std::string error_code = request.header("x-error-code");
  // The hub answers 401 for a repository that does not exist (or is private).
  if (status == 404 || error_code == "RepoNotFound") {
    throw HubError("Model repository " + repo_id + " was not found on " + endpoint);
  }
  if (error_code == "RevisionNotFound") {
    throw HubError("Revision " + options.revision + " of " + repo_id + " was not found on " + endpoint);
  }
  if (status != 200) {
    throw HubError(endpoint + " answered HTTP " + std::to_string(status) + " for " + repo_id);
  }
  RepoInfo info;
  try {
    const auto json = nlohmann::json::parse(body);
    info.commit = json.at("sha").get<std::string>();
    for (const auto& sibling : json.at("siblings")) info.files.push_back(sibling.at("rfilename").get<std::string>());
  } catch (const nlohmann::json::exception& e) {
    throw HubError("Unexpected answer from " + endpoint + " for " + repo_id + ": " + e.what());
  }
  if (!is_safe_name(info.commit)) {
    throw HubError("Unexpected answer from " + endpoint + " for " + repo_id + ": bad commit \"" + info.commit + "\"");
  }
  return info;
}

FileInfo fetch_file_info(const std::string& endpoint, const std::string& repo_id, const std::string& commit,
                         const std::string& name, const DownloadOptions& options) {
  std::string url = endpoint + "/" + repo_id + "/resolve/" + commit + "/" + name;
  for (int hop = 0; hop < 10; ++hop) {
    Request request(url, options);
    request.set(CURLOPT_NOBODY, 1L);
    if (const CURLcode rc = request.perform(); rc != CURLE_OK) {
      throw HubError("Could not reach " + endpoint + " for " + name + ": " + request.error_text(rc));
    }
    const long status = request.status();
    FileInfo info;
    info.name = name;
    if (status >= 300 && status < 400) {
      const std::string location = request.header("location"), target = request.redirect_url();
      if (location.empty() || target.empty()) throw HubError("Bad redirect from " + endpoint + " for " + name);
      // A relative redirect stays on the hub (a renamed repository): follow it for the
      // metadata. An absolute one leads to the CDN that serves the content.
      if (location.find("://") == std::string::npos) {
        url = target;
        continue;
      }
      info.url = target;
    } else if (status >= 200 && status < 300) {
      info.url = url;
    } else if (status == 404) {
      throw HubError(name + " is missing from " + repo_id + " on " + endpoint);
    } else {
      throw HubError("Could not fetch " + name + " from " + endpoint + ": HTTP " + std::to_string(status));
    }
    const std::string linked = request.header("x-linked-etag");
    info.linked = !linked.empty();
    info.etag = detail::normalize_etag(info.linked ? linked : request.header("etag"));
    const std::string size = request.header("x-linked-size");
    info.size = parse_size(size.empty() ? request.header("content-length") : size);
    if (!is_safe_name(info.etag)) throw HubError(endpoint + " sent no usable etag for " + name);
    if (info.linked && !is_sha256_hex(info.etag)) {
      throw HubError(endpoint + " announced \"" + info.etag + "\" as the sha256 of " + name);
    }
    info.etag = info.linked ? strings::lower_ascii(info.etag) : info.etag;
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
  const FileInfo* info = nullptr;
  const fs::path* part = nullptr;
  std::unique_ptr<std::FILE, CloseFile> file;
  Sha256 hash;
  uint64_t have = 0;       // bytes in the file (and in `hash`)
  uint64_t received = 0;   // bytes received by the current attempt
  bool started = false;    // the current attempt's body has begun
  long refused = 0;        // an error status whose body was not written
  std::string failure;     // why the write callback stopped the transfer
  CURL* curl = nullptr;
  const Headers* headers = nullptr;
  Progress* progress = nullptr;

  void start_over() {
    std::fflush(file.get());
    if (::ftruncate(::fileno(file.get()), 0) != 0) {
      throw HubError("Could not empty " + part->string() + ": " + std::strerror(errno));
    }
    hash.reset();
    progress->remove(have);
    have = 0;
  }
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t.started) {
    t.started = true;
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status == 206) {
      // Only a continuation of exactly what we hold may be appended.
      const auto it = t.headers->find("content-range");
      const std::string range = it == t.headers->end() ? "" : it->second;
      const auto dash = range.find('-');
      const auto first = range.starts_with("bytes ") && dash != std::string::npos
                             ? parse_size(range.substr(6, dash - 6))
                             : std::nullopt;
      if (first != t.have) {
        t.failure = "The server resumed " + t.info->name + " at the wrong place (\"" + range + "\")";
        return 0;
      }
    } else if (status == 200) {
      if (t.have > 0) t.start_over();  // the server ignored the Range: the whole file follows
    } else {
      t.refused = status;
      return 0;
    }
  }
  if (t.info->size && t.have + n > *t.info->size) {
    t.failure = "The server sent more of " + t.info->name + " than the " + std::to_string(*t.info->size) +
                " bytes it announced";
    return 0;
  }
  if (std::fwrite(data, 1, n, t.file.get()) != n) {
    t.failure = "Could not write " + t.part->string() + ": " + std::strerror(errno);
    return 0;
  }
  t.hash.update(data, n);
  t.have += n;
  t.received += n;
  t.progress->add(n);
  return n;
}

void fetch_blob(const FileInfo& info, const fs::path& blob, const fs::path& lock_path,
                const DownloadOptions& options, Progress& progress) {
  const FileLock lock(lock_path);
  if (fs::exists(blob)) {  // another writer finished it while we waited
    progress.add(fs::file_size(blob));
    return;
  }
  const fs::path part = blob.string() + ".incomplete";
  Transfer t;
  t.info = &info;
  t.part = &part;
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
  t.progress = &progress;
  progress.add(t.have);

  for (int attempt = 1;; ++attempt) {
    if (info.size && t.have == *info.size) break;
    Request request(info.url, options);
    request.set(CURLOPT_FOLLOWLOCATION, 1L);
    if (t.have > 0) request.add_header("Range: bytes=" + std::to_string(t.have) + "-");
    request.set(CURLOPT_BUFFERSIZE, 256L * 1024);
    request.set(CURLOPT_WRITEFUNCTION, write_body);
    request.set(CURLOPT_WRITEDATA, &t);
    t.curl = request.handle();
    t.headers = &request.headers();
    t.started = false;
    t.received = 0;
    t.refused = 0;
    const CURLcode rc = request.perform();
    if (!t.failure.empty()) throw HubError(t.failure);
    const long status = t.refused ? t.refused : request.status();
    if (t.refused || (rc == CURLE_OK && status >= 300)) {
      if (status == 416 && t.have > 0 && attempt < options.attempts) {
        t.start_over();  // what we hold does not fit the file any more
        continue;
      }
      throw HubError("Could not download " + info.name + ": HTTP " + std::to_string(status));
    }
    if (rc == CURLE_OK) {
      if (!t.started && status == 200 && t.have > 0) t.start_over();
      if (!info.size || t.have == *info.size) break;
    }
    if (attempt >= options.attempts || t.received == 0) {
      if (rc == CURLE_OPERATION_TIMEDOUT && request.connected()) {
        throw HubError("Download of " + info.name + " stalled: no data for " +
                       std::to_string(options.stall_timeout.count()) + " s");
      }
      if (rc != CURLE_OK) throw HubError("Download of " + info.name + " failed: " + request.error_text(rc));
      throw HubError("Download of " + info.name + " ended after " + std::to_string(t.have) + " of " +
                     std::to_string(*info.size) + " bytes");
    }
  }

  if (std::fflush(t.file.get()) != 0 || ::fsync(::fileno(t.file.get())) != 0) {
    throw HubError("Could not write " + part.string() + ": " + std::strerror(errno));
  }
  t.file.reset();
  if (info.linked) {
    const std::string digest = t.hash.hex();
    if (digest != info.etag) {
      fs::remove(part);
      throw HubError("Checksum mismatch for " + info.name + ": expected sha256 " + info.etag + ", got " + digest +
                     " — the damaged download was deleted");
    }
  }
  fs::rename(part, blob);
}

}  // namespace

std::string endpoint_from_env() {
  const char* env = std::getenv("HF_ENDPOINT");
  std::string endpoint = env && *env ? env : DEFAULT_ENDPOINT;
  while (endpoint.ends_with('/')) endpoint.pop_back();
  return endpoint;
}

std::string repo_folder_name(const std::string& repo_id) {
  std::string name = "models--" + repo_id;
  for (auto pos = name.find('/'); pos != std::string::npos; pos = name.find('/', pos)) name.replace(pos, 1, "--");
  return name;
}

fs::path snapshot_download(const std::string& repo_id, const fs::path& cache_dir, const FileFilter& allow,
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
  const fs::path snapshot = repo_dir / "snapshots" / repo.commit;
  Progress progress(on_fraction);
  std::vector<FileInfo> missing;
  uint64_t present = 0;
  for (const auto& name : files) {
    if (fs::exists(snapshot / name)) {
      present += fs::file_size(snapshot / name);
    } else {
      missing.push_back(fetch_file_info(endpoint, repo_id, repo.commit, name, options));
      progress.total += missing.back().size.value_or(0);
    }
  }
  progress.total += present;
  progress.add(present);

  for (const auto& info : missing) {
    const fs::path blob = repo_dir / "blobs" / info.etag;
    fs::create_directories(blob.parent_path());
    if (fs::exists(blob)) {
      progress.add(fs::file_size(blob));
    } else {
      const fs::path lock = cache_dir / ".locks" / repo_folder_name(repo_id) / (info.etag + ".lock");
      fetch_blob(info, blob, lock, options, progress);
    }
    link_into_snapshot(blob, snapshot / info.name);
  }
  if (options.revision != repo.commit) {
    fs::create_directories(repo_dir / "refs");
    files::write_file_atomically(repo_dir / "refs" / options.revision, repo.commit);
  }
  progress.finish();
  return snapshot;
}

}  // namespace quillory::hub
