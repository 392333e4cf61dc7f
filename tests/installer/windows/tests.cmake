# The Windows setup program (installer/windows): built with build-setup from this build's
# Kestrelbay.exe and the fake library server, then installed, updated, stopped, signed and
# uninstalled under Wine (tests/installer/windows/installer_test.py).
if(WIN32)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME installer_windows
           COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/installer_test.py
                   --program $<TARGET_FILE:kestrelbay>
                   --fake-server $<TARGET_FILE:node-runtime>
                   --build-setup ${CMAKE_SOURCE_DIR}/installer/windows/build-setup
                   --results ${CMAKE_BINARY_DIR}/test-results/installer_windows.xml
                   --artifacts ${CMAKE_BINARY_DIR}/test-artifacts/installer)
  set_tests_properties(installer_windows PROPERTIES TIMEOUT 600)
endif()
