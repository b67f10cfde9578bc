// Checks of the request bodies that the development cloud receives, and the
// small pieces of URL handling it needs. All pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace halvoran::devcloud {

// Splits a request target "/path?query" at the first "?".
struct Target {
  std::string path;
  std::string query;
};
Target SplitTarget(std::string_view target);

// Value of the first query parameter `name`, percent- and plus-decoded;
// none when absent. Malformed escapes are kept as they are.
std::optional<std::string> QueryParam(std::string_view query, std::string_view name);

// The policy request: a JSON object whose members are all texts, with the
// keys "deviceIdentifier", "ip", "macAddress", "name", "os", "osVersion" and
// optionally "userIdentifier", in this order and no others. The query
// parameter "userIdentifier" is present exactly when the body member is, with
// the same value.
Status CheckPolicyRequest(std::string_view body,
                          const std::optional<std::string>& query_user_identifier);

// A log batch: lines, each ending with a line feed, each one JSON object.
// Returns the lines without their line feeds.
Result<std::vector<std::string_view>> CheckLogBatch(std::string_view body);

// The media type of a Content-Type value, without parameters, lower case.
std::string MediaType(std::string_view content_type);

}  // namespace halvoran::devcloud
