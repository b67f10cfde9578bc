// Fault injection. DIR/faults.json, read at every request, maps an endpoint
// name ("rules", "ip", "policy", "guardrail", "logging") to a fault:
//
//   {"policy":    {"status": 500, "body": "down"},
//    "logging":   {"delay_ms": 40000},
//    "rules":     {"malformed": true},
//    "guardrail": {"drop": true, "count": 3}}
//
// Members of a fault (all optional, names matched without regard to case):
//   "delay_ms"  integer  wait this long before doing anything else;
//   "drop"      bool     then close the connection without an answer;
//   "status"    integer  then answer with this status (100..599) ...
//   "body"      text     ... and this body (default "injected fault");
//   "malformed" bool     then answer (status 200 unless "status" says
//                        otherwise) with a body that is not valid JSON;
//   "count"     integer  the fault applies to the next N requests of that
//                        endpoint only; absent means every request.
// A fault with only "delay_ms" delays the normal answer. Unknown endpoint
// names and unknown members are ignored. Counters live in memory and start
// again whenever the content of faults.json changes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace halvoran::devcloud {

struct Fault {
  int64_t delay_ms = 0;
  bool drop = false;
  std::optional<int> status;
  std::optional<std::string> body;
  bool malformed = false;
  std::optional<int64_t> count;

  // True when the fault replaces the normal answer (rather than only
  // delaying it).
  bool ReplacesAnswer() const { return drop || status.has_value() || malformed; }
};

using Faults = std::map<std::string, Fault, std::less<>>;

// Parses the content of faults.json; empty or blank text means no faults.
Result<Faults> ParseFaults(std::string_view text);

// Hands out faults per endpoint, counting them against "count".
class FaultBook {
 public:
  // The fault for the next request to `endpoint` given the current content
  // of faults.json, or none. An error when the content does not parse.
  Result<std::optional<Fault>> Next(std::string_view endpoint, std::string_view faults_text);

 private:
  std::mutex mu_;
  std::string last_text_;
  std::map<std::string, int64_t, std::less<>> used_;
};

}  // namespace halvoran::devcloud
