/*
 * Builds the log record for a received request and turns it into one JSON object. CreateLogEntry
 * fills the entry: it copies headers through CopyHeaders, which drops credential headers and
 * canonicalizes names, picks the method with NormalizeMethod, and derives the resource with
 * URLPath. Marshal reserves space and calls AppendJSON, which writes every member in a fixed key
 * order through json::Writer, using WriteHeader for header maps. A non-finite ExecutionTime is the
 * only failure; Marshal reports it as an error that names the value.
 */
#include "logging/log.h"
#include "base/http_token.h"

#include <array>
#include <chrono>
#include <cmath>

#include "base/json.h"

namespace halvoran::logging {
namespace {

char LowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char UpperASCII(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Folds ASCII letters only, so bytes outside A–Z and a–z, including non-ASCII ones, must match
// exactly. The length check comes first so the loop can index both views.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  }
  return true;
}


// Returns -1 for a non-hex byte, which makes URLPath keep the '%' and the bytes after it as they
// are.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The std::map iterates names in byte order. Each name becomes an array even when it has one
// value, and an empty map is written as {}.
void WriteHeader(json::Writer& w, const Header& h) {
  w.BeginObject();
  for (const auto& [name, values] : h) {
    w.Key(name);
    w.BeginArray();
    for (const std::string& v : values) w.String(v);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace

bool IsCredentialHeader(std::string_view name) {
  return EqualFold(name, "Authorization") || EqualFold(name, "Proxy-Authorization") ||
         EqualFold(name, "Cookie") || EqualFold(name, "Set-Cookie");
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    // A single byte outside the token set leaves the whole name untouched, so only valid token
    // names are re-cased.
    if (!IsHttpTokenByte(static_cast<unsigned char>(c))) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? UpperASCII(c) : LowerASCII(c);
    // A hyphen turns on upper case for the next byte. For example, "x-FOO-bar" becomes
    // "X-Foo-Bar".
    upper = c == '-';
  }
  return out;
}

void CopyHeaders(const std::vector<std::pair<std::string, std::string>>& fields, Header& out) {
  for (const auto& [name, value] : fields) {
    // The credential test runs on the raw name, and letter case does not matter to it. Names that
    // differ only in case share one canonical key, with their values appended in arrival order.
    if (IsCredentialHeader(name)) continue;
    out[CanonicalHeaderKey(name)].push_back(value);
  }
}

std::string NormalizeMethod(std::string_view method) {
  static constexpr std::array<std::string_view, 9> kMethods = {
      "GET", "POST", "PUT", "DELETE", "PATCH", "HEAD", "OPTIONS", "CONNECT", "TRACE"};
  for (std::string_view m : kMethods) {
    // The comparison is exact, so "post" or "get" in lower case falls through to "GET".
    if (method == m) return std::string(m);
  }
  return "GET";
}

std::string URLPath(std::string_view url) {
  // Absolute form: skip "scheme://authority".
  size_t scheme_end = url.find("://");
  size_t first_delim = url.find_first_of("/?#");
  if (scheme_end != std::string_view::npos && scheme_end < first_delim) {
    size_t authority = scheme_end + 3;
    size_t path = url.find_first_of("/?#", authority);
    url = path == std::string_view::npos ? std::string_view() : url.substr(path);
  }
  size_t end = url.find_first_of("?#");
  if (end != std::string_view::npos) url = url.substr(0, end);
  std::string out;
  out.reserve(url.size());
  for (size_t i = 0; i < url.size(); i++) {
    // Decoding is a single pass, so "%2541" yields "%41", not "A". A '%' needs two bytes after it:
    // for "/a%4", the test 2+2<4 fails and the text is copied as is.
    if (url[i] == '%' && i + 2 < url.size()) {
      int hi = HexValue(url[i + 1]), lo = HexValue(url[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(url[i]);
  }
  return out;
}

LogEntry CreateLogEntry(const HTTPRequest& request, std::string_view source,
                        std::string_view user_id, std::string_view device_id,
                        std::string_view consumption_name, std::string_view consumption_type,
                        std::string_view model_name, std::string_view prompt,
                        std::string_view request_body, std::string_view log_action,
                        std::string_view software_version, std::string_view ip,
                        const Clock& clock) {
  LogEntry e;
  CopyHeaders(request.Headers, e.Request.Headers);
  // This is the wall time in milliseconds since the clock's epoch, truncated by duration_cast.
  e.DateCreated =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.WallNow().time_since_epoch())
          .count();
  // Response and Oauth keep their defaults: an empty body, no headers, status 0 and empty
  // subjects.
  e.ExecutionTime = 0;
  e.LogAction = log_action;
  e.Metadata.ConsumptionName = consumption_name;
  e.Metadata.ConsumptionType = consumption_type;
  e.Metadata.DeviceID = device_id;
  e.Metadata.LibraryType = kLibraryType;
  e.Metadata.LibraryVersion = kLibraryVersion;
  e.Metadata.ModelName = model_name;
  e.Metadata.Prompt = prompt;
  e.Metadata.SoftwareVersion = software_version;
  e.Metadata.Source = source;
  e.Metadata.UserID = user_id;
  e.Request.Body = request_body;
  // This is fixed whatever request.Proto holds.
  e.Request.HTTPProtocol = "HTTP/1.1";
  e.Request.IP = ip;
  e.Request.Method = NormalizeMethod(request.Method);
  e.Request.Resource = URLPath(request.URL);
  e.Request.URI = request.URL;
  e.Version = kVersion;
  return e;
}

bool AppendJSON(const LogEntry& entry, std::string& out) {
  // The check runs before the writer exists, so on failure nothing is appended.
  if (!std::isfinite(entry.ExecutionTime)) return false;
  json::Writer w(out);
  w.BeginObject();
  w.Key("dateCreated");
  w.Int(entry.DateCreated);
  w.Key("executionTime");
  w.Double(entry.ExecutionTime);
  w.Key("logAction");
  w.String(entry.LogAction);

  const Metadata& m = entry.Metadata;
  w.Key("metadata");
  w.BeginObject();
  w.Key("consumptionName");
  w.String(m.ConsumptionName);
  w.Key("consumptionType");
  w.String(m.ConsumptionType);
  w.Key("deviceId");
  w.String(m.DeviceID);
  w.Key("libraryType");
  w.String(m.LibraryType);
  w.Key("libraryVersion");
  w.String(m.LibraryVersion);
  w.Key("modelName");
  w.String(m.ModelName);
  w.Key("prompt");
  w.String(m.Prompt);
  w.Key("softwareVersion");
  w.String(m.SoftwareVersion);
  w.Key("source");
  w.String(m.Source);
  w.Key("userId");
  w.String(m.UserID);
  w.EndObject();

  w.Key("oauth");
  w.BeginObject();
  w.Key("sub");
  w.String(entry.Oauth.Sub);
  w.Key("subject");
  w.String(entry.Oauth.Subject);
  w.EndObject();

  const Request& rq = entry.Request;
  w.Key("request");
  w.BeginObject();
  w.Key("body");
  w.String(rq.Body);
  w.Key("headers");
  WriteHeader(w, rq.Headers);
  w.Key("httpProtocol");
  w.String(rq.HTTPProtocol);
  w.Key("ip");
  w.String(rq.IP);
  w.Key("method");
  w.String(rq.Method);
  w.Key("resource");
  w.String(rq.Resource);
  w.Key("uri");
  w.String(rq.URI);
  w.EndObject();

  const Response& rs = entry.Response;
  w.Key("response");
  w.BeginObject();
  w.Key("body");
  w.String(rs.Body);
  w.Key("headers");
  WriteHeader(w, rs.Headers);
  w.Key("statusCode");
  w.Int(rs.StatusCode);
  w.EndObject();

  w.Key("version");
  w.String(entry.Version);
  w.EndObject();
  return true;
}

Result<std::string> Marshal(const LogEntry& entry) {
  std::string out;
  // The reserve only estimates the size from the three free-text fields and has no effect on the
  // output.
  out.reserve(512 + entry.Request.Body.size() + entry.Response.Body.size() +
              entry.Metadata.Prompt.size());
  if (!AppendJSON(entry, out)) {
    // NaN is tested first because NaN > 0 is false, so NaN would otherwise be reported as "-Inf".
    std::string_view what = std::isnan(entry.ExecutionTime) ? "NaN"
                            : entry.ExecutionTime > 0       ? "+Inf"
                                                            : "-Inf";
    return Error("json: unsupported value: " + std::string(what));
  }
  return out;
}

}  // namespace halvoran::logging
