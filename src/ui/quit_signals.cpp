/*
 * Turns the signals in SIGNALS into calls of `quit` on the UI thread: the handler writes a byte to
 * a pipe, a socket notifier wakes the event loop, and the loop reads the byte and calls. The pipe
 * must exist before the handlers are installed and outlive them.
 */
#include "ui/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <string>

#include "core/frame/log.h"

namespace quillory::ui {

namespace {

// Global because a signal handler gets no context pointer; a second QuitSignals would overwrite
// it.
int pipe_fds[2] = {-1, -1};

// Async-signal-safe: one write, errno kept.
void on_signal(int signal) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  [[maybe_unused]] const ssize_t ignored = ::write(pipe_fds[1], &number, 1);
  errno = saved;
}

}  // namespace

QuitSignals::QuitSignals(std::function<void(int signal)> quit, QObject* parent)
    : QObject(parent), quit_(std::move(quit)) {
  static_assert(SIGHUP == 1 && SIGINT == 2 && SIGTERM == 15);
  if (::pipe(pipe_fds) != 0) {
    log(std::string("[Main] signals will not quit in order: pipe: ") + std::strerror(errno));
    // With notifier_ still null the handlers stay untouched and the destructor does nothing.
    return;
  }
  for (int fd : pipe_fds) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  notifier_ = new QSocketNotifier(pipe_fds[0], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] {
    unsigned char number = 0;
    // The non-blocking read end makes this loop stop once the pipe is empty.
    while (::read(pipe_fds[0], &number, 1) == 1) {
      log("[Main] " + std::string(::strsignal(number)) + ": quitting as a window close does");
      if (quit_) quit_(number);
    }
  });
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : SIGNALS) ::sigaction(signal, &action, nullptr);
}

QuitSignals::~QuitSignals() {
  if (!notifier_) return;
  // Handlers go first, so none writes to a closed or reused descriptor.
  for (int signal : SIGNALS) ::signal(signal, SIG_DFL);
  delete notifier_;
  for (int& fd : pipe_fds) {
    ::close(fd);
    fd = -1;
  }
}

}  // namespace quillory::ui
