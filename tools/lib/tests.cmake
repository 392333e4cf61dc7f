# The parts the scripts share (tools/lib), under pytest: the package installation of every tool
# (with stand-ins for dpkg and apt-get: nothing is installed) and the virtual display.
# Its cases go to test-results/tools_lib.xml, which tools/test counts.
set(KB_LIB_PYTHON "")
foreach(candidate ${Python3_EXECUTABLE} python3 /usr/bin/python3)
  execute_process(COMMAND ${candidate} -c "import pytest" RESULT_VARIABLE no_pytest
                  OUTPUT_QUIET ERROR_QUIET)
  if(no_pytest EQUAL 0)
    set(KB_LIB_PYTHON ${candidate})
    break()
  endif()
endforeach()
if(NOT KB_LIB_PYTHON)
  message(FATAL_ERROR "no Python interpreter here can import pytest (Debian: python3-pytest)")
endif()
add_test(NAME tools_lib
         COMMAND ${KB_LIB_PYTHON} -m pytest -q -p no:cacheprovider
                 ${CMAKE_CURRENT_LIST_DIR}/lib_test.py
                 --junitxml=${CMAKE_BINARY_DIR}/test-results/tools_lib.xml)
set_tests_properties(tools_lib PROPERTIES TIMEOUT 300)
