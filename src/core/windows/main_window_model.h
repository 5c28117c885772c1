#pragma once
// The main window's state without widgets: its status line (which text wins), the model's
// loading state, the record button's enabled state and the idle text. The window renders
// what this reports and wires its buttons here; UI thread only.

#include <functional>
#include <optional>
#include <string>

#include "core/frame/scheduler.h"

namespace quillory::windows {

// One status line written from several places (the dictation controller, the model load,
// the copy button). The last write wins; a text shown for a while gives way to the idle text
// only when nothing was written since, so an error is never replaced by a reset scheduled
// before it.
class StatusLine {
 public:
  using Render = std::function<void(const std::string& text, Tone tone)>;
  struct Shown {
    std::string text;
    Tone tone = Tone::Muted;
    bool operator==(const Shown&) const = default;
  };

  // `idle` gives the idle text at the moment it is shown.
  StatusLine(Render render, Scheduler& scheduler, std::function<Shown()> idle);
  ~StatusLine();
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  void show(const std::string& text, Tone tone);
  // `text`, then the idle text `ms` later unless another text came first.
  void show_for(const std::string& text, Tone tone, int ms);
  void show_idle();
  const Shown& shown() const { return shown_; }

 private:
  void write(const std::string& text, Tone tone);

  Render render_;
  Scheduler& scheduler_;
  std::function<Shown()> idle_;
  std::optional<Scheduler::Job> reset_;
  Shown shown_;
};

class MainWindowModel {
 public:
  enum class Model { Loading, Ready, Failed };
  struct Port {
    StatusLine::Render status;
    std::function<void(bool enabled)> record_enabled;
    // The armed listener's notice for the writer, "" when none: shown as the idle text
    // instead of the combination, which may not work as written.
    std::function<std::string()> hotkey_notice;
    // The active language's tag ("DE"), "" when the writer keeps a single language: added to
    // the ready text as " · DE".
    std::function<std::string()> language_tag;
  };

  MainWindowModel(Port port, Scheduler& scheduler);

  StatusLine& status() { return status_; }

  // "Model load failed: {error}" while the last load failed (for a size, with how to
  // download it: " — download the {size} model in Settings, or run "quillory-cli download
  // {size}""); the armed hotkey's trouble; "Ready · {hotkey} — hold to
  // dictate anywhere" ("tap …" in toggle mode) only while the hotkey is armed; "Ready".
  StatusLine::Shown idle() const;
  // Whether the hotkey listener runs, and for which combination and mode.
  void set_hotkey(bool armed, const std::string& hotkey, const std::string& mode);
  // What the hotkey wiring wrote when it could not arm the hotkey (empty once armed): the
  // idle text then, so a start-up failure stays in view after the model has loaded.
  void set_hotkey_problem(const StatusLine::Shown& problem) { hotkey_problem_ = problem; }

  // A load of `size` began: "Warming up…", recording off until it succeeds. With a model
  // that works, dictation goes on with it meanwhile: "Loading {size} model…", recording on.
  void load_started(const std::string& size);
  // "Downloading {size} model… {percent}%"; while a model that works dictates, only in place
  // of the idle text or the load's own text.
  void load_progress(int percent);
  // The idle text once loaded (unless a dictation runs: its texts stand), or the failure,
  // which stays the idle text until a load succeeds. A failure while an earlier size works
  // keeps that size: "Could not load the {size} model: {error} — still using {working}".
  // Returns the size in effect afterwards ("" when none works).
  std::string load_finished(bool ok, const std::optional<std::string>& error, bool dictating);
  // Apply loads again when the size changed or the last load failed.
  bool needs_load(const std::string& size) const;
  Model model() const { return model_; }

  // The dictation controller's say on the record button (off while a take is processed).
  void dictation_allows_record(bool allowed);
  // A model works (also the last one during a load) and the controller allows it.
  bool record_enabled() const {
    return (model_ == Model::Ready || (model_ == Model::Loading && !working_.empty())) && dictation_allows_;
  }

 private:
  void render_record();

  Port port_;
  StatusLine status_;
  Model model_ = Model::Loading;
  std::string size_;
  std::string working_;  // the size last loaded, "" before any
  std::string failure_;
  bool armed_ = false;
  StatusLine::Shown hotkey_problem_;
  std::string hotkey_, mode_;
  bool dictation_allows_ = true;
};

}  // namespace quillory::windows
