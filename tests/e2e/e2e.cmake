# The end-to-end scenarios run the built program (natively, or under Wine for the Windows
# build) from a Python driver on the build machine.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
if(WIN32)
  set(KB_E2E_TARGET windows)
  set(KB_E2E_LINUX_ONLY)
else()
  set(KB_E2E_TARGET linux)
  set(KB_E2E_LINUX_ONLY --deny-close-range $<TARGET_FILE:deny-close-range>)
endif()
add_test(NAME e2e
         COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/e2e.py
                 --target ${KB_E2E_TARGET}
                 --program $<TARGET_FILE:kestrelbay>
                 --fake-server $<TARGET_FILE:node-runtime>
                 --fake-installer $<TARGET_FILE:fake-installer>
                 ${KB_E2E_LINUX_ONLY}
                 --results ${CMAKE_BINARY_DIR}/test-results/e2e.xml
                 --artifacts ${CMAKE_BINARY_DIR}/test-artifacts)
set_tests_properties(e2e PROPERTIES TIMEOUT 900)
