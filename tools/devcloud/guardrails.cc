#include "devcloud/guardrails.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "base/json.h"

namespace halvoran::devcloud {

Status DecodeJson(const json::Value& v, Intervention& out) {
  json::ObjectReader r(v, "intervention");
  r.Field("name", out.name);
  r.Field("reason", out.reason);
  r.Field("type", out.type);
  return r.status();
}

Status DecodeJson(const json::Value& v, GuardrailRule& out) {
  json::ObjectReader r(v, "rule");
  r.Field("guardrail", out.guardrail);
  r.Field("pattern", out.pattern);
  r.Field("consumptionTypes", out.consumption_types);
  r.Field("interventions", out.interventions);
  return r.status();
}

Status DecodeJson(const json::Value& v, GuardrailRules& out) {
  json::ObjectReader r(v, "guardrails");
  r.Field("rules", out.rules);
  return r.status();
}

Result<GuardrailRules> ParseGuardrailRules(std::string_view text) {
  GuardrailRules rules;
  // Blank text means an empty rule set.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return rules;
  if (Status s = json::DecodeDocument(text, rules, "guardrails"); !s) {
    return Error::Wrap("invalid guardrails.json", s.error());
  }
  for (size_t i = 0; i < rules.rules.size(); ++i) {
    GuardrailRule& rule = rules.rules[i];
    RE2::Options opts;
    // Pattern errors come back in the returned error instead of being logged by RE2.
    opts.set_log_errors(false);
    // Held through shared_ptr, so copies of the rules share one compiled regex.
    auto re = std::make_shared<RE2>(rule.pattern, opts);
    if (!re->ok()) {
      // Rules are numbered from 1 in the message.
      return Error("invalid guardrails.json: rule " + std::to_string(i + 1) +
                   " has an invalid pattern: " + re->error());
    }
    rule.re = std::move(re);
  }
  return rules;
}

Result<GuardrailRequest> ParseGuardrailRequest(std::string_view body) {
  Result<json::Value> doc = json::Parse(body);
  if (!doc) return Error::Wrap("guardrail request is not JSON", doc.error());
  if (!doc->is_object()) return Error("guardrail request is not a JSON object");
  static constexpr std::array<std::string_view, 5> kKeys = {
      "inform_guardrail_policy_uuids", "block_guardrail_policy_uuids", "content",
      "fallback_content", "consumption_type"};
  const auto& members = doc->members();
  // Members are compared by position against kKeys, so a body with the right five names in another
  // order fails too.
  if (members.size() != kKeys.size()) {
    return Error(
        "guardrail request must have exactly the members inform_guardrail_policy_uuids, "
        "block_guardrail_policy_uuids, content, fallback_content, consumption_type");
  }
  for (size_t i = 0; i < kKeys.size(); ++i) {
    if (members[i].first != kKeys[i]) {
      return Error("guardrail request member " + std::to_string(i + 1) + " must be \"" +
                   std::string(kKeys[i]) + "\", not \"" + members[i].first + "\"");
    }
  }
  GuardrailRequest req;
  auto uuids = [](const json::Value& v, std::string_view key,
                  std::vector<std::string>& out) -> Status {
    if (!v.is_array()) return Error(std::string(key) + " must be an array (empty as [])");
    for (const auto& item : v.items()) {
      if (!item.is_string()) return Error(std::string(key) + " must hold texts only");
      out.push_back(item.as_string());
    }
    return Status::Ok();
  };
  if (Status s = uuids(members[0].second, kKeys[0], req.inform_uuids); !s) return s.error();
  if (Status s = uuids(members[1].second, kKeys[1], req.block_uuids); !s) return s.error();
  // An empty content string is rejected just like a non-string.
  if (!members[2].second.is_string() || members[2].second.as_string().empty()) {
    return Error("content must be a non-empty text");
  }
  req.content = members[2].second.as_string();
  if (!members[3].second.is_bool()) return Error("fallback_content must be a boolean");
  req.fallback = members[3].second.as_bool();
  if (!members[4].second.is_string()) return Error("consumption_type must be a text");
  req.consumption_type = members[4].second.as_string();
  return req;
}

// A rule applies only if its guardrail (when set) appears in either list, its consumption types
// (when set) include the request's type, and its pattern matches anywhere in the content.
Verdict Decide(const GuardrailRules& rules, const GuardrailRequest& request) {
  auto contains = [](const std::vector<std::string>& list, const std::string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
  };
  Verdict v;
  for (const GuardrailRule& rule : rules.rules) {
    if (rule.guardrail && !contains(request.inform_uuids, *rule.guardrail) &&
        !contains(request.block_uuids, *rule.guardrail)) {
      continue;
    }
    if (rule.consumption_types && !contains(*rule.consumption_types, request.consumption_type)) {
      continue;
    }
    if (rule.re == nullptr || !RE2::PartialMatch(request.content, *rule.re)) continue;
    v.interventions.insert(v.interventions.end(), rule.interventions.begin(),
                           rule.interventions.end());
    // A rule naming a guardrail blocks only when that uuid is in the block list; a rule naming
    // none blocks whenever any block uuid is present. Example: guardrail "g1", inform ["g1"],
    // block [] adds the interventions without blocking.
    if (rule.guardrail ? contains(request.block_uuids, *rule.guardrail)
                       : !request.block_uuids.empty()) {
      v.blocked = true;
    }
  }
  return v;
}

// With no interventions this writes {"blocked":false,"interventions":[]}.
std::string EncodeVerdict(const Verdict& verdict) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("blocked");
  w.Bool(verdict.blocked);
  w.Key("interventions");
  w.BeginArray();
  for (const Intervention& i : verdict.interventions) {
    w.BeginObject();
    w.Key("name");
    w.String(i.name);
    w.Key("reason");
    w.String(i.reason);
    w.Key("type");
    w.String(i.type);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return out;
}

}  // namespace halvoran::devcloud
