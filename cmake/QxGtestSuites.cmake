# Run after a test binary links: lists its tests and writes one ctest entry per suite, so a binary's
# suites run side by side while each process pays the sanitizer's start-up once per suite, not per test.
# Inputs: TEST_EXECUTABLE, CTEST_FILE, LABEL, and LONG: comma-separated suites given a cost so ctest
# starts them first.
execute_process(COMMAND "${TEST_EXECUTABLE}" --gtest_list_tests
  OUTPUT_VARIABLE _out RESULT_VARIABLE _rc TIMEOUT 120)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "${TEST_EXECUTABLE} --gtest_list_tests failed (${_rc}):\n${_out}")
endif()
string(REPLACE ";" "\\;" _out "${_out}")
string(REPLACE "\n" ";" _lines "${_out}")
string(REPLACE "," ";" _long "${LONG}")
set(_script "")
foreach(_line IN LISTS _lines)
  # Suite lines start in column 0 and end with '.', before an optional "# TypeParam = ..." comment.
  if(_line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(_suite "${CMAKE_MATCH_1}")
    if(_suite MATCHES "^DISABLED_")
      continue()
    endif()
    string(APPEND _script
      "add_test([==[${LABEL}.${_suite}]==] [==[${TEST_EXECUTABLE}]==] [==[--gtest_filter=${_suite}.*]==])\n"
      "set_tests_properties([==[${LABEL}.${_suite}]==] PROPERTIES LABELS [==[${LABEL}]==])\n")
    list(FIND _long "${_suite}" _at)
    if(_at GREATER -1)
      string(APPEND _script "set_tests_properties([==[${LABEL}.${_suite}]==] PROPERTIES COST 100)\n")
    endif()
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${_script}")
