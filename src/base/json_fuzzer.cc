// Parses the input with strings decoded apart from nlohmann's lexer (all of
// them) and by the lexer alone (none): the documents, or the error texts,
// must be the same; error texts stay short.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using halvoran::Result;
  using namespace halvoran::json;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<Value> apart = detail::ParseWithLongStrings(text, 0);
  Result<Value> lexed = detail::ParseWithLongStrings(text, SIZE_MAX);
  if (apart.ok() != lexed.ok()) __builtin_trap();
  if (apart.ok()) {
    if (!(*apart == *lexed) || Encode(*apart) != Encode(*lexed)) __builtin_trap();
    return 0;
  }
  if (apart.error().message() != lexed.error().message()) __builtin_trap();
  if (apart.error().message().size() > 400) __builtin_trap();
  return 0;
}
