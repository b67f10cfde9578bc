// The request decision handler: classifies each request, looks up the
// device's policy for it and decides whether to forward it, answer it with
// a block or bypass page, refuse it, or ask the guardrail service; every
// request a policy acts on leaves a LogEntry in the request user data.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "bypass/bypassmanager.h"
#include "config/config.h"
#include "deviceip/device_ip_manager.h"
#include "mitm/proxy.h"
#include "policies/policies_manager.h"
#include "rules/rules_manager.h"

namespace halvoran::agent {

// What the guardrail service said about a prompt: whether it blocks, and
// the verdict as the JSON body of a refusal (or the error encoding it).
struct GuardrailOutcome {
  bool blocked = false;
  Result<std::string> verdict_json = std::string();
};

// Asks the guardrail service; no outcome when there was nothing to check.
using GuardrailChecker = std::function<Result<std::optional<GuardrailOutcome>>(
    const std::vector<std::string>& informGuardrailUUIDs,
    const std::vector<std::string>& blockGuardrailUUIDs, const std::string& content,
    bool fallback, const config::Config& config, const std::string& consumptionType)>;

// The parts of a request the handler and the log entry need.
rules::Request ToClassifyRequest(const mitm::Request& request);

mitm::RequestHandler getOnRequestHandler(rules::RulesManager& rulesManager,
                                         policies::PoliciesManager& policiesManager,
                                         bypass::BypassManager& bypassManager,
                                         config::Config deviceConfig, std::string source,
                                         std::string userID, std::string softwareVersion,
                                         deviceip::DeviceIPManager& deviceIPManager,
                                         GuardrailChecker checkGuardrails);

}  // namespace halvoran::agent
