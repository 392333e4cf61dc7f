# The Windows setup program (installer/windows), under Wine, from a Python driver
# (tests/installer/windows/installer_test.py):
#  installer_windows: setup programs built with build-setup from this build's Kestrelbay.exe and
#                     the fake library server, installed, updated, stopped, signed, uninstalled;
#  release_road_windows: tools/release makes Windows releases 1.0.2 and 1.0.3, and an installed
#                     1.0.2 updates itself to a running 1.0.3 (through its control endpoint, and
#                     through its menu). Its release builds are kept in release-road/ of this
#                     build folder, so that a later run only recompiles what the version and the
#                     release address change.
#                     Its 1.0.3 is the middle of a change of signing key: signed with the key
#                     1.0.2 trusts, it trusts a second key too, and takes an update signed with it.
if(WIN32)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(KB_SETUP_TEST ${CMAKE_CURRENT_LIST_DIR}/installer_test.py)

  add_test(NAME installer_windows
           COMMAND ${Python3_EXECUTABLE} ${KB_SETUP_TEST} setup
                   --program $<TARGET_FILE:kestrelbay>
                   --fake-server $<TARGET_FILE:node-runtime>
                   --build-setup ${CMAKE_SOURCE_DIR}/installer/windows/build-setup
                   --results ${CMAKE_BINARY_DIR}/test-results/installer_windows.xml
                   --artifacts ${CMAKE_BINARY_DIR}/test-artifacts/installer)
  set_tests_properties(installer_windows PROPERTIES TIMEOUT 600)

  add_test(NAME release_road_windows
           COMMAND ${Python3_EXECUTABLE} ${KB_SETUP_TEST} road
                   --fake-server $<TARGET_FILE:node-runtime>
                   --build-root ${CMAKE_BINARY_DIR}/release-road
                   --results ${CMAKE_BINARY_DIR}/test-results/release_road_windows.xml
                   --artifacts ${CMAKE_BINARY_DIR}/test-artifacts/release-road)
  # Two release builds, the first of them from nothing.
  set_tests_properties(release_road_windows PROPERTIES TIMEOUT 1800)
endif()
