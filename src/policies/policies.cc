/*
 * Decodes the policies document into the structs of policies.h and looks up the policy and
 * capabilities for one classified request. The three DecodeJson overloads map JSON keys to fields
 * through json::ObjectReader and return the reader's status. ParsePolicies runs a whole document
 * through json::DecodeDocument, and the lookup only reads what was decoded.
 */
#include "policies/policies.h"

#include <utility>

#include "base/log.h"

namespace halvoran::policies {

// Exactly the two guardrail levels count here; every other text is treated as a non-guardrail
// level by the lookup.
bool IsGuardrailLevel(std::string_view level) {
  return level == kLevelInformGuardrails || level == kLevelEnforceGuardrails;
}

Status DecodeJson(const json::Value& v, Capability& out) {
  json::ObjectReader r(v, "Capability");
  r.Field("enforcementLevel", out.EnforcementLevel)
      .Field("guardrailUUIDs", out.GuardrailUUIDs)
      .Field("name", out.Name);
  return r.status();
}

Status DecodeJson(const json::Value& v, Policy& out) {
  json::ObjectReader r(v, "Policy");
  r.Field("UUID", out.UUID)
      .Field("capabilities", out.Capabilities)
      .Field("consumptionName", out.ConsumptionName)
      .Field("domains", out.Domains)
      .Field("policyType", out.PolicyType)
      .Field("projectUUID", out.ProjectUUID)
      .Field("redirectURL", out.RedirectURL)
      .Field("rules", out.Rules)
      .Field("scope", out.Scope)
      .Field("uiMessage", out.UIMessage)
      .Field("workforceUserDeviceUUID", out.WorkforceUserDeviceUUID)
      .Field("workforceUserGroupUUID", out.WorkforceUserGroupUUID)
      .Field("workforceUserUUID", out.WorkforceUserUUID);
  return r.status();
}

Status DecodeJson(const json::Value& v, Policies& out) {
  json::ObjectReader r(v, "Policies");
  r.Field("newDevice", out.NewDevice)
      .Field("deviceUUID", out.DeviceUUID)
      .Field("userUUID", out.UserUUID)
      .Field("policies", out.PolicyList);
  return r.status();
}

Result<Policies> ParsePolicies(std::string_view body) {
  Policies p;
  if (Status s = json::DecodeDocument(body, p, "Policies"); !s) return s.error();
  return p;
}

PolicyMatch Policies::GetPolicyAndCapabilities(std::string_view consumptionName,
                                               std::string_view consumptionType) const {
  // Policies are tried in list order. A policy whose name matches but has no capability for the
  // type does not end the search; the next policy with that name is tried.
  for (const Policy& policy : PolicyList) {
    if (policy.ConsumptionName != consumptionName) continue;
    std::vector<Capability> guardrails;
    for (const Capability& cap : policy.Capabilities) {
      if (cap.Name != consumptionType) continue;
      log::Debug("Matched policy and capability",
                 {{"consumptionName", consumptionName}, {"consumptionType", consumptionType}});
      // A non-guardrail capability wins at once, even after guardrails were gathered: with
      // capabilities [inform_guardrails A, enforce B] for the type, the match is {B} alone.
      if (!IsGuardrailLevel(cap.EnforcementLevel)) return PolicyMatch{policy, {cap}};
      guardrails.push_back(cap);
    }
    if (!guardrails.empty()) return PolicyMatch{policy, std::move(guardrails)};
  }
  log::Debug("No policies matched",
             {{"consumptionName", consumptionName}, {"consumptionType", consumptionType}});
  return PolicyMatch{};
}

}  // namespace halvoran::policies
