#include "core/speech/ggml_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "core/frame/digest.h"
#include "core/frame/files.h"

namespace fs = std::filesystem;

namespace quillory::speech::ggml_cache {

namespace {

constexpr int FORMAT = 2;  // of the converter and the key

fs::path key_path(const fs::path& file) { return file.string() + ".key"; }
std::string mark_prefix(const fs::path& file) { return file.filename().string() + ".loading."; }

// What the file was made from: converter, weight type, the identity (resolved path, size,
// modification time) of model.bin and the vocabulary, and the layout it must have.
std::string key_text(const fs::path& model_dir, const WhisperAdapter& adapter) {
  std::string key =
      "quillory-ggml " + std::to_string(FORMAT) + " weights " + std::to_string(int(adapter.weights())) + "\n";
  for (const char* name : {"model.bin", "vocabulary.txt", "vocabulary.json"}) {
    std::error_code ec;
    const fs::path file = fs::canonical(model_dir / name, ec);
    if (ec) continue;
    const auto size = fs::file_size(file, ec);
    const auto time = fs::last_write_time(file, ec).time_since_epoch().count();
    key += std::string(name) + " " + file.string() + " " + std::to_string(size) + " " + std::to_string(time) +
           "\n";
  }
  const auto layout = adapter.layout();
  return key + "layout " + layout_digest(layout) + "\nggml " + std::to_string(layout.size) + "\n";
}

// The digest of the same pieces as they are in `file`; empty when the file is shorter.
std::string digest_in_file(const fs::path& file, const WhisperAdapter::Layout& layout) {
  std::ifstream in(file, std::ios::binary);
  digest::Sha256 hash;
  std::string bytes;
  for (const auto& [offset, piece] : layout.pieces) {
    bytes.resize(piece.size());
    in.seekg(std::streamoff(offset));
    if (!in.read(bytes.data(), std::streamsize(bytes.size()))) return "";
    hash.update(bytes);
  }
  return hash.hex();
}

// Marks of loads running in this process, by path: a mark with our own pid is stale
// unless it is one of these (a process before us had the same pid).
std::mutex marks_mutex;
std::map<fs::path, int> our_marks;

bool alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// The pid at the end of `name` after `prefix`, or 0.
pid_t pid_after(const std::string& name, const std::string& prefix) {
  if (!name.starts_with(prefix)) return 0;
  pid_t pid = 0;
  const char* end = name.data() + name.size();
  const auto [p, err] = std::from_chars(name.data() + prefix.size(), end, pid);
  return err == std::errc() && p == end && pid > 0 ? pid : 0;
}

}  // namespace

std::string layout_digest(const WhisperAdapter::Layout& layout) {
  digest::Sha256 hash;
  for (const auto& piece : layout.pieces) hash.update(piece.second);
  return hash.hex();
}

bool matches(const fs::path& file, const fs::path& model_dir, const WhisperAdapter& adapter) {
  try {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) return false;
    const std::string expected = key_text(model_dir, adapter);
    if (files::read_file(key_path(file)) != expected) return false;
    const auto layout = adapter.layout();
    return size == layout.size && digest_in_file(file, layout) == layout_digest(layout);
  } catch (const std::exception&) {
    return false;
  }
}

void write(const fs::path& file, const fs::path& model_dir, WhisperAdapter& adapter) {
  fs::create_directories(file.parent_path());
  const fs::path tmp = file.string() + ".tmp" + std::to_string(::getpid());
  std::error_code ec;
  try {
    fs::remove(key_path(file), ec);
    adapter.write_ggml(tmp);
    const int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && files::sync_file(fd);
    if (fd >= 0) ::close(fd);
    if (!synced) throw std::runtime_error("cannot write " + tmp.string());
    fs::rename(tmp, file);
    files::write_file_atomically(key_path(file), key_text(model_dir, adapter));
  } catch (...) {
    fs::remove(tmp, ec);
    throw;
  }
}

bool discard_after_crash(const fs::path& file) {
  std::error_code ec;
  const std::string marks = mark_prefix(file), conversions = file.filename().string() + ".tmp";
  std::vector<fs::path> stale_marks;
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (const pid_t pid = pid_after(name, conversions); pid && pid != ::getpid() && !alive(pid)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);  // a conversion that died half-way
      continue;
    }
    const pid_t pid = pid_after(name, marks);
    if (!pid) continue;
    if (pid == ::getpid()) {
      const std::lock_guard lock(marks_mutex);
      if (our_marks.count(it->path())) continue;
    } else if (alive(pid)) {
      continue;
    }
    stale_marks.push_back(it->path());
  }
  if (stale_marks.empty()) return false;
  fs::remove(file, ec);
  fs::remove(key_path(file), ec);
  for (const auto& m : stale_marks) fs::remove(m, ec);
  return true;
}

LoadMark::LoadMark(fs::path file) : mark_(file.string() + ".loading." + std::to_string(::getpid())) {
  const std::lock_guard lock(marks_mutex);
  if (our_marks[mark_]++ > 0) return;
  std::ofstream out(mark_);  // an empty file is the whole mark
  if (!out) {
    our_marks.erase(mark_);
    mark_.clear();
  }
}

LoadMark::~LoadMark() {
  if (mark_.empty()) return;
  const std::lock_guard lock(marks_mutex);
  if (--our_marks[mark_] > 0) return;
  our_marks.erase(mark_);
  std::error_code ec;
  fs::remove(mark_, ec);
}

}  // namespace quillory::speech::ggml_cache
