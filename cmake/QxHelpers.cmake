# Every source folder is one library whose files are picked up by pattern, so adding a
# module means adding its files, not editing build scripts.
function(qx_glob out)
  file(GLOB _files CONFIGURE_DEPENDS ${ARGN})
  set(${out} ${_files} PARENT_SCOPE)
endfunction()

# Adds each named subfolder of the current folder that has a CMakeLists.txt.
function(qx_add_subdirs_if_present)
  foreach(_dir ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_dir}/CMakeLists.txt)
      add_subdirectory(${_dir})
    endif()
  endforeach()
endfunction()

# Adds every subfolder of the current folder that has a CMakeLists.txt.
function(qx_add_all_subdirs)
  file(GLOB _children LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _children)
  foreach(_child ${_children})
    if(IS_DIRECTORY ${_child} AND EXISTS ${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endfunction()

# One test binary per tests/ subfolder, labelled with the folder name. PEERS names the test-peer
# library to link (default: the core's qx_testing), so engine tests never pull in the core.
function(qx_test_folder label)
  cmake_parse_arguments(ARG "" "" "LIBS;PEERS;LONG" ${ARGN})
  qx_glob(_srcs ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(NOT _srcs)
    return()
  endif()
  set(_target qx_${label}_tests)
  add_executable(${_target} ${_srcs})
  target_link_libraries(${_target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(ARG_PEERS)
    target_link_libraries(${_target} PRIVATE ${ARG_PEERS})
  elseif(TARGET qx_testing)
    target_link_libraries(${_target} PRIVATE qx_testing)
  endif()
  qx_tune_test_target(${_target})
  qx_add_suite_tests(${_target} ${label} "${ARG_LONG}")
endfunction()

# Test code itself needs no optimisation: in the sanitizer tree it builds at -O0, which halves the
# time spent compiling GoogleTest's expansions, and parses GoogleTest once per binary.
function(qx_tune_test_target target)
  if(QX_SANITIZE)
    target_compile_options(${target} PRIVATE -O0)
  endif()
  target_precompile_headers(${target} PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
  # Without the header's time stamp in it, ccache can reuse objects built against the header.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE "SHELL:-Xclang -fno-pch-timestamp")
  endif()
endfunction()

# One ctest entry per GoogleTest suite of a test binary, labelled LABEL. The list is made when the
# binary links (cmake/QxGtestSuites.cmake), so ctest -R and -L select suites by "LABEL.Suite".
# Suites named in LONG (minutes under the sanitizers) start first, so none of them is left to run
# alone at the end of a parallel run on a fresh tree, which has no timings of earlier runs.
function(qx_add_suite_tests target label long)
  set(_ctest_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  string(REPLACE ";" "," _long "${long}")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D "TEST_EXECUTABLE=$<TARGET_FILE:${target}>" -D "CTEST_FILE=${_ctest_file}"
            -D "LABEL=${label}" -D "LONG=${_long}" -P "${PROJECT_SOURCE_DIR}/cmake/QxGtestSuites.cmake"
    BYPRODUCTS ${_ctest_file}
    VERBATIM)
  set(_include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  file(WRITE ${_include_file}
    "if(EXISTS \"${_ctest_file}\")\n  include(\"${_ctest_file}\")\n"
    "else()\n  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_include_file})
endfunction()
