# The Linux installer (installer/linux) and the release road on Linux, from a Python driver:
#  installer_linux: the archive installed, updated, interrupted and uninstalled in a sandboxed
#                   home (built from this build's program and the fake library server), also
#                   with a runtime that the update finds installed and links instead of unpacking;
#  release_road_linux: tools/release makes 1.0.2 and 1.0.3, and an installed 1.0.2 updates itself
#                   to a running 1.0.3; a 1.0.3 that cannot start or never gets ready is rolled
#                   back to 1.0.2, also when its probation is cut short. Its release builds are kept in release-road/ of this
#                   build folder, so that a later run only recompiles what the version changes.
#                   It also makes a change of signing key over 1.0.3 and 1.0.4 (keys A, then A
#                   and B, then B), which an installed 1.0.2 takes one release after the other.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(KB_INSTALLER_TEST ${CMAKE_CURRENT_LIST_DIR}/installer_test.py)

add_test(NAME installer_linux
         COMMAND ${Python3_EXECUTABLE} ${KB_INSTALLER_TEST} archive
                 --program $<TARGET_FILE:kestrelbay>
                 --fake-server $<TARGET_FILE:node-runtime>
                 --exchange-helper $<TARGET_FILE:kb-exchange-dirs>
                 --results ${CMAKE_BINARY_DIR}/test-results/installer_linux.xml)
set_tests_properties(installer_linux PROPERTIES TIMEOUT 600)

add_test(NAME release_road_linux
         COMMAND ${Python3_EXECUTABLE} ${KB_INSTALLER_TEST} road
                 --fake-server $<TARGET_FILE:node-runtime>
                 --build-root ${CMAKE_BINARY_DIR}/release-road
                 --results ${CMAKE_BINARY_DIR}/test-results/release_road_linux.xml)
# Two release builds, the first of them from nothing.
set_tests_properties(release_road_linux PROPERTIES TIMEOUT 1800)
