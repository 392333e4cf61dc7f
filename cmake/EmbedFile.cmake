# cmake -DINPUT=file -DOUTPUT=header -DNAME=symbol -P EmbedFile.cmake
# Writes a header with the file's bytes as an inline constexpr array.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "((0x..,){16})" "\\1\n    " bytes "${bytes}")
file(WRITE "${OUTPUT}" "// Generated from ${INPUT}.\n#pragma once\n#include <cstdint>\n\n"
     "inline constexpr std::uint8_t ${NAME}[${size}] = {\n    ${bytes}\n};\n")
