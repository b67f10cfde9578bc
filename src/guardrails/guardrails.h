// The guardrail check: sends a prompt, with the guardrail policies that
// apply to it, to the cloud's guardrail endpoint and returns the verdict.
//
// Request body (keys in this order, all always written, no spaces):
//   {"inform_guardrail_policy_uuids":[...],"block_guardrail_policy_uuids":[...],
//    "content":"...","fallback_content":false,"consumption_type":"..."}
// Verdict: {"blocked": bool, "interventions": [{"name","reason","type"}]},
// read leniently (keys matched without regard to letter case, unknown keys
// ignored, absent keys leave zero values) and written back with only these
// keys, a missing list as null.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "base/json.h"
#include "base/result.h"
#include "config/config.h"

namespace halvoran::guardrails {

// The longest a guardrail call may take, from connecting to the last byte of
// the verdict. A service that does not answer in time is a failed check.
inline constexpr std::chrono::seconds kGuardrailTimeout{30};

struct GuardrailRequest {
  std::vector<std::string> InformGuardrailUUIDs;
  std::vector<std::string> BlockGuardrailUUIDs;
  std::string Content;
  bool IsFallback = false;
  std::string ConsumptionType;
};

struct Intervention {
  std::string Name;
  std::string Reason;
  std::string Type;
};

struct GuardrailResponse {
  bool Blocked = false;
  // Absent when the service sent none (or null).
  std::optional<std::vector<Intervention>> Interventions;
};

Result<std::string> Marshal(const GuardrailRequest& request);
Result<std::string> Marshal(const GuardrailResponse& verdict);
Result<GuardrailResponse> UnmarshalGuardrailResponse(std::string_view body);

// Found by the JSON layer through argument-dependent lookup.
Status DecodeJson(const json::Value& v, Intervention& out);
Status DecodeJson(const json::Value& v, GuardrailResponse& out);

// Asks the guardrail service about `content`. No verdict and no error when
// `content` is empty (nothing is sent); otherwise the verdict, or an error
// whose text starts with one of:
//   "failed to marshal guardrail request: "
//   "failed to make guardrail request: "      (transport, time-out)
//   "guardrail request failed with status: N" (any status but 200)
//   "failed to unmarshal guardrail response: "
// Nothing is logged; the project token is sent in the credential header only.
Result<std::optional<GuardrailResponse>> CheckGuardrails(
    HttpClient& client, const std::vector<std::string>& informGuardrailUUIDs,
    const std::vector<std::string>& blockGuardrailUUIDs, std::string_view content, bool isFallback,
    const config::Config& deviceConfig, std::string_view consumptionType,
    std::chrono::milliseconds timeout = kGuardrailTimeout);

}  // namespace halvoran::guardrails
