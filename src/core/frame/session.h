#pragma once
// Which kind of graphical session this process runs in, from its environment.

#include <functional>

namespace quillory::session {

enum class Kind { X11, Wayland, None };

// Reads one environment variable; nullptr when unset.
using Env = std::function<const char*(const char* name)>;

// Wayland when WAYLAND_DISPLAY is set (XWayland's DISPLAY may be set too); else X11 when
// DISPLAY is set; else none. XDG_SESSION_TYPE is not consulted: it survives into shells
// and test runs that have no compositor.
Kind kind(const Env& env);
Kind kind();  // this process's environment

}  // namespace quillory::session
