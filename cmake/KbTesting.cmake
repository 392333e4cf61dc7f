# kb_add_test(NAME SOURCES... [LIBS ...]): one GoogleTest program, registered as one CTest test.
# Each run writes a JUnit file under build/<preset>/test-results so tools/test can count cases.
function(kb_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} kb_test_main GTest::gmock Threads::Threads)
  if(WIN32 AND KB_GNU_FLAGS)
    # Console programs, so that Wine hands their output to the terminal (mingw links GUI
    # programs when a WinMain is around).
    target_link_options(${name} PRIVATE -mconsole)
  endif()
  # A path relative to the build folder: a Windows program under Wine takes "/work/..." as a
  # path on its current drive, relative to the folder it runs in.
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    add_test(NAME ${name}
             COMMAND ${CMAKE_SOURCE_DIR}/cmake/run-under-wine $<TARGET_FILE:${name}>
                     --gtest_output=xml:test-results/${name}.xml
             WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  else()
    add_test(NAME ${name}
             COMMAND ${name} --gtest_output=xml:test-results/${name}.xml
             WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  endif()
endfunction()
