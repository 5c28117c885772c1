// What failures and crashes leave behind: recordings the history could not take, kept in
// RECOVERED_DIR until it can, and audio of saves killed before their row was committed.

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <regex>
#include <set>
#include <system_error>

#include "core/capture/audio.h"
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
  for (fs::directory_iterator it(paths::HISTORY_DIR(), error), end; !error && it != end;
       it.increment(error)) {
    const fs::path& file = it->path();
    // A take's cut points go with its audio.
    const std::string audio =
        file.extension() == CUTS_SUFFIX ? file.stem().string() : file.filename().string();
    const bool ours = file.extension() == ".wav" || file.extension() == CUTS_SUFFIX;
    if (ours && !named.contains(audio) && old_regular_file(file)) ::unlink(file.c_str());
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

// The names the store gives a recording beside the recorder's own file when the support
// disk is full ("quillory_recording[-n]-{stamp}[_n].wav"); group 2 is the stamp.
const std::regex& kept_beside_form() {
  static const std::regex form(
      R"(quillory_recording(-\d+)?-(\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2})(_\d+)?\.wav)");
  return form;
}

struct Waiting {
  fs::path file;
  std::string stem;      // of its name in the history
  bool in_temp = false;  // kept beside the recorder's file
};

// Audio kept beside the recorder's file in the temporary directory (this run's or an older
// one's), which a reboot may clear: oldest first.
std::vector<Waiting> kept_in_temp() {
  std::vector<std::pair<fs::file_time_type, Waiting>> found;
  std::error_code error;
  fs::path dir;
  try {
    dir = audio::detail::private_dir(fs::temp_directory_path());
  } catch (const std::exception&) {
    return {};
  }
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    std::smatch match;
    const std::string name = it->path().filename().string();
    if (!it->is_regular_file(ignored) || it->is_symlink(ignored) ||
        !std::regex_match(name, match, kept_beside_form()))
      continue;
    found.emplace_back(fs::last_write_time(it->path(), ignored), Waiting{it->path(), match[2].str(), true});
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Waiting> files;
  for (auto& [time, waiting] : found) files.push_back(std::move(waiting));
  return files;
}

// The record that names `file` as its audio, or 0.
std::int64_t record_naming(sqlite3* db, const fs::path& file) {
  Statement select(db, "SELECT id FROM dictations WHERE audio_path = ?");
  select.bind(1, std::string_view(file.native()));
  return select.step() ? sqlite3_column_int64(select.get(), 0) : 0;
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

Result<fs::path> keep_new_recording(const std::function<void(const fs::path&)>& write) {
  static std::atomic<unsigned> counter{0};
  fs::path part;
  try {
    const std::string stamp = detail::local_stamp();
    const fs::path& dir = paths::RECOVERED_DIR();
    fs::create_directories(dir);
    // A ".part" name until complete: a crash leaves nothing the import would take for audio.
    part = dir / (stamp + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".wav.part");
    write(part);
    int error = 0;
    const fs::path kept = detail::move_into(part, dir, stamp, ".wav", error);
    if (kept.empty()) throw std::system_error(error, std::generic_category(), "cannot keep " + part.string());
    detail::sync_dir(dir);
    return kept;
  } catch (const std::exception& e) {
    if (!part.empty()) ::unlink(part.c_str());
    return Failure{e.what()};
  }
}

Result<fs::path> keep_samples(const std::vector<std::int16_t>& samples, int sample_rate) {
  return keep_new_recording(
      [&](const fs::path& file) { audio::detail::write_wav(file, samples, sample_rate); });
}

Result<int> import_recovered() {
  std::vector<fs::path> made;
  try {
    detail::Connection db = detail::connect();
    Transaction tx(db.get(), Transaction::Write);
    detail::remove_orphans(db.get());
    std::vector<fs::path> imported;  // kept names to delete once committed
    int count = 0;
    std::vector<Waiting> waiting;
    for (fs::path& kept : waiting_recordings()) {
      std::string stem = kept.stem().string();
      waiting.push_back({std::move(kept), std::move(stem)});
    }
    // Audio left in the temporary directory comes home: a record's second name moves into
    // the history (the record follows it), a kept recording is imported like those above.
    Statement update(db.get(), "UPDATE dictations SET audio_path = ? WHERE id = ?");
    for (Waiting& kept : kept_in_temp()) {
      const std::int64_t id = record_naming(db.get(), kept.file);
      if (id == 0) {
        waiting.push_back(std::move(kept));
        continue;
      }
      int error = 0;
      fs::path stored = detail::link_into(kept.file, paths::HISTORY_DIR(), kept.stem, ".wav", error);
      if (stored.empty())
        stored = detail::copy_into(kept.file, paths::HISTORY_DIR(), kept.stem, ".wav", error);
      if (stored.empty()) continue;  // still no room: it waits where it is, its record naming it
      made.push_back(stored);
      update.bind(1, std::string_view(stored.native())).bind(2, id).run();
      update.reset();
      imported.push_back(kept.file);
    }
    Statement insert(db.get(), "INSERT INTO dictations (ts, audio_path, duration_s) VALUES (?, ?, ?)");
    for (const auto& [kept, stem, in_temp] : waiting) {
      if (already_imported(db.get(), kept)) {
        imported.push_back(kept);
        continue;
      }
      // A second name first: the kept one goes only once the record is committed.
      int error = 0;
      fs::path stored = detail::link_into(kept, paths::HISTORY_DIR(), stem, ".wav", error);
      if (stored.empty()) stored = detail::copy_into(kept, paths::HISTORY_DIR(), stem, ".wav", error);
      // One in the temporary directory waits there for room; the others wait in recovered/.
      if (stored.empty() && in_temp) continue;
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
    // `count` is what joined the history as new records.
    return count;
  } catch (const std::exception& e) {
    for (const fs::path& file : made) ::unlink(file.c_str());
    return Failure{e.what()};
  }
}

}  // namespace quillory::history
