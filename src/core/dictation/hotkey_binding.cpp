#include "core/dictation/hotkey_binding.h"

#include <utility>

namespace quillory::dictation {

HotkeyBinding::HotkeyBinding(std::shared_ptr<Hotkey> hotkey, std::shared_ptr<Desktop> desktop, View& view,
                             Scheduler::Post post, Press press, Release release)
    : hotkey_(std::move(hotkey)),
      desktop_(std::move(desktop)),
      view_(view),
      press_(std::move(press)),
      release_(std::move(release)),
      back_(this, std::move(post)) {
  // The listener's thread reaches the status line only through a post, which is dropped
  // once this binding is gone.
  hotkey_->on_notice([to_owner = back_.to_owner()](const std::string& text) {
    to_owner([text](HotkeyBinding& b) {
      b.notice_ = text;
      b.view_.set_status(text, Tone::Warn);
    });
  });
}

HotkeyBinding::~HotkeyBinding() { hotkey_->stop(); }

void HotkeyBinding::stop() { hotkey_->stop(); }

bool HotkeyBinding::apply(const config::Settings& settings) {
  const config::View view(settings);
  const bool enabled = view.hotkey_enabled();
  if (enabled && !hotkey_->accessibility_trusted()) {
    hotkey_->stop();
    view_.set_status("Hotkey off — grant Accessibility, then relaunch", Tone::Warn);
    view_.offer_accessibility_help();
    return false;
  }
  notice_.clear();
  const std::string hotkey = view.hotkey();
  if (!enabled || hotkey.empty()) {
    hotkey_->stop();
    return true;
  }
  const std::string mode = view.hotkey_mode();
  const bool toggle = mode == "toggle";
  // The mode travels with the callback. The press names the application in front (up to
  // 3 s) before it posts, so the release, posted after it on the same thread, always
  // arrives second.
  auto press = [press = press_, desktop = desktop_, toggle] { press(desktop->frontmost_app(), toggle); };
  Hotkey::Callback release;
  if (mode == "hold") release = release_;
  const bool started = hotkey_->start(hotkey, mode, std::move(press), std::move(release));
  if (!started) view_.set_status("Hotkey failed — check format in Settings", Tone::Error);
  return started;
}

}  // namespace quillory::dictation
