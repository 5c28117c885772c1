#pragma once
// Inside the history store: audio files placed under names of their own. Each function
// gives the new path, or an empty path with `error` set to the errno of the failure.
// A name is "{stem}{suffix}", or "{stem}_{n}{suffix}" (n = 2, 3, …) when that is taken;
// claims are exclusive, so two savers in one second never share a name.

#include <filesystem>
#include <string>

namespace quillory::history::detail {

// A copy of `source` in `dir` with its contents, permission bits and timestamps, flushed to
// disk with its directory entry. A half-written copy is removed.
std::filesystem::path copy_into(const std::filesystem::path& source, const std::filesystem::path& dir,
                                const std::string& stem, const std::string& suffix, int& error);

// A second name for `source` in `dir` (a hard link: no data is written, so it works on a
// full disk; EXDEV when `dir` lies on another file system).
std::filesystem::path link_into(const std::filesystem::path& source, const std::filesystem::path& dir,
                                const std::string& stem, const std::string& suffix, int& error);

// `source` moved to `dir` without replacing anything there; EXDEV across file systems.
std::filesystem::path move_into(const std::filesystem::path& source, const std::filesystem::path& dir,
                                const std::string& stem, const std::string& suffix, int& error);

// Flushes `dir`'s entries, so a new name survives a power loss. Best effort.
void sync_dir(const std::filesystem::path& dir);

}  // namespace quillory::history::detail
