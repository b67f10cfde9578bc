#include "guardrails/guardrails.h"

namespace halvoran::guardrails {
namespace {

void WriteStrings(json::Writer& w, const std::vector<std::string>& items) {
  w.BeginArray();
  for (const std::string& s : items) w.String(s);
  w.EndArray();
}

}  // namespace

Status DecodeJson(const json::Value& v, Intervention& out) {
  json::ObjectReader r(v, "Intervention");
  r.Field("name", out.Name).Field("reason", out.Reason).Field("type", out.Type);
  return r.status();
}

Status DecodeJson(const json::Value& v, GuardrailResponse& out) {
  json::ObjectReader r(v, "GuardrailResponse");
  r.Field("blocked", out.Blocked).Field("interventions", out.Interventions);
  return r.status();
}

Result<std::string> Marshal(const GuardrailRequest& request) {
  std::string out;
  out.reserve(160 + request.Content.size());
  json::Writer w(out);
  w.BeginObject();
  w.Key("inform_guardrail_policy_uuids");
  WriteStrings(w, request.InformGuardrailUUIDs);
  w.Key("block_guardrail_policy_uuids");
  WriteStrings(w, request.BlockGuardrailUUIDs);
  w.Key("content");
  w.String(request.Content);
  w.Key("fallback_content");
  w.Bool(request.IsFallback);
  w.Key("consumption_type");
  w.String(request.ConsumptionType);
  w.EndObject();
  return out;
}

Result<std::string> Marshal(const GuardrailResponse& verdict) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("blocked");
  w.Bool(verdict.Blocked);
  w.Key("interventions");
  if (!verdict.Interventions) {
    w.Null();
  } else {
    w.BeginArray();
    for (const Intervention& i : *verdict.Interventions) {
      w.BeginObject();
      w.Key("name");
      w.String(i.Name);
      w.Key("reason");
      w.String(i.Reason);
      w.Key("type");
      w.String(i.Type);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return out;
}

Result<GuardrailResponse> UnmarshalGuardrailResponse(std::string_view body) {
  GuardrailResponse verdict;
  Status s = json::DecodeDocument(body, verdict, "GuardrailResponse");
  if (!s) return s.error();
  return verdict;
}

Result<std::optional<GuardrailResponse>> CheckGuardrails(
    HttpClient& client, const std::vector<std::string>& informGuardrailUUIDs,
    const std::vector<std::string>& blockGuardrailUUIDs, std::string_view content, bool isFallback,
    const config::Config& deviceConfig, std::string_view consumptionType,
    std::chrono::milliseconds timeout) {
  if (content.empty()) return std::optional<GuardrailResponse>();

  GuardrailRequest request{informGuardrailUUIDs, blockGuardrailUUIDs, std::string(content),
                           isFallback, std::string(consumptionType)};
  Result<std::string> body = Marshal(request);
  if (!body) return Error::Wrap("failed to marshal guardrail request", body.error());

  HttpRequest http;
  http.method = "POST";
  http.url = deviceConfig.GetGuardrailURL();
  http.body = std::move(*body);
  http.headers = {{"Content-Type", "application/json"},
                  {std::string(config::kCredentialHeader), deviceConfig.HalvoranProjectToken}};
  http.timeout = timeout;

  Result<HttpResponse> response = client.Do(http);
  if (!response) return Error::Wrap("failed to make guardrail request", response.error());
  if (response->status != 200) {
    return Error("guardrail request failed with status: " + std::to_string(response->status));
  }
  Result<GuardrailResponse> verdict = UnmarshalGuardrailResponse(response->body);
  if (!verdict) return Error::Wrap("failed to unmarshal guardrail response", verdict.error());
  return std::optional<GuardrailResponse>(std::move(*verdict));
}

}  // namespace halvoran::guardrails
