#include "platform/platform.h"

#include "core/audio.h"
#include "core/credentials.h"
#include "platform/portaudio_stream.h"

#if defined(__APPLE__)
#include "platform/macos/keychain_store.h"
#else
#include "platform/linux/secret_store.h"
#endif

namespace quillory::platform {

void install_services() {
#if defined(__APPLE__)
  install_credential_store(std::make_shared<macos::KeychainStore>());
#else
  install_credential_store(std::make_shared<linux_desktop::SecretServiceStore>());
#endif
  audio::install_stream_factory(&make_portaudio_stream);
}

}  // namespace quillory::platform
