# The Python test programs (tests/e2e, tests/panel, tests/installer, the release tool's key
# test) run under pytest, as one package below tests/ (tests/pytest.ini).
#
# KB_PYTHON: an interpreter that can import pytest. Given, it must; otherwise the first of the
# Python 3 that CMake finds and Debian's /usr/bin/python3 (python3-pytest) that can. Checked at
# each configure; none that can fails the configure, saying so.
#
# kb_add_pytest(NAME TIMEOUT SECONDS ARGS ...): one CTest test that runs pytest from the
# repository root with ARGS (the test files, then their options), writing its cases to
# test-results/<NAME>.xml for tools/test's count.
include_guard(GLOBAL)

set(KB_PYTHON "" CACHE FILEPATH "a Python 3 interpreter that can import pytest (empty: found)")

function(_kb_python_has_pytest python result)
  execute_process(COMMAND ${python} -c "import pytest, sys; sys.exit(pytest.version_tuple < (7,))"
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  if(status EQUAL 0)
    set(${result} TRUE PARENT_SCOPE)
  else()
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

set(_candidates)
if(KB_PYTHON)
  set(_candidates ${KB_PYTHON})
else()
  find_package(Python3 COMPONENTS Interpreter)
  if(Python3_Interpreter_FOUND)
    list(APPEND _candidates ${Python3_EXECUTABLE})
  endif()
  list(APPEND _candidates /usr/bin/python3)
endif()
unset(_found)
foreach(_python IN LISTS _candidates)
  _kb_python_has_pytest(${_python} _has)
  if(_has)
    set(_found ${_python})
    break()
  endif()
endforeach()
if(NOT _found)
  list(JOIN _candidates ", " _tried)
  message(FATAL_ERROR "No Python interpreter here can import pytest 7 (tried: ${_tried}); "
                      "the Python tests run under it. Install Debian's python3-pytest, or "
                      "give -DKB_PYTHON=<an interpreter that has pytest>.")
endif()
set(KB_PYTEST_PYTHON ${_found} CACHE INTERNAL "the interpreter the Python tests run under")
message(STATUS "Python tests run under ${KB_PYTEST_PYTHON}")

function(kb_add_pytest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "ARGS" ${ARGN})
  add_test(NAME ${name}
           COMMAND ${KB_PYTEST_PYTHON} -m pytest -v
                   --junitxml=${CMAKE_BINARY_DIR}/test-results/${name}.xml
                   -o junit_suite_name=${name} ${ARG_ARGS}
           WORKING_DIRECTORY ${CMAKE_SOURCE_DIR})
  if(ARG_TIMEOUT)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  endif()
endfunction()
