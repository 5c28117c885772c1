#pragma once
// The global keyboard listener on macOS: a listen-only Quartz event tap on its own thread's
// run loop. Never start it while the process is untrusted for Accessibility: on macOS 15 a
// tap requested without the permission by a launchd-started app ends the process.

#include <memory>

#include "core/capture/keyboard.h"
#include "core/frame/listener_thread.h"

namespace quillory::macos {

class EventTapKeyboardListener final : public KeyboardListener {
 public:
  EventTapKeyboardListener() = default;
  ~EventTapKeyboardListener() override;
  // Call on the main thread: it reads the current keyboard layout there. Throws when the
  // system refuses the event tap.
  void start(Handler on_press, Handler on_release) override;
  void stop() override;

  struct Session;

 private:
  std::shared_ptr<Session> session_;
  ListenerThread thread_;
};

}  // namespace quillory::macos
