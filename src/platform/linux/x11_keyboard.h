#pragma once
// The global keyboard listener on X11: XInput2 raw key events from every master keyboard,
// read on the listener's own thread and display connection. Raw events need no grab and
// consume nothing, so every application keeps its keys.

#include <memory>

#include "core/capture/keyboard.h"
#include "core/frame/listener_thread.h"

namespace quillory::linux_desktop {

class X11KeyboardListener final : public KeyboardListener {
 public:
  X11KeyboardListener() = default;
  ~X11KeyboardListener() override;
  // Throws std::runtime_error when there is no X display (a Wayland session without
  // XWayland says so), the display cannot be opened or lacks XInput 2.
  void start(Handler on_press, Handler on_release) override;
  void stop() override;

  // The listener thread's name (as /proc shows it), so its threads can be told apart.
  static constexpr const char* THREAD_NAME = "quillory-keys";

  struct Session;

 private:
  std::shared_ptr<Session> session_;
  ListenerThread thread_;
};

namespace detail {
// The key name for a keysym: "<ctrl_l>", "<cmd_r>" (Super), "<enter>", "<f5>", "d", "é";
// "" for NoSymbol. Unnamed keysyms without a character become "<keysym name>".
Key key_for_keysym(unsigned long keysym);
}  // namespace detail

}  // namespace quillory::linux_desktop
