// Input: guardrails.json, a NUL byte, then a guardrail request body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "devcloud/guardrails.h"

// Splits the fuzz input at its first NUL byte into guardrails.json text and a request body, which
// is empty when there is no NUL. It parses both and, when both parse, runs Decide and traps unless
// the encoded verdict starts with '{'.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  size_t cut = text.find('\0');
  std::string_view rules_text = text.substr(0, cut);
  std::string_view body = cut == std::string_view::npos ? "" : text.substr(cut + 1);
  auto rules = halvoran::devcloud::ParseGuardrailRules(rules_text);
  auto request = halvoran::devcloud::ParseGuardrailRequest(body);
  if (rules && request) {
    auto verdict = halvoran::devcloud::Decide(*rules, *request);
    std::string out = halvoran::devcloud::EncodeVerdict(verdict);
    if (out.empty() || out.front() != '{') __builtin_trap();
  }
  return 0;
}
