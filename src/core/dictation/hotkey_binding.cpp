/*
 * Arms or stops the dictation hotkey and its extras from a settings map, putting failures on the
 * status line. The constructor routes every listener's notices through a post to the owner; apply
 * checks the permission first, then arms the extras, then the main hotkey. The callbacks given to
 * the listeners hold copies of what they need, not the binding itself.
 */
#include "core/dictation/hotkey_binding.h"

#include <utility>

namespace quillory::dictation {

HotkeyBinding::HotkeyBinding(std::shared_ptr<Hotkey> hotkey, std::shared_ptr<Desktop> desktop, View& view,
                             Scheduler::Post post, Press press, Release release, std::vector<Extra> extras)
    : hotkey_(std::move(hotkey)),
      desktop_(std::move(desktop)),
      view_(view),
      press_(std::move(press)),
      release_(std::move(release)),
      back_(this, std::move(post)) {
  // Entries without a hotkey are dropped here, so the later loops dereference the pointer
  // unchecked.
  for (Extra& extra : extras)
    if (extra.hotkey) extras_.push_back(std::move(extra));
  // The listener's thread reaches the status line only through a post, which is dropped
  // once this binding is gone.
  hotkey_->on_notice([to_owner = back_.to_owner()](const std::string& text) {
    // The text is captured by value because the step may run after the listener's call has
    // returned.
    to_owner([text](HotkeyBinding& b) {
      b.notice_ = text;
      b.view_.set_status(text, Tone::Warn);
    });
  });
  // An extra's notice is shown but not stored: notice_ belongs to the main hotkey.
  for (const Extra& extra : extras_) {
    extra.hotkey->on_notice([to_owner = back_.to_owner()](const std::string& text) {
      to_owner([text](HotkeyBinding& b) { b.view_.set_status(text, Tone::Warn); });
    });
  }
}

HotkeyBinding::~HotkeyBinding() { stop(); }

void HotkeyBinding::stop() {
  hotkey_->stop();
  for (const Extra& extra : extras_) extra.hotkey->stop();
}

bool HotkeyBinding::apply_extras(const config::Settings& settings) {
  const config::View view(settings);
  bool all = true;
  for (const Extra& extra : extras_) {
    const std::string combination = (view.*extra.combination)();
    if (!view.hotkey_enabled() || combination.empty()) {
      extra.hotkey->stop();
      continue;
    }
    // One failure does not end the loop, so the remaining extras are still armed.
    if (!extra.hotkey->start(combination, "toggle", extra.press, {})) {
      view_.set_status("Hotkey failed — check format in Settings", Tone::Error);
      all = false;
    }
  }
  return all;
}

bool HotkeyBinding::apply(const config::Settings& settings) {
  const config::View view(settings);
  const bool enabled = view.hotkey_enabled();
  if (enabled && !hotkey_->accessibility_trusted()) {
    stop();
    view_.set_status("Hotkey off — grant Accessibility, then relaunch", Tone::Warn);
    view_.offer_accessibility_help();
    return false;
  }
  notice_.clear();
  const std::string hotkey = view.hotkey();
  const bool extras = apply_extras(settings);
  // An empty combination counts as disarmed, not as a failure.
  if (!enabled || hotkey.empty()) {
    hotkey_->stop();
    return extras;
  }
  const std::string mode = view.hotkey_mode();
  const bool toggle = mode == "toggle";
  // The mode travels with the callback. The press names the application in front (up to
  // 3 s) before it posts, so the release, posted after it on the same thread, always
  // arrives second.
  auto press = [press = press_, desktop = desktop_, toggle] { press(desktop->frontmost_app(), toggle); };
  Hotkey::Callback release;
  // In any other mode the release callback stays empty, so letting go of the keys reports nothing.
  if (mode == "hold") release = release_;
  const bool started = hotkey_->start(hotkey, mode, std::move(press), std::move(release));
  if (!started) view_.set_status("Hotkey failed — check format in Settings", Tone::Error);
  // If an extra failed but the main hotkey started, this is false although dictation is armed.
  return started && extras;
}

}  // namespace quillory::dictation
