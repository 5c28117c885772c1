/*
 * Decides the session kind through a lookup passed in; the overload without arguments supplies the
 * process's own environment.
 */
#include "core/frame/session.h"

#include <cstdlib>

namespace quillory::session {

Kind kind(const Env& env) {
  const auto set = [&](const char* name) {
    const char* value = env(name);
    // An empty value counts as unset.
    return value && *value;
  };
  if (set("WAYLAND_DISPLAY")) return Kind::Wayland;
  if (set("DISPLAY")) return Kind::X11;
  return Kind::None;
}

Kind kind() {
  return kind([](const char* name) { return static_cast<const char*>(std::getenv(name)); });
}

}  // namespace quillory::session
