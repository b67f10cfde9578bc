// Input: a request target, a NUL byte, then a body (checked both as a policy
// request and as a log batch).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "devcloud/requests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvoran::devcloud;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t cut = text.find('\0');
  std::string_view target = text.substr(0, cut);
  std::string_view body = cut == std::string_view::npos ? "" : text.substr(cut + 1);
  Target t = SplitTarget(target);
  auto user = QueryParam(t.query, "userIdentifier");
  (void)CheckPolicyRequest(body, user);
  auto lines = CheckLogBatch(body);
  if (lines) {
    size_t total = 0;
    for (auto l : *lines) total += l.size() + 1;
    if (total != body.size()) __builtin_trap();
  }
  (void)MediaType(target);
  return 0;
}
