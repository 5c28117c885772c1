/*
 * Feeds microphone audio from PortAudio to a callback as one-channel float blocks. A stream is
 * optionally given a device name, then opened, started, stopped and closed; a PortAudio error in
 * these steps is thrown as audio::StreamError. Opening, listing and preparing share one
 * initialisation, so whichever runs first pays for the device probing. Blocks reach the object
 * through a static callback that gets it as its user pointer.
 */
#include "platform/portaudio_stream.h"

#if !defined(__APPLE__)
#include "platform/linux/sound_chatter.h"
#endif

#include <portaudio.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace quillory::platform {

namespace {

std::string error_text(PaError error) {
  std::string text = Pa_GetErrorText(error);
  if (error == paUnanticipatedHostError) {
    if (const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo(); info && info->errorText) {
      text += std::string(" (") + info->errorText + ")";
    }
  }
  return text;
}

void check(PaError error) {
  if (error != paNoError) throw audio::StreamError(error_text(error));
}

// Once per process: the host APIs probe every device at initialisation, which takes time
// and, on Linux, prints ALSA's and JACK's diagnostics unless they are silenced first.
PaError initialise() {
  // A static local is initialised by one thread while others wait, so a start-up worker and the UI
  // thread can both call this. The result is kept, failure included, and each later call returns
  // it.
  static const PaError result = [] {
#if !defined(__APPLE__)
    linux_desktop::silence_sound_library_chatter();
#endif
    return Pa_Initialize();
  }();
  return result;
}

// The match is exact and the first input of that name wins. A negative device count, PortAudio's
// way to report an error, skips the loop and gives paNoDevice.
PaDeviceIndex find_input(const std::string& name) {
  for (PaDeviceIndex i = 0; i < Pa_GetDeviceCount(); ++i) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    if (info && info->maxInputChannels > 0 && info->name && name == info->name) return i;
  }
  return paNoDevice;
}

class PortAudioStream final : public audio::InputStream {
 public:
  ~PortAudioStream() override {
    if (stream_) Pa_CloseStream(stream_);
  }

  void open(int sample_rate, BlockCallback on_block) override {
    check(initialise());
    // Stored before the stream exists, so that the first block already finds it.
    on_block_ = std::move(on_block);
    PaStream* stream = nullptr;
    if (device_.empty()) {
      check(Pa_OpenDefaultStream(&stream, 1, 0, paFloat32, sample_rate, paFramesPerBufferUnspecified,
                                 &PortAudioStream::callback, this));
    } else {
      const PaDeviceIndex index = find_input(device_);
      if (index == paNoDevice) throw audio::StreamError("no input device named " + device_);
      // The braces zero the host-specific pointer, which PortAudio expects to be null when unused.
      PaStreamParameters input{};
      input.device = index;
      input.channelCount = 1;
      input.sampleFormat = paFloat32;
      input.suggestedLatency = Pa_GetDeviceInfo(index)->defaultLowInputLatency;
      check(Pa_OpenStream(&stream, &input, nullptr, sample_rate, paFramesPerBufferUnspecified, paNoFlag,
                          &PortAudioStream::callback, this));
    }
    // Set only after a successful open, so a throw above leaves no half-open handle for require()
    // to hand out.
    stream_ = stream;
  }

  // Takes effect at the next open(); an empty name selects the default input.
  void use_device(const std::string& name) override { device_ = name; }

  void start() override { check(Pa_StartStream(require())); }

  // Abort, not stop: the recorder ignores blocks once it stops, so waiting for pending buffers
  // to drain (about 10 ms on PulseAudio) would only hold up the UI thread.
  void stop() override { check(Pa_AbortStream(require())); }

  // PortAudio answers 1, 0 or a negative error; comparing with 1 counts an error as inactive.
  bool active() const override { return stream_ && Pa_IsStreamActive(stream_) == 1; }

  void close() override {
    PaStream* stream = require();
    // Cleared before the call that may throw, so the destructor cannot close the same stream
    // twice.
    stream_ = nullptr;
    check(Pa_CloseStream(stream));
  }

 private:
  static int callback(const void* input, void*, unsigned long frames, const PaStreamCallbackTimeInfo*,
                      PaStreamCallbackFlags, void* self) {
    auto* me = static_cast<PortAudioStream*>(self);
    // With one channel, the frame count is also the number of floats.
    if (input && me->on_block_) me->on_block_(static_cast<const float*>(input), frames);
    return paContinue;
  }

  PaStream* require() const {
    if (!stream_) throw audio::StreamError("the stream is not open");
    return stream_;
  }

  PaStream* stream_ = nullptr;
  BlockCallback on_block_;
  std::string device_;
};

}  // namespace

std::vector<std::string> list_portaudio_inputs() {
  if (initialise() != paNoError) return {};
  // The sound server's and ALSA's own names for the default stand for the picker's first entry.
  constexpr std::string_view DEFAULTS[] = {"default", "pulse", "pipewire", "sysdefault", "dmix", "dsnoop"};
  std::vector<std::string> names;
  for (PaDeviceIndex i = 0; i < Pa_GetDeviceCount(); ++i) {
    const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
    if (!info || info->maxInputChannels <= 0 || !info->name) continue;
    const std::string_view name = info->name;
    // Whole names are compared: "pulse" is dropped, a longer name containing it stays.
    if (std::find(std::begin(DEFAULTS), std::end(DEFAULTS), name) != std::end(DEFAULTS)) continue;
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
  }
  return names;
}

std::unique_ptr<audio::InputStream> make_portaudio_stream() { return std::make_unique<PortAudioStream>(); }

// The result can be dropped: initialise() keeps it, and a later open() throws it.
void prepare_portaudio() { (void)initialise(); }

}  // namespace quillory::platform
