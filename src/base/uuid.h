// Version 4 UUIDs from the cryptographic random source, in lower-case
// canonical form (8-4-4-4-12 hexadecimal digits).
#pragma once

#include <string>

#include "base/result.h"

namespace halvoran {

Result<std::string> NewUUID4();

// Fills `out` with `n` bytes from the cryptographic random source.
Status RandomBytes(unsigned char* out, size_t n);

}  // namespace halvoran
