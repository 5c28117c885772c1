# The Silero voice-activity model that scripts/fetch-vad-model converts into the build cache
# (after whisper.cmake, which finds that cache). It goes to share/quillory beside bin/, where
# the programs look first, so the build tree runs like an installed copy.

set(QUILLORY_VAD_MODEL "${_quillory_cache}/silero-vad/ggml-silero-v6.2.0.bin"
    CACHE FILEPATH "Silero VAD v6.2.0 in whisper.cpp's ggml layout (made by scripts/fetch-vad-model)")
set(QUILLORY_VAD_MODEL_BUILT "${PROJECT_BINARY_DIR}/share/quillory/ggml-silero-v6.2.0.bin")

# A package without the model would turn the silence gate off for every writer who
# installs it: `make package` configures with this on, and then a missing model stops it.
option(QUILLORY_REQUIRE_VAD_MODEL "Fail when the voice-activity model is missing (package builds)" OFF)

if(EXISTS "${QUILLORY_VAD_MODEL}")
  configure_file("${QUILLORY_VAD_MODEL}" "${QUILLORY_VAD_MODEL_BUILT}" COPYONLY)
elseif(QUILLORY_REQUIRE_VAD_MODEL)
  message(FATAL_ERROR "No voice-activity model at ${QUILLORY_VAD_MODEL}: a package needs it. "
                      "Run scripts/fetch-vad-model (or scripts/bootstrap), then package again.")
else()
  message(WARNING "No voice-activity model at ${QUILLORY_VAD_MODEL}: run scripts/bootstrap. "
                  "Without it silences are found by loudness alone.")
endif()
