// Decodes a policies document and runs lookups on it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "policies/policies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = halvoran::policies::ParsePolicies(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  for (const auto& p : doc->PolicyList) {
    for (const auto& c : p.Capabilities) {
      auto m = doc->GetPolicyAndCapabilities(p.ConsumptionName, c.Name);
      // Policy p itself holds capability c, so the lookup reaches p at the latest and returns
      // either c's level alone or a non-empty guardrail list; an empty match traps.
      if (!m.policy || m.capabilities.empty()) __builtin_trap();
    }
  }
  (void)doc->GetPolicyAndCapabilities("", "unknown");
  return 0;
}
