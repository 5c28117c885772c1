/*
 * Supplies the functions that create the Settings, Create My Voice and History windows. The first
 * two pass their arguments straight on. History also gets a set of ports, small functions that
 * connect it to the clipboard, text insertion, audio playback and retrying, so the window itself
 * needs no direct call to those services.
 */
#include "ui/app_windows.h"

#include <chrono>
#include <thread>

#include "core/desktop/desktop.h"
#include "core/desktop/insert.h"
#include "core/frame/workers.h"
#include "ui/create_voice.h"
#include "ui/history_window.h"
#include "ui/settings_window.h"

namespace quillory::ui {

namespace {
constexpr std::chrono::milliseconds INSERT_FOCUS_WAIT{400};
}

WindowFactory app_windows() {
  WindowFactory windows;
  windows.settings = [](QWidget* parent, const config::Settings& settings,
                        WindowFactory::ApplySettings on_apply) -> QWidget* {
    return new SettingsWindow(parent, settings, std::move(on_apply));
  };
  windows.create_voice = [](QWidget* parent, transcribe::Transcriber& transcriber,
                            config::Settings settings) -> QWidget* {
    return new CreateVoiceWindow(parent, transcriber, std::move(settings));
  };
  windows.history = [](QWidget* parent, int limit, RetryPort retry) -> QWidget* {
    HistoryPorts ports;
    ports.set_clipboard = [](const std::string& text) -> std::optional<std::string> {
      const Status copied = insert::set_clipboard(text);
      // The port reports success as an empty optional and failure as the error text.
      return copied ? std::nullopt : std::optional<std::string>(copied.error());
    };
    ports.insert = [](const std::string& text) {
      // The window manager hands the focus back to the writer's window after the minimise.
      std::this_thread::sleep_for(INSERT_FOCUS_WAIT);
      const insert::Insertion done = insert::insert_at_cursor(text);
      return std::pair(done.outcome, done.reason);
    };
    // Without a way to play audio the port stays an empty function, which must not be called.
    if (desktop::can_play_audio())
      ports.play_audio = [](const std::filesystem::path& wav) { desktop::play_audio(wav); };
    ports.retry = std::move(retry);
    return new HistoryWindow(parent, limit, std::move(ports));
  };
  return windows;
}

}  // namespace quillory::ui
