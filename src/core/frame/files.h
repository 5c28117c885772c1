#pragma once
// Whole-file reads and crash-safe whole-file writes for the writer's small files.

#include <filesystem>
#include <string>

namespace quillory::files {

// The file's bytes. Throws std::system_error naming the file when it cannot be read (a
// directory in its place included).
std::string read_file(const std::filesystem::path& path);

// Writes beside the target and renames over it, so a reader or a crash never meets half a
// file. Throws std::system_error on failure; the old file then stays, the temporary is gone.
void write_file_atomically(const std::filesystem::path& path, const std::string& bytes);

}  // namespace quillory::files
