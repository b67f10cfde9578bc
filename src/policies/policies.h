// The policies document: what this device may do with which AI service, and
// the lookup of the policy and capabilities for one classified request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace halvoran::policies {

// What is done with a request that a capability matches. Values other than
// these let the request through and log it as informed.
using EnforcementLevel = std::string;
inline constexpr std::string_view kLevelNone = "none";
inline constexpr std::string_view kLevelBypass = "bypass";
inline constexpr std::string_view kLevelEnforce = "enforce";
inline constexpr std::string_view kLevelInformGuardrails = "inform_guardrails";
inline constexpr std::string_view kLevelEnforceGuardrails = "enforce_guardrails";

bool IsGuardrailLevel(std::string_view level);

struct Capability {
  std::string EnforcementLevel;
  std::vector<std::string> GuardrailUUIDs;
  // The consumption type the capability applies to.
  std::string Name;
};

struct Policy {
  std::string UUID;
  std::vector<Capability> Capabilities;
  std::string ConsumptionName;
  std::vector<std::string> Domains;
  std::string PolicyType;
  json::Value ProjectUUID;
  std::string RedirectURL;
  std::vector<json::Value> Rules;
  std::string Scope;
  // Shown to the user on the block and bypass pages.
  std::string UIMessage;
  json::Value WorkforceUserDeviceUUID;
  json::Value WorkforceUserGroupUUID;
  json::Value WorkforceUserUUID;
};

// The policy that applies to a request and its capabilities; no policy and
// no capabilities when none applies.
struct PolicyMatch {
  std::optional<Policy> policy;
  std::vector<Capability> capabilities;
};

struct Policies {
  bool NewDevice = false;
  std::string DeviceUUID;
  std::optional<std::string> UserUUID;
  // The policies in document order (under the key "policies"); order decides
  // the lookup.
  std::vector<Policy> PolicyList;

  // The first policy for `consumptionName` with a capability for
  // `consumptionType`: its first non-guardrail capability for the type
  // alone, or else all its guardrail capabilities for the type in order.
  // Names and types are compared byte for byte. Returns copies.
  PolicyMatch GetPolicyAndCapabilities(std::string_view consumptionName,
                                       std::string_view consumptionType) const;
};

Status DecodeJson(const json::Value& v, Capability& out);
Status DecodeJson(const json::Value& v, Policy& out);
Status DecodeJson(const json::Value& v, Policies& out);

// Decodes a policies document leniently: unknown keys ignored, absent keys
// and nulls left at zero values, keys matched without regard to letter case;
// a value of the wrong JSON type rejects the whole document.
Result<Policies> ParsePolicies(std::string_view body);

}  // namespace halvoran::policies
