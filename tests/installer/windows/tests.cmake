# The Windows setup program (installer/windows), under Wine, from pytest
# (tests/installer/windows/conftest.py says what the scenarios need):
#  installer_windows: setup programs built with build-setup from this build's Kestrelbay.exe and
#                     the fake library server, installed, updated, stopped, signed, uninstalled
#                     (setup_scenarios.py);
#  release_road_windows: tools/release makes Windows releases 1.0.2 and 1.0.3, and an installed
#                     1.0.2 updates itself to a running 1.0.3 (through its control endpoint, and
#                     through its menu) (road_scenarios.py). Its release builds are kept in
#                     release-road/ of this build folder, so that a later run only recompiles
#                     what the version and the release address change.
#                     Its 1.0.3 is the middle of a change of signing key: signed with the key
#                     1.0.2 trusts, it trusts a second key too, and takes an update signed with it.
if(WIN32)
  include(${CMAKE_SOURCE_DIR}/cmake/Pytest.cmake)

  kb_add_pytest(installer_windows TIMEOUT 600
                ARGS tests/installer/windows/setup_scenarios.py
                     --target=windows
                     --program=$<TARGET_FILE:kestrelbay>
                     --fake-server=$<TARGET_FILE:node-runtime>
                     --build-setup=${CMAKE_SOURCE_DIR}/installer/windows/build-setup
                     --artifacts=${CMAKE_BINARY_DIR}/test-artifacts/installer)

  # Two release builds, the first of them from nothing.
  kb_add_pytest(release_road_windows TIMEOUT 1800
                ARGS tests/installer/windows/road_scenarios.py
                     --target=windows
                     --fake-server=$<TARGET_FILE:node-runtime>
                     --build-root=${CMAKE_BINARY_DIR}/release-road
                     --artifacts=${CMAKE_BINARY_DIR}/test-artifacts/release-road)
endif()
