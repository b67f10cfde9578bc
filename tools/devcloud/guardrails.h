// Guardrail verdicts of the development cloud.
//
// DIR/guardrails.json holds the verdict rules:
//
//   {"rules": [
//     {"guardrail": "5b0c...",             // optional guardrail policy UUID
//      "pattern": "(?i)\\bpassword\\b",    // RE2, searched for in "content"
//      "consumptionTypes": ["chat"],       // optional; any type when absent
//      "interventions": [{"name": "Secrets", "reason": "...", "type": "pii"}]}
//   ]}
//
// A rule applies to a request when its "guardrail" is absent or is one of
// the request's inform or block UUIDs, and its "consumptionTypes" is absent
// or names the request's consumption type. An applying rule whose pattern is
// found in the content adds its interventions to the verdict, in rule order.
// The verdict blocks when a matching rule's "guardrail" is in the request's
// block list, or when a matching rule has no "guardrail" and the block list
// is not empty. With no rules, or no file, nothing is blocked.
//
// The guardrail request must be a JSON object with exactly these members, in
// this order: "inform_guardrail_policy_uuids" (array of texts),
// "block_guardrail_policy_uuids" (array of texts), "content" (non-empty
// text), "fallback_content" (bool), "consumption_type" (text).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace re2 {
class RE2;
}

namespace halvoran::devcloud {

struct Intervention {
  std::string name;
  std::string reason;
  std::string type;
};

struct GuardrailRule {
  std::optional<std::string> guardrail;
  std::string pattern;
  std::optional<std::vector<std::string>> consumption_types;
  std::vector<Intervention> interventions;
  std::shared_ptr<const re2::RE2> re;
};

struct GuardrailRules {
  std::vector<GuardrailRule> rules;
};

// Parses guardrails.json and compiles its patterns. Blank text: no rules.
Result<GuardrailRules> ParseGuardrailRules(std::string_view text);

struct GuardrailRequest {
  std::vector<std::string> inform_uuids;
  std::vector<std::string> block_uuids;
  std::string content;
  bool fallback = false;
  std::string consumption_type;
};

// Checks the shape of a guardrail request body; the error says what is wrong.
Result<GuardrailRequest> ParseGuardrailRequest(std::string_view body);

struct Verdict {
  bool blocked = false;
  std::vector<Intervention> interventions;
};

Verdict Decide(const GuardrailRules& rules, const GuardrailRequest& request);

// {"blocked":false,"interventions":[{"name":..,"reason":..,"type":..}]}
std::string EncodeVerdict(const Verdict& verdict);

}  // namespace halvoran::devcloud
