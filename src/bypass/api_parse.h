// Pure parsers for what the local API reads from its callers.
//
// Request target (ParseTarget):
//   target = origin-form / absolute-form / "*"
//   origin-form   = path [ "?" query ]            ; path percent-decoded
//   absolute-form = scheme "://" authority [ path ] [ "?" query ]
//
// Query (QueryFirstValue), as HTML forms write it:
//   query = pair *( "&" pair ),  pair = key [ "=" value ]
//   '+' is a space, %XX a byte; a pair with ';' or a bad escape is skipped.
//
// Bypass request body (ParseBypassRequestBody): the first JSON value of the
// body, anything after it ignored. null is an empty request; an object
// gives "consumption_name" (string) and "bypassed" (boolean, optional), keys
// matched without regard to letter case, others ignored; anything else, and
// a member of the wrong type, is an error.
//
// Origin (ParseOrigin), as browsers send it:
//   origin = scheme "://" host [ ":" port ]
//   scheme = "http" / "https";  host = reg-name / "[" IPv6 "]"
//   "null", paths, user parts and anything else are rejected.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace halvoran::bypass {

struct Target {
  std::string path;  // decoded
  std::string raw_query;
};
Target ParseTarget(std::string_view target);

// First value of `key` in a raw query; none when the key is absent.
std::optional<std::string> QueryFirstValue(std::string_view raw_query, std::string_view key);

struct BypassRequestBody {
  std::string consumption_name;
  std::optional<bool> bypassed;
};
Result<BypassRequestBody> ParseBypassRequestBody(std::string_view body);

struct Origin {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case; an IPv6 address keeps its brackets
  int port = -1;       // -1 when the origin names none
};
std::optional<Origin> ParseOrigin(std::string_view text);

// Whether a page from `origin` may call the local API on `api_port`: the
// API's own pages (http://localhost, http://127.0.0.1 and http://[::1] at
// that port), and https pages of hosts the agent intercepts, as
// `is_served_host` (called with the host in lower case) says.
bool IsAllowedOrigin(const Origin& origin, int64_t api_port,
                     const std::function<bool(std::string_view host)>& is_served_host);

}  // namespace halvoran::bypass
