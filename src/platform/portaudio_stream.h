#pragma once
// The microphone stream the program uses: PortAudio on the default input device, or one chosen by name.

#include <memory>
#include <string>
#include <vector>

#include "core/capture/audio.h"

namespace quillory::platform {

// PortAudio is initialised once per process, on the first stream made, and stays so.
std::unique_ptr<audio::InputStream> make_portaudio_stream();

// Initialises PortAudio now (it probes every device, 0.1 s to seconds); call on a worker at
// start-up so the first take does not wait for it on the UI thread.
void prepare_portaudio();

// The input devices PortAudio knows, by name, without the default's own entries.
std::vector<std::string> list_portaudio_inputs();

}  // namespace quillory::platform
