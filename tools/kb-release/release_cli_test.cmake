# Runs kb-release as a release manager would: keygen, public-key, sign, verify, and the refusals.
# cmake -DKB_RELEASE_TOOL=... -DWORK=dir -DFIXTURES=tests/fixtures -P release_cli_test.cmake
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}")

# run(<expected exit status> <output variable> args...): runs the tool, checks its status.
function(run expected out)
  execute_process(COMMAND "${KB_RELEASE_TOOL}" ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE stdout
                  ERROR_VARIABLE stderr)
  if(NOT rc STREQUAL "${expected}")
    message(FATAL_ERROR "kb-release ${ARGN}: exit ${rc}, expected ${expected}\n${stdout}${stderr}")
  endif()
  set(${out} "${stdout}${stderr}" PARENT_SCOPE)
endfunction()

function(expect_contains text part)
  string(FIND "${text}" "${part}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "expected \"${part}\" in:\n${text}")
  endif()
endfunction()

# keygen: a fresh owner-only key file, never overwritten.
run(0 pub keygen --out "${WORK}/release.key")
string(STRIP "${pub}" pub)
string(LENGTH "${pub}" length)
if(NOT pub MATCHES "^[A-Za-z0-9+/]+=$" OR NOT length EQUAL 44)
  message(FATAL_ERROR "keygen printed no public key: '${pub}'")
endif()
execute_process(COMMAND stat -c %a "${WORK}/release.key" OUTPUT_VARIABLE mode
                OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT mode STREQUAL "600")
  message(FATAL_ERROR "key file mode ${mode}, expected 600")
endif()
file(READ "${WORK}/release.key" key_before)
run(1 out keygen --out "${WORK}/release.key")
expect_contains("${out}" "never overwritten")
file(READ "${WORK}/release.key" key_after)
if(NOT key_before STREQUAL key_after)
  message(FATAL_ERROR "keygen changed an existing key file")
endif()

# public-key: the public half of a key file, the same as keygen printed. A key file in another
# spelling of the same bytes (the unused bits of its last character set) is not taken, nor is
# such a public key: the program reads only the one spelling.
run(0 shown public-key --key "${WORK}/release.key")
string(STRIP "${shown}" shown)
if(NOT shown STREQUAL pub)
  message(FATAL_ERROR "public-key printed '${shown}', keygen '${pub}'")
endif()
file(READ "${FIXTURES}/test-update-key.pub" test_pub)
string(STRIP "${test_pub}" test_pub)
file(COPY_FILE "${FIXTURES}/test-update-key.seed" "${WORK}/test.key")
file(CHMOD "${WORK}/test.key" PERMISSIONS OWNER_READ OWNER_WRITE)  # no warning in the output
run(0 shown public-key --key "${WORK}/test.key")
string(STRIP "${shown}" shown)
if(NOT shown STREQUAL test_pub)
  message(FATAL_ERROR "public-key of the test seed printed '${shown}', not '${test_pub}'")
endif()
# respell(<text> <var>): the 44-character text of 32 bytes with bit 0 of its 43rd character set.
function(respell text var)
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  string(SUBSTRING "${text}" 42 1 c)
  string(FIND "${alphabet}" "${c}" v)
  math(EXPR v "${v} | 1")
  string(SUBSTRING "${alphabet}" ${v} 1 c)
  string(SUBSTRING "${text}" 0 42 head)
  set(${var} "${head}${c}=" PARENT_SCOPE)
endfunction()
file(READ "${WORK}/release.key" seed)
string(STRIP "${seed}" seed)
respell("${seed}" respelled)
file(WRITE "${WORK}/respelled.key" "${respelled}\n")
file(CHMOD "${WORK}/respelled.key" PERMISSIONS OWNER_READ OWNER_WRITE)
run(1 out public-key --key "${WORK}/respelled.key")
expect_contains("${out}" "does not hold a private key")
run(2 out public-key)

# sign and verify round trip.
file(WRITE "${WORK}/Kestrelbay-1.0.3.exe" "MZ pretend installer")
set(url "https://releases.example.org/updates/win32-x64/Kestrelbay-1.0.3.exe")
run(0 manifest sign --key "${WORK}/release.key" --version 1.0.3 --url "${url}"
    --installer "${WORK}/Kestrelbay-1.0.3.exe")
file(SHA256 "${WORK}/Kestrelbay-1.0.3.exe" digest)
expect_contains("${manifest}" "\"version\": \"1.0.3\"")
expect_contains("${manifest}" "\"sha256\": \"${digest}\"")
file(WRITE "${WORK}/manifest.json" "${manifest}")
run(0 out verify --public-key "${pub}" --manifest "${WORK}/manifest.json")
run(0 out verify --public-key "${pub}" --manifest "${WORK}/manifest.json"
    --installer "${WORK}/Kestrelbay-1.0.3.exe")
expect_contains("${out}" "manifest OK: version 1.0.3")

respell("${pub}" pub_respelled)
run(1 out verify --public-key "${pub_respelled}" --manifest "${WORK}/manifest.json")
expect_contains("${out}" "invalid update public key")

# Refusals: another installer, another key, a tampered manifest, a plain-HTTP address, a
# version that can't name a file, bad usage.
file(WRITE "${WORK}/other.exe" "MZ something else")
run(1 out verify --public-key "${pub}" --manifest "${WORK}/manifest.json"
    --installer "${WORK}/other.exe")
expect_contains("${out}" "update checksum mismatch")
file(READ "${FIXTURES}/test-update-key.pub" test_pub)
string(STRIP "${test_pub}" test_pub)
run(1 out verify --public-key "${test_pub}" --manifest "${WORK}/manifest.json")
expect_contains("${out}" "invalid manifest signature")
# Several keys, as a program that trusts them all: one of them must have signed it, and a list
# the program could not read is refused whole.
run(0 out verify --public-key "${test_pub},${pub}" --manifest "${WORK}/manifest.json")
expect_contains("${out}" "manifest OK: version 1.0.3")
run(1 out verify --public-key "${test_pub},${test_pub}" --manifest "${WORK}/manifest.json")
expect_contains("${out}" "invalid manifest signature")
run(1 out verify --public-key "${pub}," --manifest "${WORK}/manifest.json")
expect_contains("${out}" "invalid update public key")
string(REPLACE "1.0.3\"" "1.0.4\"" tampered "${manifest}")
file(WRITE "${WORK}/tampered.json" "${tampered}")
run(1 out verify --public-key "${pub}" --manifest "${WORK}/tampered.json")
expect_contains("${out}" "invalid manifest signature")
run(1 out sign --key "${WORK}/release.key" --version 1.0.3 --url "http://releases.example.org/i.exe"
    --installer "${WORK}/Kestrelbay-1.0.3.exe")
expect_contains("${out}" "update URL must use HTTPS")
run(1 out sign --key "${WORK}/release.key" --version "../1.0.3" --url "${url}"
    --installer "${WORK}/Kestrelbay-1.0.3.exe")
expect_contains("${out}" "can't be part of a file name")
run(1 out sign --key "${WORK}/missing.key" --version 1.0.3 --url "${url}"
    --installer "${WORK}/Kestrelbay-1.0.3.exe")
run(2 out sign --key "${WORK}/release.key" --version 1.0.3)
run(2 out frobnicate)

# The test key pair in the repository belongs together.
run(0 manifest sign --key "${FIXTURES}/test-update-key.seed" --version 1.0.3 --url "${url}"
    --installer "${WORK}/Kestrelbay-1.0.3.exe")
file(WRITE "${WORK}/test-manifest.json" "${manifest}")
run(0 out verify --public-key "${test_pub}" --manifest "${WORK}/test-manifest.json")

file(REMOVE_RECURSE "${WORK}")
