#pragma once
// The global hotkey on Wayland through the desktop portal's GlobalShortcuts: one shortcut,
// "Dictate", bound with the writer's combination as the preferred trigger. The desktop
// reports its press and release (Activated, Deactivated), which reach the hotkey state
// machine as the press and release of one key. Runs a GLib main context on its own thread.

#include <memory>

#include "core/capture/keyboard.h"
#include "core/frame/listener_thread.h"

namespace quillory::linux_desktop {

class PortalKeyboardListener final : public KeyboardListener {
 public:
  // The key every combination folds into, and the shortcut's id and description.
  static constexpr const char* SHORTCUT_KEY = "<dictate>";
  static constexpr const char* SHORTCUT_ID = "dictate";
  static constexpr const char* SHORTCUT_DESCRIPTION = "Dictate";
  static constexpr const char* THREAD_NAME = "quillory-portal";

  PortalKeyboardListener() = default;
  ~PortalKeyboardListener() override { stop(); }

  // Returns at once: the session is made on the listener's thread, since the desktop may
  // ask the writer first. What comes of it arrives as a notice.
  void start(Handler on_press, Handler on_release) override;
  void stop() override;
  std::function<Key(const Key&)> canonical() const override {
    return [](const Key&) { return Key(SHORTCUT_KEY); };
  }
  void set_combination(const std::string& hotkey) override { hotkey_ = hotkey; }
  void set_shortcut(const std::string& id, const std::string& description) override {
    id_ = id;
    description_ = description;
  }
  void set_notice(Notice on_notice) override { notice_ = std::move(on_notice); }

  struct Session;

 private:
  std::string hotkey_;
  std::string id_ = SHORTCUT_ID, description_ = SHORTCUT_DESCRIPTION;
  Notice notice_;
  std::shared_ptr<Session> session_;
  ListenerThread thread_;
};

}  // namespace quillory::linux_desktop
