// Reads arbitrary bytes as a guardrail verdict; a verdict that decodes must
// encode, and its encoding must decode to the same verdict.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "guardrails/guardrails.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvoran::guardrails;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto verdict = UnmarshalGuardrailResponse(in);
  if (!verdict.ok()) return 0;
  auto text = Marshal(*verdict);
  if (!text.ok()) __builtin_trap();
  auto again = UnmarshalGuardrailResponse(*text);
  if (!again.ok() || again->Blocked != verdict->Blocked) __builtin_trap();
  if (again->Interventions.has_value() != verdict->Interventions.has_value()) __builtin_trap();
  auto text2 = Marshal(*again);
  if (!text2.ok() || *text2 != *text) __builtin_trap();
  return 0;
}
