#pragma once
// Chooses this OS's implementations of the core's service interfaces.

namespace quillory::platform {

// Installs the credential store (Secret Service on Linux, the Keychain on macOS), the global
// keyboard listener (XInput2 on X11, an event tap on macOS) and the microphone stream (PortAudio).
// Called once by each executable before anything reads the settings.
void install_services();

}  // namespace quillory::platform
