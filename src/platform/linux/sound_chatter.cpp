#include "platform/linux/sound_chatter.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>

namespace quillory::platform::linux_desktop {

namespace {

void ignore_alsa(const char*, int, const char*, int, const char*, ...) {}
void ignore_jack(const char*) {}

// PortAudio links libjack, but not every build does: look the setters up at run time.
void set_jack_handler(const char* setter_name) {
  using Setter = void (*)(void (*)(const char*));
  if (void* setter = ::dlsym(RTLD_DEFAULT, setter_name)) {
    reinterpret_cast<Setter>(setter)(&ignore_jack);
  }
}

}  // namespace

void silence_sound_library_chatter() {
  snd_lib_error_set_handler(&ignore_alsa);
  set_jack_handler("jack_set_error_function");
  set_jack_handler("jack_set_info_function");
}

}  // namespace quillory::platform::linux_desktop
