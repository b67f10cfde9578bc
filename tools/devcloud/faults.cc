/*
 * Reads faults.json into one Fault per endpoint name and hands those faults out under per-endpoint
 * counters. ParseFaults decodes each member through DecodeJson and rejects out-of-range statuses
 * and negative delays. FaultBook::Next parses the given text again on every call and resets the
 * counters whenever the text differs from the previous call. It then uses up one application of a
 * fault that has a count.
 */
#include "devcloud/faults.h"

#include "base/json.h"

namespace halvoran::devcloud {

Status DecodeJson(const json::Value& v, Fault& out) {
  json::ObjectReader r(v, "fault");
  r.Field("delay_ms", out.delay_ms);
  r.Field("drop", out.drop);
  r.Field("status", out.status);
  r.Field("body", out.body);
  r.Field("malformed", out.malformed);
  r.Field("count", out.count);
  return r.status();
}

Result<Faults> ParseFaults(std::string_view text) {
  Faults faults;
  // Blank text means no faults rather than a JSON parse error.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return faults;
  Result<json::Value> doc = json::Parse(text);
  if (!doc) return Error::Wrap("invalid faults.json", doc.error());
  if (!doc->is_object()) return Error("invalid faults.json: want an object of endpoint faults");
  for (const auto& [name, value] : doc->members()) {
    Fault f;
    if (Status s = json::DecodeInto(value, f, name); !s) {
      return Error::Wrap("invalid faults.json", s.error());
    }
    if (f.status && (*f.status < 100 || *f.status > 599)) {
      return Error("invalid faults.json: " + name + ".status must be between 100 and 599");
    }
    if (f.delay_ms < 0) return Error("invalid faults.json: " + name + ".delay_ms is negative");
    faults[name] = std::move(f);
  }
  return faults;
}

Result<std::optional<Fault>> FaultBook::Next(std::string_view endpoint,
                                             std::string_view faults_text) {
  // Parsing happens before locking, so unparsable text leaves last_text_ and the counters
  // untouched.
  Result<Faults> faults = ParseFaults(faults_text);
  if (!faults) return faults.error();
  std::lock_guard<std::mutex> lock(mu_);
  // Any change to the text, even whitespace, restarts all counters.
  if (faults_text != last_text_) {
    last_text_ = std::string(faults_text);
    used_.clear();
  }
  auto it = faults->find(endpoint);
  if (it == faults->end()) return std::optional<Fault>();
  const Fault& f = it->second;
  if (f.count) {
    int64_t& used = used_[std::string(endpoint)];
    // With count 3, calls one to three return the fault and the fourth returns none; a count of 0
    // or less never applies.
    if (used >= *f.count) return std::optional<Fault>();
    ++used;
  }
  return std::optional<Fault>(f);
}

}  // namespace halvoran::devcloud
