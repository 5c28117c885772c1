// Quillory's entry point: the single-instance check, this platform's services, the window.
//
// Our runtime never re-executes this executable to run child processes, so there is no
// child invocation to serve: every command line, one holding "-c" included, is an ordinary
// start and goes straight to the single-instance check; only --help and --version answer
// and exit.

#include <QApplication>
#include <QIcon>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "core/frame/app_info.h"
#include "core/frame/log.h"
#include "core/frame/paths.h"
#include "core/frame/remote_control.h"
#include "core/frame/session.h"
#include "core/frame/single_instance.h"
#include "core/frame/workers.h"
#include "core/history/history.h"
#include "platform/platform.h"
#include "ui/app_windows.h"
#include "ui/main_window.h"
#include "ui/quit_signals.h"

namespace {

constexpr const char* USAGE =
    "Usage: quillory [--help | --version]\n\n"
    "Opens Quillory's window: hold the dictation hotkey in any application, speak, release.\n"
    "Only one copy runs per user. quillory-cli runs the same pipeline from the command line.\n";

}  // namespace

int main(int argc, char** argv) {
  using namespace quillory;
  // Asked about the program rather than to run it: answered without a window or the lock.
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(USAGE, stdout);
      return 0;
    }
    if (arg == "--version") {
      if (*GIT_DESCRIPTION)
        std::printf("quillory %s (%s)\n", VERSION, GIT_DESCRIPTION);
      else
        std::printf("quillory %s\n", VERSION);
      return 0;
    }
  }
  const single_instance::Acquired lock = single_instance::acquire();
  if (lock.kind == single_instance::Acquired::Kind::Running) {
    log("[Main] another instance holds the lock; exiting");
    std::fputs("Quillory is already running.\n", stdout);
    std::fflush(stdout);
    // The running copy comes to the front, so a start from a launcher shows something.
    if (const auto path = remote_control::socket_path()) {
      const remote_control::Answer answer = remote_control::send(*path, remote_control::Verb::Show);
      if (answer.not_running || !answer.ok)
        log("[Main] the running copy was not brought to the front: " +
            (answer.not_running ? std::string("it does not answer") : answer.text));
    }
    return 0;
  }
  if (lock.kind == single_instance::Acquired::Kind::Failed) {
    // Not another copy: the support directory is read-only, full or in the way.
    log("[Main] cannot create the lock file: " + lock.error);
    std::fprintf(stderr, "Quillory cannot start: cannot create the lock file: %s\n", lock.error.c_str());
    return 1;
  }
  // A writer's dictations are as private as their audio, also in an install made before.
  paths::make_private();
  platform::install_services();

  // Qt would abort with a core dump; say plainly what is missing instead.
  const auto unset = [](const char* name) { return !std::getenv(name) || !*std::getenv(name); };
  if (THIS_PLATFORM == Platform::Linux && unset("DISPLAY") && unset("WAYLAND_DISPLAY") &&
      unset("QT_QPA_PLATFORM")) {
    std::fputs("Quillory needs a desktop session: neither DISPLAY nor WAYLAND_DISPLAY is set.\n", stderr);
    return 1;
  }

  // On Wayland the window is a native Wayland client; "xcb" after the ";" is Qt's fallback
  // to XWayland when the Wayland plugin (Debian's qt6-wayland) is missing or cannot connect.
  if (THIS_PLATFORM == Platform::Linux && session::kind() == session::Kind::Wayland &&
      unset("QT_QPA_PLATFORM"))
    setenv("QT_QPA_PLATFORM", "wayland;xcb", 1);

  QApplication application(argc, argv);
  QApplication::setApplicationName(APP_NAME);
  // The Wayland app id and the portal's view of us: the installed .desktop file's name.
  QGuiApplication::setDesktopFileName(APP_ID);
  QApplication::setApplicationVersion(VERSION);
  // Ties the windows to the installed launcher and its icon (Wayland's app id, X11's startup).
  QApplication::setDesktopFileName(APP_ID);
  QApplication::setWindowIcon(QIcon::fromTheme(APP_ID));

  // The sound library probes every device when it starts: done now, off the UI thread, so
  // the first take does not wait for it.
  workers::start([] { platform::prepare_services(); });

  // Recordings an earlier run could not store join the history now, and audio a crashed
  // save left goes; off the UI thread, since another program may hold the database.
  workers::start([] {
    const Result<int> imported = history::import_recovered();
    if (!imported)
      log("[Main] recovered recordings not imported: " + imported.error());
    else if (*imported > 0)
      log("[Main] imported " + std::to_string(*imported) + " recovered recordings into History");
  });

  // Closing the window ends the event loop and stops the hotkey listener. Then, in this
  // order: the workers (loads, downloads, transcriptions, the history tidy-up) are asked to
  // stop and waited for, since they use the window's transcriber and exit would tear down
  // ggml's backends or OpenSSL under them; then the windows and the controller go. One that
  // will not stop in time is left behind without running any teardown.
  int status = 0;
  std::unique_ptr<ui::QuilloryApp> window;
  {
    // Logout, a service manager or Ctrl+C: the same way out as closing the window. Caught
    // before the window starts the remote-control server, so a signal during start-up still
    // removes its socket; it is handled once the event loop runs, when the window exists.
    const ui::QuitSignals quit_on_signal([&window](int) {
      if (!window || window->close()) QApplication::quit();  // a hidden window's close ends no loop
    });
    ui::QuilloryApp::Options options;
    options.remote_control = true;
    options.windows = ui::app_windows();
    window = std::make_unique<ui::QuilloryApp>(std::move(options));
    window->show();
    status = QApplication::exec();
  }
  if (!workers::finish(std::chrono::seconds(5))) {
    log("[Main] background work still running at quit; leaving without waiting for it");
    std::fflush(nullptr);
    std::_Exit(status);
  }
  window.reset();
  return status;
}
