#include "core/windows/main_window_model.h"

#include <utility>

#include "core/windows/status_text.h"

namespace quillory::windows {

StatusLine::StatusLine(Render render, Scheduler& scheduler, std::function<Shown()> idle)
    : render_(std::move(render)), scheduler_(scheduler), idle_(std::move(idle)) {}

StatusLine::~StatusLine() {
  if (reset_) scheduler_.cancel(*reset_);
}

void StatusLine::write(const std::string& text, Tone tone) {
  if (reset_) scheduler_.cancel(*std::exchange(reset_, std::nullopt));
  shown_ = {text, tone};
  if (render_) render_(text, tone);
}

void StatusLine::show(const std::string& text, Tone tone) { write(text, tone); }

void StatusLine::show_for(const std::string& text, Tone tone, int ms) {
  write(text, tone);
  // Any later write cancels this; a reset that fires has nothing newer to replace.
  reset_ = scheduler_.after(ms, [this] {
    reset_.reset();
    show_idle();
  });
}

void StatusLine::show_idle() {
  const Shown idle = idle_ ? idle_() : Shown{"Ready", Tone::Muted};
  write(idle.text, idle.tone);
}

MainWindowModel::MainWindowModel(Port port, Scheduler& scheduler)
    : port_(std::move(port)), status_(port_.status, scheduler, [this] { return idle(); }) {}

StatusLine::Shown MainWindowModel::idle() const {
  if (model_ == Model::Failed) {
    std::string text = "Model load failed: " + failure_;
    // A size (not a model directory) can be fetched: say how, for a start without the net.
    if (!size_.empty() && size_.find('/') == std::string::npos && !size_.starts_with('.'))
      text +=
          " — download the " + size_ + " model in Settings, or run \"quillory-cli download " + size_ + "\"";
    return {text, Tone::Error};
  }
  if (!hotkey_problem_.text.empty()) return hotkey_problem_;
  if (port_.hotkey_notice) {
    if (std::string notice = port_.hotkey_notice(); armed_ && !notice.empty()) return {notice, Tone::Muted};
  }
  std::string ready = armed_ ? status::idle_status(true, hotkey_, mode_) : "Ready";
  if (port_.language_tag) {
    if (const std::string tag = port_.language_tag(); !tag.empty()) ready += " · " + tag;
  }
  return {ready, Tone::Muted};
}

void MainWindowModel::set_hotkey(bool armed, const std::string& hotkey, const std::string& mode) {
  armed_ = armed && !hotkey.empty();
  hotkey_ = hotkey;
  mode_ = mode;
}

void MainWindowModel::load_started(const std::string& size) {
  size_ = size;
  model_ = Model::Loading;
  failure_.clear();
  render_record();
  status_.show(working_.empty() ? "Warming up…" : "Loading " + size + " model…", Tone::Muted);
}

void MainWindowModel::load_progress(int percent) {
  if (model_ != Model::Loading) return;
  // With a model that works, dictation goes on during the download: its texts stand, and
  // the progress shows again once the idle text is back.
  const StatusLine::Shown& shown = status_.shown();
  const bool load_text = shown.text.starts_with("Loading ") || shown.text.starts_with("Downloading ");
  if (!working_.empty() && !load_text && shown != idle()) return;
  status_.show("Downloading " + size_ + " model… " + std::to_string(percent) + "%", Tone::Muted);
}

std::string MainWindowModel::load_finished(bool ok, const std::optional<std::string>& error, bool dictating) {
  if (!ok && !working_.empty() && working_ != size_) {
    // The transcriber kept the model that works: so does the window.
    const std::string failed = std::exchange(size_, working_);
    model_ = Model::Ready;
    render_record();
    status_.show(
        "Could not load the " + failed + " model: " + error.value_or("") + " — still using " + working_,
        Tone::Error);
    return working_;
  }
  model_ = ok ? Model::Ready : Model::Failed;
  failure_ = ok ? "" : error.value_or("");
  working_ = ok ? size_ : "";
  render_record();
  // A hotkey dictation may run during the load: its texts stand; its outcome's reset then
  // shows the idle text, the failure included.
  if (ok && dictating) return working_;
  status_.show_idle();
  return working_;
}

bool MainWindowModel::needs_load(const std::string& size) const {
  return size != size_ || model_ == Model::Failed;
}

void MainWindowModel::dictation_allows_record(bool allowed) {
  dictation_allows_ = allowed;
  render_record();
}

void MainWindowModel::render_record() {
  if (port_.record_enabled) port_.record_enabled(record_enabled());
}

}  // namespace quillory::windows
