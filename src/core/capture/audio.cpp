#include "core/capture/audio.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <map>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include "core/frame/files.h"
#include "core/frame/installed.h"
#include "core/frame/log.h"
#include "core/frame/workers.h"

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
  if (files::private_directory(dir)) return dir;
  // Nothing could be made there (a full or read-only disk): another name would fare no better.
  if (errno != ELOOP && errno != ENOTDIR && errno != EPERM) throw os_error("cannot create " + dir.string());

  // Someone else's name, a link, or a directory others may enter: one that is surely ours.
  static std::mutex fallback_mutex;
  static std::map<fs::path, fs::path> fallbacks;
  std::lock_guard lock(fallback_mutex);
  if (auto it = fallbacks.find(temp_dir); it != fallbacks.end() && files::private_directory(it->second)) {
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

// The take lives in chunks of CHUNK frames, made ahead of the callback by the UI thread at
// each start and by a worker while the take runs; the callback only writes into chunks that
// exist and publishes its count. Everything the callback alone touches is plain data.
struct AudioRecorder::Capture {
  static constexpr std::size_t CHUNK = 16384;       // about a second at 16 kHz
  static constexpr std::size_t MAX_CHUNKS = 16384;  // about 4.6 hours at 16 kHz
  static constexpr std::size_t AT_START = 64;       // ready at each start: a minute at 16 kHz
  static constexpr std::size_t AHEAD = 32;          // kept ahead of the callback meanwhile
  static constexpr int TAKE_SHIFT = 40;             // `held`: take number << 40 | frames

  explicit Capture(int sample_rate)
      : ring_frames(std::size_t(PREROLL_S * sample_rate)),
        ring(new float[ring_frames]()),
        chunks(new std::atomic<float*>[MAX_CHUNKS]) {
    for (std::size_t i = 0; i < MAX_CHUNKS; ++i) chunks[i].store(nullptr, std::memory_order_relaxed);
  }
  ~Capture() {
    for (std::size_t i = 0; i < MAX_CHUNKS; ++i) delete[] chunks[i].load(std::memory_order_relaxed);
  }

  // Makes chunks [0, n) exist; the UI thread and the take's worker may both call it.
  void grow_to(std::size_t n) {
    n = std::min(n, MAX_CHUNKS);
    for (std::size_t i = allocated.load(std::memory_order_acquire); i < n; ++i) {
      if (chunks[i].load(std::memory_order_acquire)) continue;
      float* fresh = new float[CHUNK];  // untouched pages cost no memory until written
      float* expected = nullptr;
      if (!chunks[i].compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete[] fresh;
    }
    std::size_t have = allocated.load(std::memory_order_acquire);
    while (have < n && !allocated.compare_exchange_weak(have, n, std::memory_order_acq_rel)) {
    }
  }

  // Frees what a long take left beyond the start's chunks. Only while no callback and no
  // worker can run.
  void shrink() {
    if (allocated.load() <= AT_START) return;
    allocated.store(AT_START);
    for (std::size_t i = AT_START; i < MAX_CHUNKS; ++i) delete[] chunks[i].exchange(nullptr);
  }

  std::size_t frames_of(std::uint32_t of_take) const {
    const std::uint64_t h = held.load(std::memory_order_acquire);
    return (h >> TAKE_SHIFT) == (of_take & 0xFFFFFF) ? std::size_t(h & ((std::uint64_t(1) << TAKE_SHIFT) - 1))
                                                     : 0;
  }

  void write(const float* samples, std::size_t frames) {
    const std::size_t have = allocated.load(std::memory_order_acquire);
    while (frames > 0) {
      const std::size_t index = written / CHUNK, at = written % CHUNK;
      if (index >= have) {
        dropped.fetch_add(frames, std::memory_order_relaxed);
        return;
      }
      const std::size_t n = std::min(frames, CHUNK - at);
      std::copy(samples, samples + n, chunks[index].load(std::memory_order_relaxed) + at);
      written += n;
      samples += n;
      frames -= n;
    }
  }

  // The stream's thread.
  void on_block(const float* samples, std::size_t frames) {
    if (!recording.load(std::memory_order_acquire)) {
      if (!preroll.load(std::memory_order_relaxed)) return;
      for (std::size_t i = 0; i < frames; ++i) {
        ring[ring_at] = samples[i];
        ring_at = (ring_at + 1) % ring_frames;
      }
      ring_filled = std::min(ring_frames, ring_filled + frames);
      return;
    }
    const std::uint32_t now = take.load(std::memory_order_acquire);
    if (now != writing) {  // the take's first block: start over, behind the ring's audio
      writing = now;
      written = 0;
      if (preroll.load(std::memory_order_relaxed) && ring_filled > 0) {
        const std::size_t from = (ring_at + ring_frames - ring_filled) % ring_frames;
        const std::size_t first = std::min(ring_filled, ring_frames - from);
        write(ring.get() + from, first);
        write(ring.get(), ring_filled - first);
      }
      ring_filled = 0;
    }
    write(samples, frames);
    held.store((std::uint64_t(now & 0xFFFFFF) << TAKE_SHIFT) | written, std::memory_order_release);
    level.store(detail::level_of(samples, frames), std::memory_order_relaxed);
  }

  // Copies frames [from, frames) of the take out. UI thread: the callback writes only past
  // what it has published.
  std::vector<float> copy(std::size_t frames, std::size_t from = 0) const {
    std::vector<float> out(frames > from ? frames - from : 0);
    for (std::size_t i = from; i < frames;) {
      const std::size_t at = i % CHUNK, n = std::min(CHUNK - at, frames - i);
      const float* chunk = chunks[i / CHUNK].load(std::memory_order_acquire);
      std::copy(chunk + at, chunk + at + n, out.begin() + long(i - from));
      i += n;
    }
    return out;
  }

  std::atomic<bool> recording{false};
  std::atomic<bool> preroll{false};
  std::atomic<std::uint32_t> take{0};  // written by the UI thread at each start
  std::atomic<std::uint64_t> held{0};
  std::atomic<float> level{0.0f};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::size_t> allocated{0};
  std::atomic<int> workers{0};  // memory keepers still running

  // The callback's own.
  const std::size_t ring_frames;
  std::unique_ptr<float[]> ring;
  std::size_t ring_at = 0, ring_filled = 0;
  std::uint32_t writing = 0;
  std::size_t written = 0;

  std::unique_ptr<std::atomic<float*>[]> chunks;
};

// The callback's side of the hand-over never waits.
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<float>::is_always_lock_free &&
              std::atomic<std::uint32_t>::is_always_lock_free &&
              std::atomic<std::uint64_t>::is_always_lock_free &&
              std::atomic<std::size_t>::is_always_lock_free && std::atomic<float*>::is_always_lock_free);

namespace {

// While a take runs: memory stays ready ahead of the callback, and the first block is
// announced. Ends with the take.
void keep_up(std::shared_ptr<AudioRecorder::Capture> capture, std::uint32_t take,
             std::function<void()> on_first) {
  using namespace std::chrono_literals;
  using Capture = AudioRecorder::Capture;
  try {
    while (capture->recording.load() && capture->take.load() == take && !workers::stopping()) {
      const std::size_t frames = capture->frames_of(take);
      if (on_first && frames > 0) std::exchange(on_first, nullptr)();
      capture->grow_to(frames / Capture::CHUNK + Capture::AHEAD);
      std::this_thread::sleep_for(on_first ? 2ms : 100ms);
    }
  } catch (...) {
  }
  --capture->workers;
}

}  // namespace

AudioRecorder::AudioRecorder(int sample_rate, StreamFactory make_stream)
    : sample_rate_(sample_rate),
      make_stream_(std::move(make_stream)),
      slot_(take_slot()),
      capture_(std::make_shared<Capture>(sample_rate)) {}

AudioRecorder::~AudioRecorder() {
  capture_->recording = false;
  close_stream();
  free_slot(slot_);
}

bool AudioRecorder::recording() const { return capture_->recording.load(); }

std::string AudioRecorder::file_name() const {
  if (slot_ == 1) return RECORDING_NAME;
  return "quillory_recording-" + std::to_string(slot_) + ".wav";
}

void AudioRecorder::shut_stream() {
  auto stream = std::move(stream_);
  std::exception_ptr failed;
  for (void (InputStream::*step)() : {&InputStream::stop, &InputStream::close}) {
    try {
      ((*stream).*step)();
    } catch (...) {
      if (!failed) failed = std::current_exception();
    }
  }
  if (failed) std::rethrow_exception(failed);
}

void AudioRecorder::close_stream() noexcept {
  if (!stream_) return;
  try {
    shut_stream();
  } catch (...) {
  }
  if (capture_->workers.load() == 0) capture_->shrink();
}

namespace {
Installed<DeviceLister> installed_lister;
}

void install_device_lister(DeviceLister lister) { installed_lister.set(std::move(lister)); }

std::vector<std::string> input_devices() {
  const DeviceLister lister = installed_lister.get();
  try {
    return lister ? lister() : std::vector<std::string>{};
  } catch (const std::exception& e) {
    say("Recorder", std::string("Could not list the input devices: ") + e.what());
    return {};
  }
}

DeviceChoice choose_device(const std::string& wanted, const std::vector<std::string>& present) {
  if (wanted.empty() || std::find(present.begin(), present.end(), wanted) != present.end())
    return {wanted, ""};
  return {"", wanted + " not found — using the default microphone"};
}

void AudioRecorder::set_microphone(const std::string& name) {
  if (name == microphone_) return;
  microphone_ = name;
  device_missing_ = false;
  if (stream_ && !recording()) close_stream();  // reopened with the new device when next needed
}

void AudioRecorder::open_stream() {
  // No callback runs until the stream starts: the ring is ours to clear.
  capture_->ring_at = capture_->ring_filled = 0;
  DeviceChoice choice =
      choose_device(microphone_, microphone_.empty() ? std::vector<std::string>{} : input_devices());
  const auto open = [&](const std::string& device) {
    stream_ = make_stream_ ? make_stream_() : make_input_stream();
    if (!stream_) throw StreamError("no audio input on this system");
    if (!device.empty()) stream_->use_device(device);
    stream_->open(sample_rate_, [capture = capture_.get()](const float* samples, std::size_t frames) {
      capture->on_block(samples, frames);
    });
    stream_->start();
  };
  if (!choice.device.empty()) {
    try {
      open(choice.device);
      device_missing_ = false;
      return;
    } catch (const StreamError& e) {
      // Listed but gone (unplugged since the list was made): the default takes over.
      close_stream();
      say("Recorder", "Could not open " + choice.device + ": " + e.what());
      choice = {"", choice.device + " not found — using the default microphone"};
    }
  }
  open("");
  if (choice.notice.empty()) return;
  if (!std::exchange(device_missing_, true)) {
    say("Recorder", choice.notice);
    device_notice_ = choice.notice;
  }
}

Status AudioRecorder::start(std::function<void()> on_first_block) {
  if (recording()) return Failure{"already recording"};
  if (stream_ && !stream_->active()) close_stream();  // ended by itself while idle
  const std::uint32_t take = capture_->take.load() + 1;
  capture_->level = 0.0f;
  dropped_before_ = capture_->dropped.load();
  capture_->grow_to(Capture::AT_START);
  capture_->take.store(take);
  hushed_.clear();
  capture_->recording.store(true);
  try {
    if (!stream_) open_stream();
  } catch (const std::exception& e) {
    say("Recorder", std::string("Failed to start: ") + e.what());
    capture_->recording = false;
    close_stream();
    return Failure{e.what()};
  }
  ++capture_->workers;  // counted here, so a stop right away never frees memory it may grow
  workers::start([capture = capture_, take, on_first = std::move(on_first_block)]() mutable {
    keep_up(std::move(capture), take, std::move(on_first));
  });
  return {};
}

void AudioRecorder::on_block(const float* samples, std::size_t frames) {
  capture_->on_block(samples, frames);
}

std::size_t AudioRecorder::held_frames() const { return capture_->frames_of(capture_->take.load()); }

Result<std::optional<fs::path>> AudioRecorder::stop() {
  using Take = std::optional<fs::path>;
  if (!recording()) return Take();
  // Cleared first: blocks the stream still delivers are ignored.
  capture_->recording = false;
  try {
    end_stream();
    if (const std::uint64_t lost = capture_->dropped.load() - dropped_before_; lost > 0)
      log(tagged("Recorder",
                 std::to_string(lost) + " frames of the take lost: memory was not ready in time"));
    const std::size_t frames = held_frames();
    if (frames == 0) return Take();
    std::vector<std::vector<float>> take;
    take.push_back(copy_take(frames, 0));
    const std::vector<std::int16_t> pcm = detail::to_pcm16(take);
    const fs::path path = detail::private_dir(fs::temp_directory_path()) / file_name();
    detail::write_wav(path, pcm, sample_rate_);
    return Take(path);
  } catch (const std::exception& e) {
    say("Recorder", std::string("Failed to stop: ") + e.what());
    return Failure{e.what()};
  }
}

void AudioRecorder::end_stream() {
  if (stream_ && !ready_ && !linger_) shut_stream();
}

void AudioRecorder::discard() {
  if (!recording()) return;
  capture_->recording = false;
  // The next take number: what the callback published for this one no longer counts.
  capture_->take.fetch_add(1);
  try {
    end_stream();
  } catch (const std::exception& e) {
    say("Recorder", std::string("Failed to stop: ") + e.what());
  }
}

Status AudioRecorder::keep_ready(bool on) {
  ready_ = on;
  capture_->preroll = on;
  if (!on) {
    if (!recording()) close_stream();
    return {};
  }
  if (stream_ && stream_->active()) return {};
  close_stream();
  try {
    open_stream();
    return {};
  } catch (const std::exception& e) {
    say("Recorder", std::string("Failed to start: ") + e.what());
    close_stream();
    return Failure{e.what()};
  }
}

void AudioRecorder::release() {
  if (!recording() && !ready_) close_stream();
}

float AudioRecorder::current_level() const { return recording() ? capture_->level.load() : 0.0f; }

std::vector<std::int16_t> AudioRecorder::take_samples(std::size_t from) const {
  const std::size_t frames = held_frames();
  if (frames <= from) return {};
  std::vector<std::vector<float>> take;
  take.push_back(copy_take(frames, from));
  return detail::to_pcm16(take);
}

std::vector<float> AudioRecorder::take_frames(std::size_t from) const {
  const std::size_t frames = held_frames();
  if (frames <= from) return {};
  return copy_take(frames, from);  // the cues hushed here too: the follower never hears them
}

void AudioRecorder::hush(double seconds) {
  if (!recording() || seconds <= 0) return;
  const std::size_t from = held_frames();
  hushed_.emplace_back(from, from + static_cast<std::size_t>(seconds * sample_rate_));
}

// Silenced before the peak is taken: a loud cue never scales the writer's voice down.
std::vector<float> AudioRecorder::copy_take(std::size_t frames, std::size_t from) const {
  std::vector<float> out = capture_->copy(frames, from);
  for (const auto& [first, end] : hushed_) {
    for (std::size_t i = std::max(first, from); i < std::min(end, frames); ++i) out[i - from] = 0.0f;
  }
  return out;
}

double AudioRecorder::duration() const {
  const std::size_t frames = held_frames();
  if (frames == 0 || sample_rate_ <= 0) return 0.0;
  return double(frames) / double(sample_rate_);
}

}  // namespace quillory::audio
