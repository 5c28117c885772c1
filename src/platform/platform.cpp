#include "platform/platform.h"

#include "core/audio.h"
#include "core/credentials.h"
#include "core/keyboard.h"
#include "platform/portaudio_stream.h"

#if defined(__APPLE__)
#include "platform/macos/event_tap_keyboard.h"
#include "platform/macos/keychain_store.h"
#else
#include "platform/linux/secret_store.h"
#include "platform/linux/x11_keyboard.h"
#endif

namespace quillory::platform {

void install_services() {
#if defined(__APPLE__)
  install_credential_store(std::make_shared<macos::KeychainStore>());
  install_keyboard_listener_factory([] { return std::make_unique<macos::EventTapKeyboardListener>(); });
#else
  install_credential_store(std::make_shared<linux_desktop::SecretServiceStore>());
  install_keyboard_listener_factory([] { return std::make_unique<linux_desktop::X11KeyboardListener>(); });
#endif
  audio::install_stream_factory(&make_portaudio_stream);
}

}  // namespace quillory::platform
