#pragma once
// Whole-file reads and crash-safe whole-file writes for the writer's small files, the model
// cache's small files and the recorder's WAV. Callable from any thread.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/frame/result.h"

namespace quillory::files {

// The file's bytes. Throws std::system_error naming the file when it cannot be read (a
// directory in its place included).
std::string read_file(const std::filesystem::path& path);

// Fills the temporary file through its open descriptor; an exception abandons the write.
using FileWriter = std::function<void(int fd)>;

// Writes a new file beside `path` under a name no other writer picks, flushes it to the disk,
// renames it over `path` and flushes the directory: a reader or a power cut meets the old
// file or the new one, never a part. `perms` are the new file's permissions (less the umask).
// Throws std::system_error naming the file; the temporary is then gone and, unless only the
// final directory flush failed, the old file stays.
// Readable and writable by the owner alone: the writer's own files.
inline constexpr std::filesystem::perms PRIVATE =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

void write_file_atomically(const std::filesystem::path& path, const std::string& bytes,
                           std::filesystem::perms perms = std::filesystem::perms(0666));
void write_file_atomically(const std::filesystem::path& path, const FileWriter& write,
                           std::filesystem::perms perms = std::filesystem::perms(0666));

// A hidden name beside `path` (".{name}.{16 random hex digits}"), for a file or link made
// exclusively and then renamed over `path`.
std::filesystem::path temporary_sibling(const std::filesystem::path& path);

// Writes every byte to `fd`, again after a short or interrupted write. False, with errno set,
// when a write failed.
bool write_all(int fd, std::string_view bytes);

// Flushes an open file's data to the disk (F_FULLFSYNC on macOS, where fsync stops at the
// drive's cache). False, with errno set, when it failed.
bool sync_file(int fd);

// Flushes a rename or a new entry in `dir` to the disk. Throws std::system_error.
void sync_directory(const std::filesystem::path& dir);

// A directory only this user can enter: `dir` is made (not its parents) with mode 0700 when
// missing, then taken as it is, never through a link. Fails saying why it is not one
// ("{dir} is a symbolic link", "… is not a directory", "… belongs to another user", "… is
// open to other users", or the system's reason), with errno set to match.
Status private_directory(const std::filesystem::path& dir);

}  // namespace quillory::files
