// What failures and crashes leave behind: recordings the history could not take, kept in
// RECOVERED_DIR until it can, and audio of saves killed before their row was committed.

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <set>
#include <system_error>

#include "core/frame/paths.h"
#include "core/history/audio_files.h"
#include "core/history/history.h"
#include "core/history/store.h"

namespace fs = std::filesystem;

namespace quillory::history {

namespace detail {

namespace {

std::atomic<long long> the_orphan_age_s{ORPHAN_AGE.count()};

std::time_t changed_at(const struct stat& st) {
#ifdef __APPLE__
  return st.st_ctimespec.tv_sec;
#else
  return st.st_ctim.tv_sec;
#endif
}

// A regular file (not a link) whose status last changed at least the orphan age ago. The
// change time, unlike the modification time, cannot be set back: a copy that has just taken
// its source's timestamps still counts as new.
bool old_regular_file(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         std::time(nullptr) - changed_at(st) >= the_orphan_age_s.load();
}

}  // namespace

void set_orphan_age(std::chrono::seconds age) { the_orphan_age_s = age.count(); }

void remove_orphans(sqlite3* db) {
  // Only the file name counts, wherever a record says the file lies: a history reached under
  // another spelling of its path (a changed HOME, a link) must not lose its audio.
  std::set<std::string> named;
  Statement select(db, "SELECT audio_path FROM dictations WHERE audio_path IS NOT NULL");
  while (select.step()) named.insert(fs::path(select.text(0)).filename().string());
  std::error_code error;
  for (fs::directory_iterator it(paths::HISTORY_DIR(), error), end; !error && it != end; it.increment(error)) {
    const fs::path& file = it->path();
    if (file.extension() == ".wav" && !named.contains(file.filename().string()) && old_regular_file(file))
      ::unlink(file.c_str());
  }
}

}  // namespace detail

namespace {

using detail::Statement;
using detail::Transaction;

std::string os_message(int error) { return std::generic_category().message(error); }

// Seconds of audio in a WAV; 0 when it cannot be read.
double wav_seconds(const fs::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) return 0.0;
  sf_close(file);
  return info.samplerate > 0 ? double(info.frames) / info.samplerate : 0.0;
}

// True when a record already names a file that is `kept` itself (a hard link to it): an
// import that stopped between its commit and removing the kept name.
bool already_imported(sqlite3* db, const fs::path& kept) {
  struct stat mine {};
  if (::stat(kept.c_str(), &mine) != 0 || mine.st_nlink < 2) return false;
  Statement select(db, "SELECT audio_path FROM dictations WHERE audio_path IS NOT NULL");
  while (select.step()) {
    struct stat other {};
    const std::string path = select.text(0);
    if (::stat(path.c_str(), &other) == 0 && other.st_dev == mine.st_dev && other.st_ino == mine.st_ino)
      return true;
  }
  return false;
}

// The recordings waiting in RECOVERED_DIR, oldest first. Copies cut short by a crash
// ("*.wav.part") are deleted once they are old.
std::vector<fs::path> waiting_recordings() {
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code error;
  for (fs::directory_iterator it(paths::RECOVERED_DIR(), error), end; !error && it != end;
       it.increment(error)) {
    const fs::path& file = it->path();
    std::error_code ignored;
    if (!it->is_regular_file(ignored) || it->is_symlink(ignored)) continue;
    if (file.extension() == ".part") {
      if (detail::old_regular_file(file)) ::unlink(file.c_str());
    } else if (file.extension() == ".wav") {
      found.emplace_back(fs::last_write_time(file, ignored), file);
    }
  }
  std::sort(found.begin(), found.end());
  std::vector<fs::path> files;
  for (auto& [time, file] : found) files.push_back(std::move(file));
  return files;
}

}  // namespace

Result<fs::path> keep_recording(const fs::path& audio_path) {
  try {
    const std::string stamp = detail::local_stamp();
    const fs::path& dir = paths::RECOVERED_DIR();
    std::error_code ignored;
    fs::create_directories(dir, ignored);
    int error = 0;
    fs::path kept = detail::move_into(audio_path, dir, stamp, ".wav", error);
    if (kept.empty() && error == EXDEV) {
      // Another file system: a whole copy first, published under its name only when complete.
      const fs::path part = detail::copy_into(audio_path, dir, stamp, ".wav.part", error);
      if (!part.empty()) {
        kept = detail::move_into(part, dir, stamp, ".wav", error);
        ::unlink(kept.empty() ? part.c_str() : audio_path.c_str());
      }
    }
    // No room there: a new name in the recorder's own directory, still out of its way.
    if (kept.empty() && error != ENOENT)
      kept = detail::move_into(audio_path, audio_path.parent_path(), audio_path.stem().string() + "-" + stamp,
                               ".wav", error);
    if (kept.empty()) return Failure{"cannot keep " + audio_path.string() + ": " + os_message(error)};
    return kept;
  } catch (const std::exception& e) {
    return Failure{e.what()};
  }
}

Result<int> import_recovered() {
  std::vector<fs::path> made;
  try {
    detail::Connection db = detail::connect();
    Transaction tx(db.get(), Transaction::Write);
    detail::remove_orphans(db.get());
    std::vector<fs::path> imported;  // kept names to delete once committed
    int count = 0;
    Statement insert(db.get(), "INSERT INTO dictations (ts, audio_path, duration_s) VALUES (?, ?, ?)");
    for (const fs::path& kept : waiting_recordings()) {
      if (already_imported(db.get(), kept)) {
        imported.push_back(kept);
        continue;
      }
      // A second name first: the kept one goes only once the record is committed.
      int error = 0;
      const std::string stem = kept.stem().string();
      fs::path stored = detail::link_into(kept, paths::HISTORY_DIR(), stem, ".wav", error);
      if (stored.empty()) stored = detail::copy_into(kept, paths::HISTORY_DIR(), stem, ".wav", error);
      if (stored.empty()) throw std::runtime_error("cannot move " + kept.string() + ": " + os_message(error));
      made.push_back(stored);
      insert.bind(1, detail::now_seconds())
          .bind(2, std::string_view(stored.native()))
          .bind(3, wav_seconds(stored))
          .run();
      insert.reset();
      imported.push_back(kept);
      ++count;
    }
    tx.commit();
    made.clear();
    for (const fs::path& kept : imported) ::unlink(kept.c_str());
    if (!imported.empty()) detail::sync_dir(paths::RECOVERED_DIR());
    return count;
  } catch (const std::exception& e) {
    for (const fs::path& file : made) ::unlink(file.c_str());
    return Failure{e.what()};
  }
}

}  // namespace quillory::history
