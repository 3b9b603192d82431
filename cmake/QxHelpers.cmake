# Every source folder is one library whose files are picked up by pattern, so adding a
# module means adding its files, not editing build scripts.
function(qx_glob out)
  file(GLOB _files CONFIGURE_DEPENDS ${ARGN})
  set(${out} ${_files} PARENT_SCOPE)
endfunction()

# One test binary per tests/ subfolder, labelled with the folder name.
function(qx_test_folder label)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  qx_glob(_srcs ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  if(NOT _srcs)
    return()
  endif()
  set(_target qx_${label}_tests)
  add_executable(${_target} ${_srcs})
  target_link_libraries(${_target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  if(TARGET qx_testing)
    target_link_libraries(${_target} PRIVATE qx_testing)
  endif()
  gtest_discover_tests(${_target} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
endfunction()
