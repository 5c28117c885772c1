#pragma once
// The global hotkey armed from the settings (or not, and why), and the listener's notices
// for the writer. A press names the application in front on the listener's thread before it
// reaches the UI thread; the binding reads no controller state off the UI thread.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/dictation/dictation.h"

namespace quillory::dictation {

class HotkeyBinding {
 public:
  // Any thread (the listener's): already on their way to the UI thread.
  using Press = std::function<void(const std::optional<std::string>& app, bool toggle)>;
  using Release = std::function<void()>;

  // A one-shot hotkey beside the dictation's: its combination read from the settings by
  // `combination`, `press` (already on its way to the UI thread) at each press.
  struct Extra {
    std::shared_ptr<Hotkey> hotkey;  // none: not offered
    std::string (config::View::*combination)() const;
    std::function<void()> press;
  };

  HotkeyBinding(std::shared_ptr<Hotkey> hotkey, std::shared_ptr<Desktop> desktop, View& view,
                Scheduler::Post post, Press press, Release release, std::vector<Extra> extras = {});
  // Stops the listener.
  ~HotkeyBinding();
  HotkeyBinding(const HotkeyBinding&) = delete;
  HotkeyBinding& operator=(const HotkeyBinding&) = delete;

  // Arms or disarms the hotkey from a settings map. False when it could not be armed as
  // asked; the status line then says why.
  bool apply(const config::Settings& settings);
  void stop();
  // The armed listener's latest notice for the writer, "" when it has none.
  const std::string& notice() const { return notice_; }

 private:
  bool apply_extras(const config::Settings& settings);

  std::shared_ptr<Hotkey> hotkey_;
  std::shared_ptr<Desktop> desktop_;
  View& view_;
  Press press_;
  Release release_;
  std::vector<Extra> extras_;
  std::string notice_;
  PostBack<HotkeyBinding> back_;
};

}  // namespace quillory::dictation
