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
  cmake_parse_arguments(ARG "" "" "LIBS;PEERS" ${ARGN})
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
  gtest_discover_tests(${_target} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
endfunction()
