# `make package`: a Debian package of the install rules (CPack's DEB generator). Shared
# libraries become Depends through dpkg-shlibdeps; the desktop tools the app runs as child
# processes are named here. whisper.cpp and ggml are static libraries linked into the
# executables, so no system-wide libwhisper is needed or installed.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillory)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Quillory developers")
set(CPACK_PACKAGE_CONTACT "Quillory developers <quillory@users.noreply.github.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local-first dictation for writers")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Quillory lets a writer hold a global hotkey in any application, speak and
release: the words appear at the cursor. Every take is stored in a local
history first and transcribed on this computer by a Whisper model
(whisper.cpp), then passed through a personal dictionary, spoken formatting
commands and a Clean Draft rewrite by a local Ollama model, the writer's
own OpenRouter key or a basic cleanup.
.
The package holds the Quillory window (quillory) and its command-line
companion (quillory-cli). Whisper models are downloaded on first use into
~/.config/quillory/models.")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://github.com/quillory/quillory")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Clipboard and paste on X11 are what dictation needs; Qt's window needs its platform
# plugins, which are loaded at run time and so invisible to dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "xclip, xdotool, qt6-qpa-plugins")
# Each missing one costs a single action (README, "Desktop tools"): terminal detection
# (xprop), notifications, opening the voice profile, playback, Wayland clipboard and
# typing, the copy glyph ⧉, ALSA's route to PulseAudio or PipeWire.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "x11-utils, libnotify-bin, xdg-utils, pulseaudio-utils, wl-clipboard, wtype, fonts-symbola, libasound2-plugins")
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
