/*
 * Feeds arbitrary bytes as faults.json through FaultBook::Next for each endpoint name, and traps
 * if any returned fault carries a status below 100.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "devcloud/faults.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  halvoran::devcloud::FaultBook book;
  for (const char* endpoint : {"rules", "ip", "policy", "guardrail", "logging"}) {
    auto f = book.Next(endpoint, text);
    if (f && f->has_value() && (*f)->status && *(*f)->status < 100) __builtin_trap();
  }
  return 0;
}
