#pragma once

namespace quillory {

// The systems Quillory knows apart. Linux stands for every system that is neither macOS nor
// Windows: the support directory under ~/.config and the X11 and freedesktop tools.
enum class Platform { MacOS, Windows, Linux };

// The platform this binary was built for.
inline constexpr Platform THIS_PLATFORM =
#if defined(__APPLE__)
    Platform::MacOS;
#elif defined(_WIN32)
    Platform::Windows;
#else
    Platform::Linux;
#endif

// Display name: window title, notification title, support directory name on macOS and Windows.
inline constexpr const char* APP_NAME = "Quillory";
inline constexpr const char* VERSION = QUILLORY_VERSION;

// The application id: the .desktop file's base name and icon name, the Wayland app id, and
// the id the desktop portal knows us by. Changing it breaks every installed binding.
inline constexpr const char* APP_ID = "io.github.quillory.Quillory";

}  // namespace quillory
