# The end-to-end scenarios run the built program (natively, or under Wine for the Windows
# build) from pytest on the build machine, one module per area, in this order.
include(${CMAKE_SOURCE_DIR}/cmake/Pytest.cmake)
if(WIN32)
  set(KB_E2E_TARGET windows)
  set(KB_E2E_LINUX_ONLY)
else()
  set(KB_E2E_TARGET linux)
  set(KB_E2E_LINUX_ONLY --deny-close-range=$<TARGET_FILE:deny-close-range>)
endif()
kb_add_pytest(e2e TIMEOUT 900
              ARGS tests/e2e/tray_scenarios.py tests/e2e/server_scenarios.py
                   tests/e2e/update_scenarios.py tests/e2e/folder_scenarios.py
                   tests/e2e/installation_scenarios.py
                   --target=${KB_E2E_TARGET}
                   --program=$<TARGET_FILE:kestrelbay>
                   --fake-server=$<TARGET_FILE:node-runtime>
                   --fake-installer=$<TARGET_FILE:fake-installer>
                   ${KB_E2E_LINUX_ONLY}
                   --artifacts=${CMAKE_BINARY_DIR}/test-artifacts)
