#pragma once
// The microphone stream the program uses: PortAudio on the default input device.

#include <memory>

#include "core/capture/audio.h"

namespace quillory::platform {

// PortAudio is initialised once per process, on the first stream made, and stays so.
std::unique_ptr<audio::InputStream> make_portaudio_stream();

}  // namespace quillory::platform
