// Feeds arbitrary bytes to the installer's readers of outside input: an
// existing config.json and the port flags.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "installer/installer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string id = halvoran::installer::ReadDeviceIdentifier(text);
  if (id.size() > size) __builtin_trap();

  auto port = halvoran::installer::ParseInt64(text);
  if (port.ok()) {
    // Whatever parses prints back as the same number, sign and zeros aside.
    std::string back = std::to_string(*port);
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    while (digits.size() > 1 && digits[0] == '0') digits.remove_prefix(1);
    std::string want = (negative && digits != "0" ? "-" : "") + std::string(digits);
    if (back != want) __builtin_trap();
  }

  halvoran::installer::Config c;
  c.DeviceIdentifier = id;
  c.HalvoranProjectToken = std::string(text);
  std::string encoded = halvoran::installer::EncodeConfig(c);
  // The file written is read back with the same identifier.
  if (halvoran::installer::ReadDeviceIdentifier(encoded) != id) __builtin_trap();
  return 0;
}
