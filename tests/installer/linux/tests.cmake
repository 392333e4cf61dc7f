# The Linux installer (installer/linux) and the release road on Linux, from pytest
# (tests/installer/linux/installer_test.py):
#  installer_linux: the archive installed, updated, interrupted and uninstalled in a sandboxed
#                   home (built from this build's program and the fake library server), also
#                   with a runtime that the update finds installed and links instead of unpacking;
#  release_road_linux: the scenarios marked road: tools/release makes 1.0.2 and 1.0.3, and an
#                   installed 1.0.2 updates itself to a running 1.0.3; a 1.0.3 that cannot start
#                   or never gets ready is rolled back to 1.0.2, also when its probation is cut
#                   short. Its release builds are kept in release-road/ of this
#                   build folder, so that a later run only recompiles what the version changes.
#                   It also makes a change of signing key over 1.0.3 and 1.0.4 (keys A, then A
#                   and B, then B), which an installed 1.0.2 takes one release after the other.
include(${CMAKE_SOURCE_DIR}/cmake/Pytest.cmake)

kb_add_pytest(installer_linux TIMEOUT 600
              ARGS tests/installer/linux/installer_test.py -m "not road"
                   --program=$<TARGET_FILE:kestrelbay>
                   --fake-server=$<TARGET_FILE:node-runtime>
                   --exchange-helper=$<TARGET_FILE:kb-exchange-dirs>)

# Two release builds, the first of them from nothing.
kb_add_pytest(release_road_linux TIMEOUT 1800
              ARGS tests/installer/linux/installer_test.py -m road
                   --fake-server=$<TARGET_FILE:node-runtime>
                   --build-root=${CMAKE_BINARY_DIR}/release-road)
