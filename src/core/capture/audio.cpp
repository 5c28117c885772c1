#include "core/capture/audio.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "core/frame/files.h"
#include "core/frame/installed.h"
#include "core/frame/log.h"

namespace fs = std::filesystem;

namespace quillory::audio {

namespace {

Installed<StreamFactory> installed_factory;

// Slots of the recorders alive now; slot 1 writes the plain name.
std::mutex slots_mutex;
std::set<int> taken_slots;

int take_slot() {
  std::lock_guard lock(slots_mutex);
  int slot = 1;
  while (taken_slots.contains(slot)) ++slot;
  taken_slots.insert(slot);
  return slot;
}

void free_slot(int slot) {
  std::lock_guard lock(slots_mutex);
  taken_slots.erase(slot);
}

std::system_error os_error(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

bool ours_and_closed(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

void install_stream_factory(StreamFactory factory) { installed_factory.set(std::move(factory)); }

std::unique_ptr<InputStream> make_input_stream() {
  const StreamFactory factory = installed_factory.get();
  if (!factory) throw StreamError("no audio input on this system");
  auto stream = factory();
  if (!stream) throw StreamError("no audio input on this system");
  return stream;
}

namespace detail {

float level_of(const float* samples, std::size_t frames) {
  if (frames == 0) return 0.0f;
  double sum = 0.0;
  for (std::size_t i = 0; i < frames; ++i) sum += double(samples[i]) * samples[i];
  const double rms = std::sqrt(sum / double(frames));
  return std::isfinite(rms) ? float(std::min(1.0, rms * 9.0)) : 1.0f;
}

std::vector<std::int16_t> to_pcm16(const std::vector<std::vector<float>>& blocks) {
  std::size_t total = 0;
  float peak = 0.0f;
  for (const auto& block : blocks) {
    total += block.size();
    for (const float s : block) {
      if (std::isfinite(s)) peak = std::max(peak, std::fabs(s));
    }
  }
  std::vector<std::int16_t> out(total, 0);
  if (peak <= 0.0f) return out;
  std::size_t i = 0;
  for (const auto& block : blocks) {
    for (const float s : block) {
      // Same float steps as the reference arithmetic: s / peak × 0.95, then × 32767 cut.
      const float scaled = std::isfinite(s) ? s / peak * 0.95f : 0.0f;
      out[i++] = static_cast<std::int16_t>(scaled * 32767.0f);
    }
  }
  return out;
}

fs::path private_dir(const fs::path& temp_dir) {
  const fs::path dir = temp_dir / ("quillory-" + std::to_string(::geteuid()));
  if (::mkdir(dir.c_str(), 0700) == 0) {
    if (::chmod(dir.c_str(), 0700) != 0) throw os_error("cannot set up " + dir.string());
  } else if (errno != EEXIST) {
    throw os_error("cannot create " + dir.string());
  }
  if (ours_and_closed(dir)) return dir;

  // Someone else's name, a link, or a directory others may enter: one that is surely ours.
  static std::mutex fallback_mutex;
  static std::map<fs::path, fs::path> fallbacks;
  std::lock_guard lock(fallback_mutex);
  if (auto it = fallbacks.find(temp_dir); it != fallbacks.end() && ours_and_closed(it->second)) {
    return it->second;
  }
  std::string pattern = (temp_dir / ("quillory-" + std::to_string(::geteuid()) + "-XXXXXX"));
  if (!::mkdtemp(pattern.data())) throw os_error("cannot create a directory in " + temp_dir.string());
  fallbacks[temp_dir] = pattern;
  return pattern;
}

void write_wav(const fs::path& path, const std::vector<std::int16_t>& samples, int sample_rate) {
  const auto write = [&](int fd) {
    SF_INFO info{};
    info.samplerate = sample_rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16 | SF_ENDIAN_FILE;
    // The descriptor stays ours (SF_FALSE): the shared writer flushes and closes it.
    SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
    if (!file) throw std::runtime_error(sf_strerror(nullptr));
    std::string error;
    const auto count = static_cast<sf_count_t>(samples.size());
    if (sf_write_short(file, samples.data(), count) != count) error = sf_strerror(file);
    if (sf_close(file) != 0 && error.empty()) error = "cannot finish " + path.string();
    if (!error.empty()) throw std::runtime_error(error);
  };
  // Made exclusively and readable by us alone, inside our own directory.
  files::write_file_atomically(path, write, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace detail

AudioRecorder::AudioRecorder(int sample_rate, StreamFactory make_stream)
    : sample_rate_(sample_rate), make_stream_(std::move(make_stream)), slot_(take_slot()) {}

AudioRecorder::~AudioRecorder() {
  recording_ = false;
  close_stream();
  free_slot(slot_);
}

std::string AudioRecorder::file_name() const {
  if (slot_ == 1) return RECORDING_NAME;
  return "quillory_recording-" + std::to_string(slot_) + ".wav";
}

void AudioRecorder::close_stream() noexcept {
  if (!stream_) return;
  auto stream = std::move(stream_);
  try {
    stream->stop();
  } catch (...) {
  }
  try {
    stream->close();
  } catch (...) {
  }
}

Status AudioRecorder::start(std::function<void()> on_first_block) {
  if (recording_) return Failure{"already recording"};
  recording_ = true;
  {
    std::lock_guard lock(blocks_mutex_);
    audio_data_.clear();
    on_first_block_ = std::move(on_first_block);
  }
  level_ = 0.0f;
  try {
    stream_ = make_stream_ ? make_stream_() : make_input_stream();
    if (!stream_) throw StreamError("no audio input on this system");
    stream_->open(sample_rate_,
                  [this](const float* samples, std::size_t frames) { on_block(samples, frames); });
    stream_->start();
    return {};
  } catch (const std::exception& e) {
    say("Recorder", std::string("Failed to start: ") + e.what());
    recording_ = false;
    close_stream();
    return Failure{e.what()};
  }
}

void AudioRecorder::on_block(const float* samples, std::size_t frames) {
  if (!recording_) return;
  // Copy and measure outside the lock; only the append is under it.
  std::vector<float> block(samples, samples + frames);
  const float level = detail::level_of(samples, frames);
  std::function<void()> first;
  {
    std::lock_guard lock(blocks_mutex_);
    if (audio_data_.empty()) first = std::exchange(on_first_block_, nullptr);
    audio_data_.push_back(std::move(block));
  }
  level_ = level;
  if (first) first();
}

Result<std::optional<fs::path>> AudioRecorder::stop() {
  using Take = std::optional<fs::path>;
  if (!recording_) return Take();
  // Cleared first: blocks the stream still delivers are ignored.
  recording_ = false;
  try {
    if (stream_) {
      auto stream = std::move(stream_);
      try {
        stream->stop();
      } catch (...) {
        try {
          stream->close();
        } catch (...) {
        }
        throw;
      }
      stream->close();
    }
    // The stream is closed: no callback can append while the file is prepared.
    std::vector<std::int16_t> pcm;
    {
      std::lock_guard lock(blocks_mutex_);
      if (audio_data_.empty()) return Take();
      pcm = detail::to_pcm16(audio_data_);
    }
    const fs::path path = detail::private_dir(fs::temp_directory_path()) / file_name();
    detail::write_wav(path, pcm, sample_rate_);
    return Take(path);
  } catch (const std::exception& e) {
    say("Recorder", std::string("Failed to stop: ") + e.what());
    return Failure{e.what()};
  }
}

std::vector<std::int16_t> AudioRecorder::take_samples() const {
  std::lock_guard lock(blocks_mutex_);
  return detail::to_pcm16(audio_data_);
}

float AudioRecorder::current_level() const { return recording_ ? level_.load() : 0.0f; }

double AudioRecorder::duration() const {
  std::size_t frames = 0;
  {
    std::lock_guard lock(blocks_mutex_);
    for (const auto& block : audio_data_) frames += block.size();
  }
  if (frames == 0 || sample_rate_ <= 0) return 0.0;
  return double(frames) / double(sample_rate_);
}

}  // namespace quillory::audio
