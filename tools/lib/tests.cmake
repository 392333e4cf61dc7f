# The parts the scripts share (tools/lib), under pytest: the package installation of every tool
# (with stand-ins for dpkg and apt-get: nothing is installed) and the virtual display.
# Its cases go to test-results/tools_lib.xml, which tools/test counts.
include(${CMAKE_SOURCE_DIR}/cmake/Pytest.cmake)
kb_add_pytest(tools_lib TIMEOUT 300 ARGS tools/lib/lib_test.py -p no:cacheprovider)
