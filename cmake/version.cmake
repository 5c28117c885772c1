# The version is the project's (project() above). A git checkout adds git's description of
# its commit; a tree without one (an unpacked tarball, a fresh copy) has none, and git is
# asked nothing. Written into a generated source only when it changes, so a new commit
# rebuilds one file, not every user of the version.

set(QUILLORY_GIT_DESCRIPTION "")
find_package(Git QUIET)
if(Git_FOUND AND EXISTS "${PROJECT_SOURCE_DIR}/.git")
  execute_process(COMMAND "${GIT_EXECUTABLE}" describe --always --dirty
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
    OUTPUT_VARIABLE QUILLORY_GIT_DESCRIPTION OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET RESULT_VARIABLE _quillory_git_status)
  if(NOT _quillory_git_status EQUAL 0)
    set(QUILLORY_GIT_DESCRIPTION "")
  endif()
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/build_info.cpp.in" "${PROJECT_BINARY_DIR}/generated/build_info.cpp" @ONLY)
