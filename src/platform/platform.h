#pragma once
// Chooses this OS's implementations of the core's service interfaces.

#include <memory>

#include "core/desktop/desktop.h"
#include "core/frame/app_info.h"

namespace quillory::platform {

// The desktop services of one platform (tests pick either; both build everywhere).
std::shared_ptr<desktop::DesktopServices> make_desktop_services(Platform platform,
                                                                desktop::Timeouts timeouts = {});

// Installs the credential store (Secret Service on Linux, the Keychain on macOS), the global
// keyboard listener (XInput2 on X11, the GlobalShortcuts portal on Wayland, an event tap on macOS), the
// microphone stream (PortAudio) and this platform's desktop services. Called once by each executable before
// anything reads the settings.
void install_services();

// Lowers the calling thread to the least CPU priority (SCHED_IDLE on Linux, the background
// QoS class on macOS): what workers::give_way does once installed.
void give_way();

// What is slow to make ready (the microphone's sound library); on a worker at start-up.
void prepare_services();

}  // namespace quillory::platform
