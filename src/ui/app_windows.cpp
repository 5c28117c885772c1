#include "ui/app_windows.h"

#include "core/desktop/desktop.h"
#include "core/desktop/insert.h"
#include "core/frame/workers.h"
#include "ui/create_voice.h"
#include "ui/history_window.h"
#include "ui/settings_window.h"

namespace quillory::ui {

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
    // A failed copy is in the debug log; the window gives no feedback for copies. The
    // clipboard tool runs on a worker.
    ports.set_clipboard = [](const std::string& text) {
      workers::start([text] { (void)insert::set_clipboard(text); });
    };
    if (desktop::can_play_audio())
      ports.play_audio = [](const std::filesystem::path& wav) { desktop::play_audio(wav); };
    ports.retry = std::move(retry);
    return new HistoryWindow(parent, limit, std::move(ports));
  };
  return windows;
}

}  // namespace quillory::ui
