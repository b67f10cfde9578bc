// The rules document (the AI services the agent watches and the tuning
// constants of other components) and the classification of one intercepted
// request against it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_client.h"
#include "base/json.h"
#include "base/result.h"

namespace halvoran::rules {

// A kind of use of an AI service, as the rules document's fragments name it;
// kUnknownConsumptionType when classification finds none. Compared exactly.
using ConsumptionType = std::string;
inline constexpr std::string_view kUnknownConsumptionType = "unknown";
inline constexpr std::string_view kUnknownModel = "Unknown";

// Tuning constants; every value is taken as it comes, zero when absent.
struct Constants {
  int64_t RemoteCacheTimeoutMS = 0;  // REMOTE_CACHE_TIMEOUT_MS
  int64_t LocalCacheTimeoutMS = 0;
  int64_t InformDebouncePeriodMS = 0;
  int64_t PolicyUpdateIntervalMS = 0;
  int64_t LogMaxSize = 0;
  int64_t LogMaxItems = 0;
  int64_t LogMaxAgeMS = 0;  // LOG_MAX_TIME_MS
};

// Match kinds of a filter; any other value makes the filter fail.
inline constexpr std::string_view kMatchURL = "url";
inline constexpr std::string_view kMatchRequestBody = "request-body";
inline constexpr std::string_view kMatchRequestMethod = "request-method";

struct Filter {
  std::string Match;
  std::optional<std::string> Regex;
  std::optional<std::string> JSONPath;
  // "array" or "string": what the JSONPath result must be.
  std::optional<std::string> Type;
};

struct Fragment {
  ConsumptionType Type;
  std::vector<Filter> Filters;
};

struct Pattern {
  std::string Name;
  std::string Hostname;
  std::optional<std::string> ModelLocation;
  std::optional<std::string> PromptLocation;
  std::vector<Fragment> Fragments;
};

struct Rules {
  rules::Constants Constants;
  std::vector<json::Value> SensitiveHeaders;
  std::vector<json::Value> BlockRules;
  std::vector<Pattern> Patterns;
};

Status DecodeJson(const json::Value& v, Constants& out);
Status DecodeJson(const json::Value& v, Filter& out);
Status DecodeJson(const json::Value& v, Fragment& out);
Status DecodeJson(const json::Value& v, Pattern& out);
Status DecodeJson(const json::Value& v, Rules& out);

// Decodes a rules document leniently: unknown keys ignored, absent keys and
// nulls left at zero values, keys matched without regard to letter case; a
// value of the wrong JSON type anywhere rejects the whole document.
Result<Rules> ParseRules(std::string_view body);

// The document as JSON; absent optional members are left out.
Result<std::string> Marshal(const Rules& rules);

// The host as compared with patterns: cut at the first ":", then one leading
// "www." removed.
std::string_view NormalizeHost(std::string_view host);

// True when `host` (normalised) is `hostname` or a sub-domain of it at any
// depth; byte for byte, case-sensitive.
bool HostMatchesPattern(std::string_view host, std::string_view hostname);

// One intercepted request as classification sees it. The proxy's request
// is adapted to this; classification never consumes the body.
struct Request {
  std::string method;
  std::string scheme = "https";
  // As received, with the port when there is one ("chatgpt.com:443").
  std::string host;
  // Path and query ("/backend-api/conversation?x=1").
  std::string target;
  HttpHeaders headers;
  // Absent when the request has no body.
  std::optional<std::string> body;

  // scheme "://" host target.
  std::string URL() const;
};

struct ClassificationResult {
  std::string consumptionName;
  ConsumptionType consumptionType = std::string(kUnknownConsumptionType);
  std::string modelName = std::string(kUnknownModel);
  std::string prompt;
  bool promptNotFound = true;
  std::string requestBody;
};

namespace detail {
struct CompiledPattern;
}

// A document with its regular expressions and JSONPath expressions compiled
// once. A pattern or expression that does not compile is kept as such and
// fails its filter or location on every use. Safe to share between threads.
class Classifier {
 public:
  explicit Classifier(std::shared_ptr<const Rules> rules);
  ~Classifier();
  Classifier(const Classifier&) = delete;
  Classifier& operator=(const Classifier&) = delete;

  const std::shared_ptr<const Rules>& rules() const { return rules_; }

  // Which service, kind of use, model and prompt the request is. Never
  // fails: what cannot be found keeps its default. The request is left
  // as it was, its body included. The body is decoded as JSON at most once.
  ClassificationResult Classify(const Request& req) const;
  // The same, taking the body over instead of copying it: when a pattern
  // matched it is the result's requestBody and req.body is empty; else it
  // stays in req.body.
  ClassificationResult Classify(Request&& req) const;

 private:
  ClassificationResult Classify(const Request& req, std::string* take) const;

  std::shared_ptr<const Rules> rules_;
  std::vector<detail::CompiledPattern> compiled_;
};

// Classification on one document, compiling its expressions for this call.
ClassificationResult classifyRequest(const Rules& rules, const Request& req);

}  // namespace halvoran::rules
