/*
 * Holds the installed desktop services and converts child process results into the answers that
 * interface gives. The free wrappers fetch the current services for each call and reduce failures
 * and standard exceptions to a log line or false. A placeholder stands in until a real set is
 * installed, which lets the wrappers call through the pointer without a null check.
 */
#include "core/desktop/desktop.h"

#include "core/frame/installed.h"
#include "core/frame/log.h"
#include "core/frame/strings.h"

namespace quillory::desktop {

namespace {

constexpr const char* NOT_INSTALLED = "no desktop services installed";

class NoDesktop final : public DesktopServices {
 public:
  ToolText frontmost_app() override { return Failure{NOT_INSTALLED}; }
  ToolText read_clipboard() override { return Failure{NOT_INSTALLED}; }
  Status write_clipboard(const std::string&) override { return Failure{NOT_INSTALLED}; }
  Paste send_paste(const std::string&) override { return {Paste::Outcome::NotRun, NOT_INSTALLED}; }
  void notify(const std::string&, const std::string&,
              std::function<void(const std::string&)> failed) override {
    // Reports at once, on the caller's thread; an empty callback is allowed.
    if (failed) failed(NOT_INSTALLED);
  }
  Result<bool> accessibility_trusted() override { return Failure{NOT_INSTALLED}; }
  Status open_accessibility_settings() override { return Failure{NOT_INSTALLED}; }
  Status edit_file(const std::filesystem::path&) override { return Failure{NOT_INSTALLED}; }
  Status play_audio(const std::filesystem::path&) override { return Failure{NOT_INSTALLED}; }
  bool can_play_audio() override { return false; }
};

Installed<std::shared_ptr<DesktopServices>> installed{std::make_shared<NoDesktop>()};

void log_start_failure(const char* operation, const std::string& error) {
  log(tagged("Main", std::string(operation) + " failed: " + error));
}

// An ok status logs nothing, so the wrappers can pass their result straight in.
void log_start_failure(const char* operation, const Status& status) {
  if (!status) log_start_failure(operation, status.error());
}

}  // namespace

void install_desktop_services(std::shared_ptr<DesktopServices> services) {
  // Null is swapped for a fresh placeholder, which keeps desktop_services() from returning null.
  installed.set(services ? std::move(services) : std::make_shared<NoDesktop>());
}

std::shared_ptr<DesktopServices> desktop_services() { return installed.get(); }

ToolText text_of(const child_process::Result& run) {
  // A nonzero exit still yields its output: status 1 with nothing printed reads as "", not as a
  // failure.
  if (run.finished()) return run.out;
  return Failure{run.failure()};
}

Status status_of(const child_process::Result& run) {
  if (run.succeeded()) return {};
  return Failure{run.failure()};
}

Paste paste_of(const child_process::Result& run) {
  // Must come first: a timed-out or signalled run has exit_code -1, which the next test would take
  // for a refusal.
  if (!run.finished()) return {Paste::Outcome::NotRun, run.failure()};
  if (run.exit_code != 0) return {Paste::Outcome::Refused, std::string(strings::strip(run.err))};
  return {Paste::Outcome::Sent, ""};
}

Status started(const std::string& start_error) {
  if (start_error.empty()) return {};
  return Failure{start_error};
}

bool accessibility_trusted() {
  try {
    const Result<bool> trusted = desktop_services()->accessibility_trusted();
    // Tests whether the check gave an answer; the answer itself is `*trusted`, so a plain "no"
    // returns false without a log line.
    if (!trusted) {
      log(tagged("Hotkey", "trust check failed: " + trusted.error()));
      return false;
    }
    return *trusted;
  } catch (const std::exception& e) {
    log(tagged("Hotkey", std::string("trust check failed: ") + e.what()));
    return false;
  }
}

void open_accessibility_settings() {
  try {
    // The returned shared_ptr keeps these services alive through the call, even if others are
    // installed meanwhile.
    log_start_failure("open_accessibility_settings", desktop_services()->open_accessibility_settings());
  } catch (const std::exception& e) {
    log_start_failure("open_accessibility_settings", e.what());
  }
}

void edit_file(const std::filesystem::path& path) {
  try {
    log_start_failure("edit_file", desktop_services()->edit_file(path));
  } catch (const std::exception& e) {
    log_start_failure("edit_file", e.what());
  }
}

void play_audio(const std::filesystem::path& path) {
  try {
    log_start_failure("play_audio", desktop_services()->play_audio(path));
  } catch (const std::exception& e) {
    log_start_failure("play_audio", e.what());
  }
}

bool can_play_audio() {
  try {
    return desktop_services()->can_play_audio();
  } catch (const std::exception&) {
    // Unlike in the other wrappers, an exception here leaves no log line.
    return false;
  }
}

}  // namespace quillory::desktop
