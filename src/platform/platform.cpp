/*
 * Chooses the concrete services for the system and registers them with the core's install
 * functions, so that core code can reach them without naming a platform class. The operating
 * system is mostly settled at compile time; make_desktop_services also takes it as an argument,
 * and the keyboard factory on Linux looks at the session type. Thread priority and audio
 * preparation are separate entry points.
 */
#include "platform/platform.h"

#include <pthread.h>

#include "core/capture/audio.h"
#include "core/capture/keyboard.h"
#include "core/frame/credentials.h"
#include "core/frame/workers.h"
#include "core/speech/threads.h"
#include "platform/cpu_times.h"
#include "platform/linux/desktop_services.h"
#include "platform/macos/desktop_services.h"
#include "platform/portaudio_stream.h"

#if defined(__APPLE__)
#include <pthread/qos.h>

#include "platform/macos/event_tap_keyboard.h"
#include "platform/macos/keychain_store.h"
#else
#include "core/frame/session.h"
#include "platform/linux/portal_keyboard.h"
#include "platform/linux/portal_keys.h"
#include "platform/linux/secret_store.h"
#include "platform/linux/x11_keyboard.h"
#endif

namespace quillory::platform {

std::shared_ptr<desktop::DesktopServices> make_desktop_services(Platform platform,
                                                                desktop::Timeouts timeouts) {
  // Decided by the argument, not the build, so the macOS services can also be made on Linux.
  if (platform == Platform::MacOS) return std::make_shared<macos::MacDesktopServices>(timeouts);
#if defined(__APPLE__)
  // A macOS build does not include the portal code, so the Linux services get no key-press
  // function here.
  return std::make_shared<linux_desktop::LinuxDesktopServices>(timeouts);
#else
  // The lambda shares ownership, so this one PortalKeys object lasts as long as the services keep
  // the function and serves every press.
  auto keys = std::make_shared<linux_desktop::PortalKeys>();
  return std::make_shared<linux_desktop::LinuxDesktopServices>(
      timeouts, [keys](const std::vector<std::uint32_t>& keysyms, std::chrono::milliseconds timeout) {
        return keys->press(keysyms, timeout);
      });
#endif
}

void install_services() {
  desktop::install_desktop_services(make_desktop_services(THIS_PLATFORM));
#if defined(__APPLE__)
  // KeychainStore defaults to the OpenRouter key; the second secret needs its own store,
  // registered under its own name.
  install_credential_store(std::make_shared<macos::KeychainStore>());
  install_credential_store(std::make_shared<macos::KeychainStore>(Secret::TranscriptionServerKey),
                           Secret::TranscriptionServerKey);
  // Each call builds a new listener that has not been started, and the caller owns it.
  install_keyboard_listener_factory([] { return std::make_unique<macos::EventTapKeyboardListener>(); });
#else
  install_credential_store(std::make_shared<linux_desktop::SecretServiceStore>());
  install_credential_store(
      std::make_shared<linux_desktop::SecretServiceStore>(Secret::TranscriptionServerKey),
      Secret::TranscriptionServerKey);
  // Chosen per start, so a test may change the session's environment in between. On Wayland
  // the portal listener says itself when the desktop has no shortcut service.
  install_keyboard_listener_factory([]() -> std::unique_ptr<KeyboardListener> {
    if (session::kind() == session::Kind::Wayland)
      return std::make_unique<linux_desktop::PortalKeyboardListener>();
    return std::make_unique<linux_desktop::X11KeyboardListener>();
  });
#endif
  audio::install_stream_factory(&make_portaudio_stream);
  audio::install_device_lister(&list_portaudio_inputs);
  workers::install_give_way(&give_way);
  speech::install_machine_cpu_reader(&read_machine_cpu);
}

// Lowers the calling thread only, so it has to run on the worker thread itself. Results are
// ignored: if the system refuses, the thread carries on at its old priority. SCHED_IDLE requires a
// priority of 0, hence the zeroed parameter.
void give_way() {
#if defined(__APPLE__)
  (void)pthread_set_qos_class_self_np(QOS_CLASS_BACKGROUND, 0);
#else
  // SCHED_IDLE: below nice 19, and no privilege needed to go there.
  sched_param none{};
  (void)pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
#endif
}

void prepare_services() { prepare_portaudio(); }

}  // namespace quillory::platform
