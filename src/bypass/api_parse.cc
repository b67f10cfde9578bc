/*
 * Turns what the local API receives into plain values: a request target into a decoded path and
 * raw query, a query into one value, a request body into a BypassRequestBody via the JSON layer,
 * and an Origin header into scheme, host and port, which IsAllowedOrigin then judges. The
 * anonymous-namespace helpers do the byte work: hex digits, percent-decoding and finding where the
 * first JSON value ends. No function keeps state between calls.
 */
#include "bypass/api_parse.h"

#include "base/json.h"

namespace halvoran::bypass {
namespace {

// Gives -1 for a non-hex byte; ParseOrigin also uses it to check the bytes of a bracketed IPv6
// host.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `s`; '+' becomes a space when `plus_is_space`. Fails on a
// '%' without two hex digits after it.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // A '%' needs two bytes after it, so "%4" at the end fails the whole decode rather than
      // keeping a partial byte.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The extent of the first JSON value in `s` (after leading white space), or
// none when the input ends before it does. The value itself is not checked
// here; the JSON parser does that.
std::optional<std::string_view> FirstJSONValue(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsJSONSpace(s[i])) i++;
  if (i == s.size()) return std::nullopt;
  size_t start = i;
  char c = s[i];
  // Brackets are counted only outside strings; inside a string, a backslash skips the next byte so
  // an escaped quote does not end it. Example: `{"a":"}"} tail` yields `{"a":"}"}`.
  if (c == '{' || c == '[' || c == '"') {
    size_t depth = 0;
    bool in_string = false;
    for (; i < s.size(); i++) {
      char d = s[i];
      if (in_string) {
        if (d == '\\') {
          i++;
        } else if (d == '"') {
          in_string = false;
          if (depth == 0) return s.substr(start, i + 1 - start);
        }
        continue;
      }
      if (d == '"') {
        in_string = true;
      } else if (d == '{' || d == '[') {
        depth++;
      } else if (d == '}' || d == ']') {
        if (depth == 0) return s.substr(start, i + 1 - start);  // stray closer
        if (--depth == 0) return s.substr(start, i + 1 - start);
      }
    }
    // Input ended with a bracket or string still open, which the caller reports as an end of
    // input.
    return std::nullopt;
  }
  // A literal or number runs until a byte that cannot continue it.
  while (i < s.size()) {
    char d = s[i];
    bool more = (d >= 'a' && d <= 'z') || (d >= 'A' && d <= 'Z') || (d >= '0' && d <= '9') ||
                d == '+' || d == '-' || d == '.';
    if (!more) break;
    i++;
  }
  // Handing back the one byte lets the JSON parser report a syntax error for input like ":"
  // instead of an end of input.
  if (i == start) return s.substr(start, 1);  // a byte no value starts with
  return s.substr(start, i - start);
}

bool IsRegNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

// Found by the JSON layer through argument-dependent lookup.
Status DecodeJson(const json::Value& v, BypassRequestBody& out) {
  json::ObjectReader r(v, "BypassRequest");
  r.Field("consumption_name", out.consumption_name);
  r.Field("bypassed", out.bypassed);
  return r.status();
}

Target ParseTarget(std::string_view target) {
  size_t scheme = target.find("://");
  if (scheme != std::string_view::npos && scheme < target.find_first_of("/?")) {
    size_t path = target.find_first_of("/?", scheme + 3);
    target = path == std::string_view::npos ? std::string_view() : target.substr(path);
  }
  Target t;
  size_t q = target.find('?');
  std::string_view raw_path = target.substr(0, q);
  if (q != std::string_view::npos) t.raw_query = std::string(target.substr(q + 1));
  // A path with a bad escape, like "/a%zz", is kept undecoded rather than rejected.
  std::optional<std::string> path = Unescape(raw_path, false);
  t.path = path ? *path : std::string(raw_path);
  return t;
}

std::optional<std::string> QueryFirstValue(std::string_view raw_query, std::string_view key) {
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::optional<std::string> k = Unescape(pair.substr(0, eq), true);
    if (!k) continue;
    std::optional<std::string> v =
        Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!v) continue;
    // Pairs are tried in order and the first match wins: "token=a&token=b" gives "a".
    if (*k == key) return v;
  }
  return std::nullopt;
}

Result<BypassRequestBody> ParseBypassRequestBody(std::string_view body) {
  std::optional<std::string_view> first = FirstJSONValue(body);
  // An empty or white-space-only body, or an unclosed first value, fails here before the JSON
  // parser runs.
  if (!first) return Error("unexpected end of JSON input");
  BypassRequestBody out;
  // Only the first value is decoded, so trailing bytes never reach the parser.
  Status s = json::DecodeDocument(*first, out, "BypassRequest");
  if (!s) return s.error();
  return out;
}

std::optional<Origin> ParseOrigin(std::string_view text) {
  Origin o;
  if (text.starts_with("https://")) {
    o.scheme = "https";
    text.remove_prefix(8);
  } else if (text.starts_with("http://")) {
    o.scheme = "http";
    text.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  std::string_view host;
  if (text.starts_with("[")) {
    size_t close = text.find(']');
    // Requires at least two bytes between the brackets: "[:]" fails, "[::]" passes.
    if (close == std::string_view::npos || close < 3) return std::nullopt;
    for (char c : text.substr(1, close - 1)) {
      if (HexValue(c) < 0 && c != ':' && c != '.') return std::nullopt;
    }
    // The brackets stay in the host, which is why IsAllowedOrigin compares against "[::1]".
    host = text.substr(0, close + 1);
    text.remove_prefix(close + 1);
  } else {
    // Any byte outside letters, digits, '-', '.' and '_', such as '/' or '@', rejects the origin.
    size_t end = text.find(':');
    host = text.substr(0, end);
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      if (!IsRegNameByte(c)) return std::nullopt;
    }
    text.remove_prefix(host.size());
  }
  if (!text.empty()) {
    // Six bytes allow at most five digits, so the sum cannot overflow: ":99999" fails the range
    // check, ":8443" gives 8443, and a bare ":" is refused.
    if (text[0] != ':' || text.size() < 2 || text.size() > 6) return std::nullopt;
    int port = 0;
    for (char c : text.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + (c - '0');
    }
    if (port > 65535) return std::nullopt;
    o.port = port;
  }
  o.host.reserve(host.size());
  for (char c : host) o.host.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c);
  return o;
}

bool IsAllowedOrigin(const Origin& origin, int64_t api_port,
                     const std::function<bool(std::string_view host)>& is_served_host) {
  if (origin.scheme == "http") {
    int port = origin.port == -1 ? 80 : origin.port;
    bool local = origin.host == "localhost" || origin.host == "127.0.0.1" || origin.host == "[::1]";
    return local && port == api_port;
  }
  if (origin.scheme == "https") {
    std::string_view host = origin.host;
    // A trailing dot is dropped before asking; an unset predicate denies every https origin.
    if (host.ends_with(".")) host.remove_suffix(1);
    return !host.empty() && is_served_host && is_served_host(host);
  }
  return false;
}

}  // namespace halvoran::bypass
