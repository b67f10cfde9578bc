#include <cstddef>
#include <cstdint>
#include <string_view>

#include "deviceip/device_ip_manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)halvoran::deviceip::ParseIPResponse(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
