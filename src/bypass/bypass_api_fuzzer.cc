// Feeds arbitrary bytes to the local API's parsers: request target, query,
// bypass request body and Origin header.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bypass/api_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvoran::bypass;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Target t = ParseTarget(in);
  (void)QueryFirstValue(t.raw_query, "token");
  (void)QueryFirstValue(in, "token");
  auto body = ParseBypassRequestBody(in);
  if (body.ok() && body->consumption_name.size() > in.size()) __builtin_trap();
  auto origin = ParseOrigin(in);
  if (origin) {
    if (origin->scheme != "http" && origin->scheme != "https") __builtin_trap();
    if (origin->port > 65535) __builtin_trap();
    (void)IsAllowedOrigin(*origin, 8082, [](std::string_view h) { return h == "chat.example"; });
  }
  return 0;
}
