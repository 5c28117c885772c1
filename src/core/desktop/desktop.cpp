#include "core/desktop/desktop.h"

#include "core/frame/installed.h"
#include "core/frame/log.h"

namespace quillory::desktop {

namespace {

constexpr const char* NOT_INSTALLED = "no desktop services installed";

child_process::Result not_installed(const char* program) {
  child_process::Result result;
  result.program = program;
  result.error = NOT_INSTALLED;
  return result;
}

class NoDesktop final : public DesktopServices {
 public:
  child_process::Result frontmost_app() override { return not_installed("frontmost_app"); }
  child_process::Result read_clipboard() override { return not_installed("read_clipboard"); }
  child_process::Result write_clipboard(const std::string&) override {
    return not_installed("write_clipboard");
  }
  child_process::Result send_paste() override { return not_installed("send_paste"); }
  void notify(const std::string&, const std::string&,
              std::function<void(const std::string&)> failed) override {
    if (failed) failed(NOT_INSTALLED);
  }
  bool accessibility_trusted(std::string& error) override {
    error = NOT_INSTALLED;
    return false;
  }
  std::string open_accessibility_settings() override { return NOT_INSTALLED; }
  std::string edit_file(const std::filesystem::path&) override { return NOT_INSTALLED; }
  std::string play_audio(const std::filesystem::path&) override { return NOT_INSTALLED; }
  bool can_play_audio() override { return false; }
};

Installed<std::shared_ptr<DesktopServices>> installed{std::make_shared<NoDesktop>()};

void log_start_failure(const char* operation, const std::string& error) {
  if (!error.empty()) log(tagged("Main", std::string(operation) + " failed: " + error));
}

}  // namespace

void install_desktop_services(std::shared_ptr<DesktopServices> services) {
  installed.set(services ? std::move(services) : std::make_shared<NoDesktop>());
}

std::shared_ptr<DesktopServices> desktop_services() { return installed.get(); }

bool accessibility_trusted() {
  try {
    std::string error;
    const bool trusted = desktop_services()->accessibility_trusted(error);
    if (!error.empty()) {
      log(tagged("Hotkey", "trust check failed: " + error));
      return false;
    }
    return trusted;
  } catch (const std::exception& e) {
    log(tagged("Hotkey", std::string("trust check failed: ") + e.what()));
    return false;
  }
}

void open_accessibility_settings() {
  try {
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
    return false;
  }
}

}  // namespace quillory::desktop
