# Configures release builds of this tree with several spellings of the update key and checks
# which configure and which refuse, and why: the test key is refused by its bytes however it is
# spelled and wherever it stands in a list of keys, and a key or a list the program could not
# read fails at once.
# cmake -DSOURCE=dir -DWORK=dir -DGENERATOR=name -DFIXTURES=tests/fixtures
#       -P release_key_configure_test.cmake
file(READ "${FIXTURES}/test-update-key.pub" test_key)
string(STRIP "${test_key}" test_key)
# The same 32 bytes, with the unused bits of the last character set.
string(REGEX REPLACE "M=$" "N=" test_key_respelled "${test_key}")
if(test_key_respelled STREQUAL test_key)
  message(FATAL_ERROR "the test key no longer ends in \"M=\": pick another spelling of it")
endif()
set(own_key "ygX8cBNH0R0OrAGwyBD6uLnS0T0eiwrjIvz5/VT3dns=")  # any 32 bytes but the test key's
set(next_key "3UAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=")  # and another

# configure(<name> <expected: ok or a part of the error> <cache settings>...)
set(failures "")
function(configure name expected)
  set(folder "${WORK}/${name}")
  file(REMOVE_RECURSE "${folder}")
  execute_process(COMMAND ${CMAKE_COMMAND} -S "${SOURCE}" -B "${folder}" -G "${GENERATOR}"
                          -DKB_BUILD_TESTS=OFF ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # CMake wraps its messages: compare with the line breaks and indents taken out.
  string(REGEX REPLACE "[ \n]+" " " said "${out}${err}")
  if(expected STREQUAL "ok")
    if(NOT rc EQUAL 0)
      set(problem "refused:\n${err}")
    endif()
  elseif(rc EQUAL 0)
    set(problem "configured, expected a refusal with \"${expected}\"")
  else()
    string(FIND "${said}" "${expected}" at)
    if(at EQUAL -1)
      set(problem "refused without \"${expected}\":\n${err}")
    endif()
  endif()
  if(DEFINED problem)
    set(failures "${failures}${name}: ${problem}\n" PARENT_SCOPE)
  endif()
  file(REMOVE_RECURSE "${folder}")
endfunction()

configure(test-key "is the test key" -DKB_RELEASE=ON "-DKB_UPDATE_PUBLIC_KEY=${test_key}")
configure(test-key-respelled "unused bits set before the padding" -DKB_RELEASE=ON
          "-DKB_UPDATE_PUBLIC_KEY=${test_key_respelled}")
configure(test-key-respelled-allowed "unused bits set before the padding" -DKB_RELEASE=ON
          -DKB_ALLOW_TEST_KEY=ON "-DKB_UPDATE_PUBLIC_KEY=${test_key_respelled}")
configure(test-key-allowed ok -DKB_RELEASE=ON -DKB_ALLOW_TEST_KEY=ON
          "-DKB_UPDATE_PUBLIC_KEY=${test_key}")
configure(no-key "A release build needs KB_UPDATE_PUBLIC_KEY" -DKB_RELEASE=ON)
configure(own-key ok -DKB_RELEASE=ON "-DKB_UPDATE_PUBLIC_KEY=${own_key}")
configure(key-of-31-bytes "stands for 31 bytes, not 32" -DKB_RELEASE=ON
          "-DKB_UPDATE_PUBLIC_KEY=ygX8cBNH0R0OrAGwyBD6uLnS0T0eiwrjIvz5/VT3dg==")
configure(key-url-safe "outside the base64 alphabet" -DKB_RELEASE=ON
          "-DKB_UPDATE_PUBLIC_KEY=ygX8cBNH0R0OrAGwyBD6uLnS0T0eiwrjIvz5_VT3dns=")
# Several keys, separated by commas: each is held to the same rules, wherever it stands.
configure(two-keys ok -DKB_RELEASE=ON "-DKB_UPDATE_PUBLIC_KEY=${own_key},${next_key}")
configure(test-key-second "holds the test key" -DKB_RELEASE=ON
          "-DKB_UPDATE_PUBLIC_KEY=${own_key},${test_key}")
configure(test-key-second-allowed ok -DKB_RELEASE=ON -DKB_ALLOW_TEST_KEY=ON
          "-DKB_UPDATE_PUBLIC_KEY=${own_key},${test_key}")
configure(test-key-second-respelled "key 2 of 2, '${test_key_respelled}': unused bits set"
          -DKB_RELEASE=ON -DKB_ALLOW_TEST_KEY=ON
          "-DKB_UPDATE_PUBLIC_KEY=${own_key},${test_key_respelled}")
configure(second-of-31-bytes "key 2 of 3" -DKB_RELEASE=ON
          "-DKB_UPDATE_PUBLIC_KEY=${own_key},ygX8cBNH0R0OrAGwyBD6uLnS0T0eiwrjIvz5/VT3dg==,${next_key}")
configure(blank-after-comma "key 2 of 2, ' ${next_key}': a character outside" -DKB_RELEASE=ON
          "-DKB_UPDATE_PUBLIC_KEY=${own_key}, ${next_key}")
configure(same-key-twice "the same key given twice" -DKB_RELEASE=ON
          "-DKB_UPDATE_PUBLIC_KEY=${own_key},${next_key},${own_key}")
configure(trailing-comma "an empty item" -DKB_RELEASE=ON "-DKB_UPDATE_PUBLIC_KEY=${own_key},")
configure(empty-item "an empty item" -DKB_RELEASE=ON
          "-DKB_UPDATE_PUBLIC_KEY=${own_key},,${next_key}")
configure(semicolons "separated by commas, not semicolons" -DKB_RELEASE=ON
          "-DKB_UPDATE_PUBLIC_KEY=${own_key}\;${next_key}")
# Outside a release too: the program would refuse every manifest with such a key.
configure(development-key-respelled "unused bits set before the padding"
          "-DKB_UPDATE_PUBLIC_KEY=${test_key_respelled}")
configure(development-list-with-empty-item "an empty item"
          "-DKB_UPDATE_PUBLIC_KEY=,${test_key}")
if(NOT failures STREQUAL "")
  message(FATAL_ERROR "${failures}")
endif()
