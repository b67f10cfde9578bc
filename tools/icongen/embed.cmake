# cmake -DIN=<file> -DOUT=<file.cc> -DNAME=<symbol> -DNAMESPACE=<ns> -P embed.cmake
# Writes a C++ source that defines `const unsigned char NAME[]` with the
# bytes of IN and `const std::size_t NAME##Size`.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
# Sixteen bytes to a line.
string(REGEX REPLACE "((0x..,){16})" "\\1\n  " bytes "${bytes}")
file(WRITE "${OUT}.tmp"
"// Generated from ${IN} by embed.cmake; do not edit.
#include <cstddef>

namespace ${NAMESPACE} {

extern const unsigned char ${NAME}[${size}];
extern const std::size_t ${NAME}Size;
const unsigned char ${NAME}[${size}] = {
  ${bytes}
};
const std::size_t ${NAME}Size = ${size};

}  // namespace ${NAMESPACE}
")
file(RENAME "${OUT}.tmp" "${OUT}")
