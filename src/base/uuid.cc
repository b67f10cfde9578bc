/*
 * Produces version 4 UUID text from OpenSSL's random source: RandomBytes fills a buffer and
 * NewUUID4 sets the version and variant bits, then writes lower-case hex with dashes.
 */
#include "base/uuid.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

namespace halvoran {

Status RandomBytes(unsigned char* out, size_t n) {
  while (n > 0) {
    // RAND_bytes takes an int length, so a larger request is split into calls of at most INT_MAX
    // bytes.
    int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(out, chunk) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
      return Error(std::string("failed to read random bytes: ") + buf);
    }
    out += chunk;
    n -= static_cast<size_t>(chunk);
  }
  return Status::Ok();
}

Result<std::string> NewUUID4() {
  unsigned char b[16];
  if (Status s = RandomBytes(b, sizeof(b)); !s) return s.error();
  // Sets the version nibble to 4 and the top two variant bits to binary 10.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 15]);
  }
  return out;
}

}  // namespace halvoran
