#pragma once
// Microphone capture. While a take runs, the stream's callback thread copies each block into
// memory made ready ahead of it and publishes how much it holds, with atomics only: the
// callback never locks or allocates. `stop` turns the take into a peak-normalised 16-bit
// mono WAV file in a directory of the temporary directory that only this user can enter.
//
// Kept ready (`keep_ready`), the stream stays open between takes and the callback keeps the
// last PREROLL_S in a ring, which goes in front of the next take: words spoken as the key
// goes down, or while a suspended sound server wakes up, are not lost.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/frame/result.h"

namespace quillory::audio {

inline constexpr int SAMPLE_RATE = 16000;
// The audio before a start that a recorder kept ready puts in front of the take.
inline constexpr double PREROLL_S = 0.5;

struct StreamError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A mono 32-bit float input stream on the system's default input device, at the stream's
// own default block size. Every call throws StreamError with the audio library's message.
class InputStream {
 public:
  // Runs on the stream's own thread, once per captured block.
  using BlockCallback = std::function<void(const float* samples, std::size_t frames)>;

  virtual ~InputStream() = default;
  virtual void open(int sample_rate, BlockCallback on_block) = 0;
  virtual void start() = 0;
  // Returns only once no callback is running or will run.
  virtual void stop() = 0;
  virtual void close() = 0;
  // False once a started stream has ended by itself (a device gone): it must be opened anew.
  virtual bool active() const { return true; }
  // Before open: the input device of that name (as input_devices lists it) instead of the
  // default. Streams that know only the default ignore it.
  virtual void use_device(const std::string& /*name*/) {}
};

// The system's default input in the microphone picker.
inline constexpr const char* DEFAULT_MICROPHONE_TEXT = "System default";

// The input devices by name, as the platform's audio library lists them now; the default's
// own entries are left out (the picker's first entry stands for them). Installed by the
// platform layer; none until then. Any thread.
using DeviceLister = std::function<std::vector<std::string>()>;
void install_device_lister(DeviceLister lister);
std::vector<std::string> input_devices();

// Which device a take opens: `wanted` when it is present, else the default ("") and the
// notice "{wanted} not found — using the default microphone". "" wanted: the default.
struct DeviceChoice {
  std::string device;
  std::string notice;
  bool operator==(const DeviceChoice&) const = default;
};
DeviceChoice choose_device(const std::string& wanted, const std::vector<std::string>& present);

using StreamFactory = std::function<std::unique_ptr<InputStream>()>;

// The platform layer installs the real stream; until then every open fails.
void install_stream_factory(StreamFactory factory);
std::unique_ptr<InputStream> make_input_stream();

// The file name a recorder writes while it is the only recorder alive.
inline constexpr const char* RECORDING_NAME = "quillory_recording.wav";

class AudioRecorder {
 public:
  // `make_stream` gives the stream of each take; empty means the installed one.
  explicit AudioRecorder(int sample_rate = SAMPLE_RATE, StreamFactory make_stream = {});
  // A take still running is abandoned: the stream is closed, no file is written.
  ~AudioRecorder();
  AudioRecorder(const AudioRecorder&) = delete;
  AudioRecorder& operator=(const AudioRecorder&) = delete;

  // UI thread. Ok when capture began. Fails with "already recording" (the take goes on
  // untouched) or with the stream's reason, also printed as "[Recorder] Failed to start: …".
  // A stream still open (kept ready, or lingering after a take) is used at once.
  // `on_first_block` runs once, on a worker thread, soon after the take's first block
  // arrives: a sound server that has just started can take a second to deliver it.
  Status start(std::function<void()> on_first_block = {});

  // UI thread. The WAV file of the take, or nullopt when there is nothing to write (idle, or
  // no block arrived; nothing is printed). Fails with the reason when the stream or the file
  // write failed, also printed as "[Recorder] Failed to stop: …"; the take is kept until
  // the next `start` either way. The stream is closed unless the recorder is kept ready or
  // lingers.
  Result<std::optional<std::filesystem::path>> stop();
  // UI thread. Ends the take without writing it anywhere: its audio is dropped at once
  // (duration 0, no samples). The stream is left as `stop` leaves it.
  void discard();

  // UI thread. On: opens the stream now and keeps it open between takes, each take starting
  // with the PREROLL_S before its start. Fails with the stream's reason (printed as for
  // `start`); the stream then opens at each start. Off: the stream closes when idle.
  Status keep_ready(bool on);
  // UI thread. With this on, a stop leaves the stream open until `release`, so a quick next
  // take starts at once.
  void linger_after_stop(bool on) { linger_ = on; }
  // UI thread. Closes the stream unless a take runs or the recorder is kept ready.
  void release();
  bool stream_open() const { return stream_ != nullptr; }
  // The last take as the 16-bit samples `stop` writes; empty when no block arrived. Kept
  // until the next start, so a take whose file could not be written can go elsewhere.
  // With `from`, only the frames from there on, scaled to their own peak. UI thread; while
  // a take runs it copies what the callback has published, and the callback never waits.
  std::vector<std::int16_t> take_samples(std::size_t from = 0) const;
  // The frames from `from` on as captured (-1..1, not scaled), for judging loudness and
  // speech as they come. UI thread, as take_samples.
  std::vector<float> take_frames(std::size_t from) const;

  // The loudness 0..1 of the latest block while recording, 0.0 otherwise. Any thread.
  float current_level() const;
  // Seconds held: captured frames / sample rate; the last take stays until the next start.
  double duration() const;
  bool recording() const;
  int sample_rate() const { return sample_rate_; }

  // UI thread. The next `seconds` of the take from now are written as silence: a cue played
  // now reaches the microphone but never the take. Cleared at each start.
  void hush(double seconds);

  // UI thread. The microphone by name ("" the default), from the next opening of the stream
  // on; a stream kept open with another device is closed when idle.
  void set_microphone(const std::string& name);
  // UI thread. What the writer should know about the device the last start opened (the one
  // asked for missing); given once per absence: "" until the device was found again.
  std::string take_device_notice() { return std::exchange(device_notice_, {}); }

  // RECORDING_NAME for the first live recorder, "quillory_recording-{n}.wav" for the n-th
  // recorder alive at once, so two recorders stopping together never hand over each
  // other's take. A slot is freed when its recorder goes away.
  std::string file_name() const;

  // The block callback: the stream's thread, or a caller feeding blocks directly (one
  // thread at a time). Lock-free and allocation-free.
  void on_block(const float* samples, std::size_t frames);

  // Shared by the recorder, the stream's callback and the worker that keeps memory ready.
  struct Capture;

 private:
  void open_stream();
  // Stops and closes the stream, both tried; the first failure is thrown.
  void shut_stream();
  void close_stream() noexcept;
  // After a take: closes the stream unless kept ready or lingering.
  void end_stream();
  std::size_t held_frames() const;

  const int sample_rate_;
  const StreamFactory make_stream_;
  const int slot_;
  std::shared_ptr<Capture> capture_;
  std::unique_ptr<InputStream> stream_;
  bool ready_ = false;
  bool linger_ = false;
  // Frames [first, second) of the take that `hush` silenced.
  std::vector<std::pair<std::size_t, std::size_t>> hushed_;
  // The take's frames [from, frames) as `stop` writes them.
  std::vector<float> copy_take(std::size_t frames, std::size_t from) const;
  std::string microphone_;
  std::string device_notice_;
  bool device_missing_ = false;  // told already; told again once it was back in between
  // Frames lost before this take (memory not ready in time): the take's own are logged at its stop.
  std::uint64_t dropped_before_ = 0;
};

namespace detail {

// min(1, RMS × 9): an RMS of 0.05 gives 0.45, 1/9 or more gives 1.0.
float level_of(const float* samples, std::size_t frames);

// All blocks in order, scaled so the loudest sample sits at 0.95 of full scale (in float),
// then × 32767 truncated toward zero. Silence stays zeros; NaN and infinities count as 0.
std::vector<std::int16_t> to_pcm16(const std::vector<std::vector<float>>& blocks);

// "quillory-{uid}" inside `temp_dir`, created 0700 when missing. When that name is taken by
// anything but a directory of ours closed to others, a fresh private directory is made
// instead and kept for the life of the process. Throws std::system_error.
std::filesystem::path private_dir(const std::filesystem::path& temp_dir);

// Writes a 16-bit PCM mono WAV, readable by its owner only, with files::write_file_atomically:
// a reader or a crash meets the old file or the new one, never a half-written one. Throws
// std::runtime_error (std::system_error for the OS) with libsndfile's or the OS's message.
void write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples, int sample_rate);

}  // namespace detail

}  // namespace quillory::audio
