# whisper.cpp 1.9.1 (with ggml's CPU backend) built from the source tree that
# scripts/fetch-whisper unpacks into the build cache. Only the libraries are built.

if(DEFINED ENV{QUILLORY_CACHE})
  set(_quillory_cache "$ENV{QUILLORY_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_quillory_cache "$ENV{XDG_CACHE_HOME}/quillory-build")
else()
  set(_quillory_cache "$ENV{HOME}/.cache/quillory-build")
endif()
set(QUILLORY_WHISPER_DIR "${_quillory_cache}/whisper.cpp-1.9.1"
    CACHE PATH "whisper.cpp 1.9.1 source tree (fetched by scripts/fetch-whisper)")

if(NOT EXISTS "${QUILLORY_WHISPER_DIR}/CMakeLists.txt"
   OR NOT EXISTS "${QUILLORY_WHISPER_DIR}/include/whisper.h")
  message(FATAL_ERROR
    "whisper.cpp source not found in ${QUILLORY_WHISPER_DIR}.\n"
    "Run scripts/bootstrap (or scripts/fetch-whisper) first, or point "
    "-DQUILLORY_WHISPER_DIR=... at an unpacked whisper.cpp 1.9.1 tree.")
endif()

set(WHISPER_BUILD_EXAMPLES OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
set(WHISPER_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
set(GGML_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
set(BUILD_SHARED_LIBS OFF CACHE BOOL "" FORCE)
# A portable build (AVX2/FMA/F16C on x86-64) so the binaries run on any recent machine,
# not only on the one that compiled them.
set(GGML_NATIVE OFF CACHE BOOL "")
set(GGML_CCACHE OFF CACHE BOOL "")

# whisper.cpp's configure asks git for the commit of its own tree without silencing git's
# errors; the unpacked tree is no checkout, so that printed "fatal: not a git repository"
# twice. It is given a git that answers nothing (its build info then says "unknown").
set(GIT_EXECUTABLE /bin/false)
# EXCLUDE_FROM_ALL: only what our targets link gets built. The sources' own flags are
# kept; our warning set never reaches them.
add_subdirectory("${QUILLORY_WHISPER_DIR}" "${PROJECT_BINARY_DIR}/whisper.cpp" EXCLUDE_FROM_ALL SYSTEM)
unset(GIT_EXECUTABLE)

# Their code is not ours to fix: keep the build log free of its compiler warnings.
foreach(target ggml ggml-base ggml-cpu whisper)
  if(TARGET ${target})
    target_compile_options(${target} PRIVATE -w)
  endif()
endforeach()
