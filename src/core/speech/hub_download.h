#pragma once
// A snapshot downloader for the Hugging Face Hub, writing the hub's own cache layout so
// that the hub's clients and ours share one cache:
//
//   {cache}/models--{org}--{name}/blobs/{etag}              file contents, by etag
//   {cache}/models--{org}--{name}/snapshots/{commit}/{file}  relative symlinks to the blobs
//   {cache}/models--{org}--{name}/refs/{revision}            the commit, without a newline
//
// An etag that is neither a sha256 nor a git blob id (a mirror's own, shared by several
// files) never names a blob: such a file is fetched under a name of its own and stored
// under its computed sha256. When nothing announced its size either, nothing can tell a
// whole file from one cut short: it is stored as "unverified-{sha256}", and every later call
// fetches it again.
//
// A blob is written to "{etag}.incomplete" and renamed into place only once it holds every
// byte announced for it (and, for large files, once its sha256 equals the announced etag),
// so a snapshot entry always points at a whole, verified file. A later call resumes an
// ".incomplete" file with a Range request, and checks large files already in the cache
// against their sha256 again, fetching any that fail anew.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace quillory::hub {

inline constexpr const char* DEFAULT_ENDPOINT = "https://huggingface.co";

// Any failure of a download; what() is a sentence for the writer.
struct HubError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct DownloadOptions {
  std::string endpoint;  // empty: HF_ENDPOINT, else DEFAULT_ENDPOINT
  std::string revision = "main";
  std::chrono::seconds connect_timeout{30};
  // One file's stall budget: its attempts share it (each gets its part of it), so a server
  // that stalls on every attempt is given up on once this much time passed without data.
  std::chrono::seconds stall_timeout{60};
  // Each metadata request (the file list, a file's headers) as a whole, however it trickles.
  std::chrono::seconds metadata_deadline{60};
  // Tries per file; a transfer that broke off after some progress resumes where it stopped.
  int attempts = 4;
  // Polled during transfers; true abandons the download (HubError), keeping what arrived.
  std::function<bool()> cancelled;
};

struct Snapshot {
  std::filesystem::path dir;          // snapshots/{commit}
  std::vector<std::string> repaired;  // cached files that failed their checksum, fetched anew
  // Files the server stated no size or checksum for: stored unverified (this call's own, and
  // the cached ones it fetched again).
  std::vector<std::string> unverified;
};

inline constexpr const char* UNVERIFIED_PREFIX = "unverified-";
// Whether the snapshot entry `entry` holds a file stored unverified.
bool is_unverified(const std::filesystem::path& entry);

// Which repository files to fetch (names relative to the repository root).
using FileFilter = std::function<bool(const std::string& filename)>;
// Bytes present / bytes the snapshot needs, from 0 to 1; called on the downloading thread.
using FractionCallback = std::function<void(double fraction)>;

// Fetches the files of `repo_id` ("org/name") that `allow` accepts at the revision's
// current commit into `cache_dir`, fetching only what the cache lacks or what fails its
// checksum. Files named "model.bin" are fetched last. Throws HubError (or
// std::filesystem::filesystem_error for local I/O) on failure. Blocks; safe to run from
// several threads and processes at once (each blob is written under a file lock).
Snapshot snapshot_download(const std::string& repo_id, const std::filesystem::path& cache_dir,
                           const FileFilter& allow, const FractionCallback& on_fraction = {},
                           const DownloadOptions& options = {});

// HF_ENDPOINT when set and not empty, else DEFAULT_ENDPOINT; trailing "/" removed.
std::string endpoint_from_env();

// "org/name" → "models--org--name".
std::string repo_folder_name(const std::string& repo_id);

namespace detail {
// Strips a weak marker "W/" and surrounding quotes.
std::string normalize_etag(std::string etag);
// Letters, digits, ".", "_" and "-", not "." or "..": safe as one path component.
bool is_safe_name(const std::string& name);
}  // namespace detail

}  // namespace quillory::hub
