# whisper.cpp 1.9.1 (with ggml's CPU backend) built from the source tree that
# scripts/fetch-whisper unpacks into the build cache. Only the libraries are built.

if(DEFINED ENV{QUILLORY_CACHE})
  set(_quillory_cache "$ENV{QUILLORY_CACHE}")
elseif(DEFINED ENV{XDG_CACHE_HOME})
  set(_quillory_cache "$ENV{XDG_CACHE_HOME}/quillory-build")
else()
  set(_quillory_cache "$ENV{HOME}/.cache/quillory-build")
endif()
# The patched tree's name carries the patches' hash, as scripts/fetch-whisper names it.
file(GLOB _quillory_patches "${CMAKE_CURRENT_LIST_DIR}/whisper-patches/*.patch")
list(SORT _quillory_patches)
set(_quillory_patch_text "")
foreach(patch ${_quillory_patches})
  file(READ "${patch}" _text)
  string(APPEND _quillory_patch_text "${_text}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${patch}")
endforeach()
string(SHA256 _quillory_patch_hash "${_quillory_patch_text}")
string(SUBSTRING "${_quillory_patch_hash}" 0 12 _quillory_patch_hash)
set(_quillory_whisper_default "${_quillory_cache}/whisper.cpp-1.9.1-${_quillory_patch_hash}")
# A build tree configured before the patches (or before they changed) follows the new tree.
get_filename_component(_quillory_given_parent "${QUILLORY_WHISPER_DIR}" DIRECTORY)
get_filename_component(_quillory_given_name "${QUILLORY_WHISPER_DIR}" NAME)
if(NOT QUILLORY_WHISPER_DIR
   OR (_quillory_given_parent STREQUAL _quillory_cache
       AND _quillory_given_name MATCHES "^whisper\\.cpp-1\\.9\\.1(-[0-9a-f]+)?$"))
  set(QUILLORY_WHISPER_DIR "${_quillory_whisper_default}"
      CACHE PATH "whisper.cpp 1.9.1 source tree, patched (fetched by scripts/fetch-whisper)" FORCE)
endif()

if(NOT EXISTS "${QUILLORY_WHISPER_DIR}/CMakeLists.txt"
   OR NOT EXISTS "${QUILLORY_WHISPER_DIR}/include/whisper.h")
  message(FATAL_ERROR
    "whisper.cpp source not found in ${QUILLORY_WHISPER_DIR}.\n"
    "Run scripts/bootstrap (or scripts/fetch-whisper) first, or point "
    "-DQUILLORY_WHISPER_DIR=... at an unpacked whisper.cpp 1.9.1 tree with cmake/whisper-patches applied.")
endif()

# Each patch leaves a "quillory-patch: <name>" line: a stock tree would build, and then
# transcribe slightly wrong with flash attention and never stop a pass in time.
file(READ "${QUILLORY_WHISPER_DIR}/src/whisper.cpp" _quillory_whisper_source)
foreach(patch ${_quillory_patches})
  get_filename_component(_name "${patch}" NAME_WE)
  string(FIND "${_quillory_whisper_source}" "quillory-patch: ${_name}" _at)
  if(_at EQUAL -1)
    message(FATAL_ERROR
      "The whisper.cpp tree in ${QUILLORY_WHISPER_DIR} lacks the patch ${_name} "
      "(cmake/whisper-patches/${_name}.patch).\n"
      "Run scripts/fetch-whisper, which applies every patch, and leave QUILLORY_WHISPER_DIR unset.")
  endif()
endforeach()
unset(_quillory_whisper_source)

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
