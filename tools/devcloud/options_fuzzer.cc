// Input: command-line arguments separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "devcloud/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  // A non-empty input starts the first argument and each NUL starts another, so "a\0" gives "a"
  // and "".
  if (size > 0) args.emplace_back();
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  auto o = halvoran::devcloud::ParseOptions(args);
  // Traps if a successful parse without help leaves data_dir empty.
  if (o && !o->help && o->data_dir.empty()) __builtin_trap();
  return 0;
}
