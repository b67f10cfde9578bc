// The log entry record: one per request the agent acts on, created when the
// decision is made, completed with the response the client received, and
// written as one line of JSON into a batch for the cloud's log intake.
//
// JSON form (Marshal / AppendJSON): keys in member order, every member
// always written, header maps as objects in byte order of their names with
// arrays of values, empty maps as {}; no spaces; <, > and & as \u003c,
// \u003e, \u0026; bytes that are not valid UTF-8 as \ufffd.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/result.h"

namespace halvoran::logging {

// What the agent did with the request.
using LogAction = std::string;
inline constexpr std::string_view kLogActionBlocked = "blocked";
inline constexpr std::string_view kLogActionBypassed = "bypassed";
inline constexpr std::string_view kLogActionInformed = "informed";

// Which kind of agent wrote the record.
using Source = std::string;
inline constexpr std::string_view kSourceWindowsEndpointProxy = "windows-endpoint-proxy";

using Method = std::string;

// Version of the record format.
using Version = std::string;
inline constexpr std::string_view kVersion = "1.0.0-alpha";

inline constexpr std::string_view kLibraryType = "halvoran-endpoint-proxy";
inline constexpr std::string_view kLibraryVersion = "v1.0.0-alpha";

// Header name (canonical form) to its values in order; iterates in byte
// order of the names, as the JSON form writes them.
using Header = std::map<std::string, std::vector<std::string>>;

struct Metadata {
  std::string ConsumptionName;
  std::string ConsumptionType;
  std::string DeviceID;
  std::string LibraryType;
  std::string LibraryVersion;
  std::string ModelName;
  std::string Prompt;
  std::string SoftwareVersion;
  logging::Source Source;
  std::string UserID;
};

struct Oauth {
  std::string Sub;
  std::string Subject;
};

struct Request {
  std::string Body;
  Header Headers;
  std::string HTTPProtocol;
  std::string IP;
  logging::Method Method;
  std::string Resource;
  std::string URI;
};

struct Response {
  std::string Body;
  Header Headers;
  int64_t StatusCode = 0;
};

struct LogEntry {
  int64_t DateCreated = 0;
  double ExecutionTime = 0;
  logging::LogAction LogAction;
  logging::Metadata Metadata;
  logging::Oauth Oauth;
  logging::Request Request;
  logging::Response Response;
  logging::Version Version;
};

// An HTTP request as the proxy received it; the agent fills it from the
// proxy engine's request.
struct HTTPRequest {
  std::string Method;
  // The whole URL as text: scheme, host, path and query as received.
  std::string URL;
  std::string Proto;  // "HTTP/1.1", "HTTP/1.0"
  // Header fields in the order received; a name may occur more than once.
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
};

// Builds the entry for a request the agent records. Never fails. The time
// comes from `clock` (its wall time, cut to whole milliseconds).
LogEntry CreateLogEntry(const HTTPRequest& request, std::string_view source,
                        std::string_view user_id, std::string_view device_id,
                        std::string_view consumption_name, std::string_view consumption_type,
                        std::string_view model_name, std::string_view prompt,
                        std::string_view request_body, std::string_view log_action,
                        std::string_view software_version, std::string_view ip,
                        const Clock& clock = *SystemClock::Shared());

// The JSON form. Fails only for an ExecutionTime that is not a finite
// number.
Result<std::string> Marshal(const LogEntry& entry);
// Appends the JSON form to `out`; false (with `out` partly written) where
// Marshal fails.
bool AppendJSON(const LogEntry& entry, std::string& out);

// ---- Helpers shared with the response capture ----------------------------

// "Authorization", "Proxy-Authorization", "Cookie" or "Set-Cookie", in any
// letter case.
bool IsCredentialHeader(std::string_view name);
// First letter and every letter after a hyphen upper case, the others lower
// case ("content-type" -> "Content-Type"). A name with a byte that may not
// appear in a header name (space, colon, control or non-ASCII bytes) is
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);
// Adds every field but the credential headers to `out` under its canonical
// name, values in order.
void CopyHeaders(const std::vector<std::pair<std::string, std::string>>& fields, Header& out);
// One of GET, POST, PUT, DELETE, PATCH, HEAD, OPTIONS, CONNECT, TRACE
// (compared exactly); "GET" for anything else.
std::string NormalizeMethod(std::string_view method);
// The path of a URL (absolute or origin form) with percent escapes decoded,
// without query or fragment. A '%' not followed by two hex digits is kept.
std::string URLPath(std::string_view url);

}  // namespace halvoran::logging
