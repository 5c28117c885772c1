#pragma once
// Shared by the fuzz targets: a private support directory (HOME in a fresh temporary
// directory, made before anything asks for a path), tagged lines sent to /dev/null so the
// fuzzer's own output stays readable, and the input as a string.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/frame/log.h"

namespace quillory::fuzz {

inline void set_up() {
  static const bool done = [] {
    char dir[] = "/tmp/quillory-fuzz-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    setenv("HOME", dir, 1);
    redirect_say(open("/dev/null", O_WRONLY | O_CLOEXEC));
    return true;
  }();
  (void)done;
}

inline std::string input(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace quillory::fuzz
