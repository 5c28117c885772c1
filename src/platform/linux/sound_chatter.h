#pragma once

namespace quillory::platform::linux_desktop {

// Stops ALSA and JACK from printing their device-probing diagnostics on the writer's
// terminal; PortAudio reports what matters through its own error codes. Call before
// Pa_Initialize.
void silence_sound_library_chatter();

}  // namespace quillory::platform::linux_desktop
