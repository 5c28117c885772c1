#pragma once
// The local side of the hub downloader: per-blob locks and the cache's files.
// Internal to hub_download.cpp; every failure throws HubError or filesystem_error.

#include <filesystem>
#include <string>

#include "core/speech/hub_download.h"

namespace quillory::hub::cache {

// An exclusive flock held for the object's lifetime: one writer per blob, across threads
// and processes.
class FileLock {
 public:
  explicit FileLock(const std::filesystem::path& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_ = -1;
};

// snapshots/{commit}/{file} → ../../blobs/{etag}, relative like the hub's clients make it;
// a copy where the file system has no symlinks.
void link_into_snapshot(const std::filesystem::path& blob, const std::filesystem::path& pointer);

// True when a blob named by its sha256 (a large file's etag) no longer has that checksum.
// Blobs named otherwise cannot be checked here and count as sound.
bool fails_checksum(const std::filesystem::path& blob);

bool is_sha256_hex(const std::string& s);
// A sha256 or a git blob id (40 hex digits): the only blob names that tell the content.
bool is_content_name(const std::string& s);

}  // namespace quillory::hub::cache
