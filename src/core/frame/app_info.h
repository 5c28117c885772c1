#pragma once

namespace quillory {

// Display name: window title, notification title, support directory name on macOS and Windows.
inline constexpr const char* APP_NAME = "Quillory";
inline constexpr const char* VERSION = QUILLORY_VERSION;

}  // namespace quillory
