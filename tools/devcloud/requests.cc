/*
 * Pure helpers for request handling: they split a target at '?', look up form-encoded query
 * parameters, check policy bodies and NDJSON log batches against their required shapes, and reduce
 * a Content-Type value to its media type. QueryParam decodes each key before comparing it and
 * decodes only the matching value. The checks parse with json::Parse, and their errors name the
 * first offending member or line.
 */
#include "devcloud/requests.h"

#include <array>

#include "base/json.h"

namespace halvoran::devcloud {
namespace {

// Returns -1 for a non-hex character, so that Decode can leave a bad escape as it is.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // '+' becomes a space and "%41" becomes 'A'; a '%' without two hex digits after it, as in "%4"
    // or "%zz", is copied unchanged.
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 &&
               HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

Target SplitTarget(std::string_view target) {
  size_t q = target.find('?');
  // Only the first '?' splits, so "/p?a=1?b" gives the query "a=1?b".
  if (q == std::string_view::npos) return {std::string(target), ""};
  return {std::string(target.substr(0, q)), std::string(target.substr(q + 1))};
}

std::optional<std::string> QueryParam(std::string_view query, std::string_view name) {
  // Pairs are split at '&'; a pair without '=' is all key and, when it matches, yields an empty
  // value, so "a&b=2" gives "" for a.
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = pair.find('=');
    std::string key = Decode(pair.substr(0, eq));
    if (key != name) continue;
    return eq == std::string_view::npos ? std::string() : Decode(pair.substr(eq + 1));
  }
  return std::nullopt;
}

Status CheckPolicyRequest(std::string_view body,
                          const std::optional<std::string>& query_user_identifier) {
  Result<json::Value> doc = json::Parse(body);
  if (!doc) return Error::Wrap("policy request is not JSON", doc.error());
  if (!doc->is_object()) return Error("policy request is not a JSON object");
  // Member i must carry key kKeys[i]: six members are the first six keys, and a seventh must be
  // userIdentifier. For example, "ip" placed first fails at member 1.
  static constexpr std::array<std::string_view, 7> kKeys = {
      "deviceIdentifier", "ip", "macAddress", "name", "os", "osVersion", "userIdentifier"};
  const auto& members = doc->members();
  // Checking the count first lets the loop index kKeys by i without going past its end.
  if (members.size() < kKeys.size() - 1 || members.size() > kKeys.size()) {
    return Error(
        "policy request must have the members deviceIdentifier, ip, macAddress, name, os, "
        "osVersion and optionally userIdentifier");
  }
  for (size_t i = 0; i < members.size(); ++i) {
    if (members[i].first != kKeys[i]) {
      return Error("policy request member " + std::to_string(i + 1) + " must be \"" +
                   std::string(kKeys[i]) + "\", not \"" + members[i].first + "\"");
    }
    if (!members[i].second.is_string()) {
      return Error("policy request member \"" + members[i].first + "\" must be a text");
    }
  }
  std::optional<std::string> body_user;
  // Only a seventh member is userIdentifier, and the loop has already proved that it is a text.
  if (members.size() == kKeys.size()) body_user = members.back().second.as_string();
  if (body_user != query_user_identifier) {
    if (!body_user) return Error("query parameter userIdentifier without the body member");
    if (!query_user_identifier)
      return Error("body member userIdentifier without the query parameter");
    return Error("query parameter userIdentifier differs from the body member");
  }
  return Status::Ok();
}

Result<std::vector<std::string_view>> CheckLogBatch(std::string_view body) {
  std::vector<std::string_view> lines;
  // A final line feed guarantees that every find below succeeds, so each line ends where a '\n'
  // is.
  if (body.empty()) return Error("empty log batch");
  if (body.back() != '\n') return Error("log batch does not end with a line feed");
  size_t start = 0;
  while (start < body.size()) {
    size_t nl = body.find('\n', start);
    std::string_view line = body.substr(start, nl - start);
    start = nl + 1;
    Result<json::Value> v = json::Parse(line);
    if (!v) {
      // Only good lines are pushed, so lines.size() + 1 is the 1-based number of the current line.
      return Error::Wrap("log batch line " + std::to_string(lines.size() + 1) + " is not JSON",
                         v.error());
    }
    if (!v->is_object()) {
      return Error("log batch line " + std::to_string(lines.size() + 1) + " is not a JSON object");
    }
    // The views point into body, so the caller must keep body alive while using them.
    lines.push_back(line);
  }
  return lines;
}

std::string MediaType(std::string_view content_type) {
  // Cuts at the first ';', trims spaces and tabs, and lowercases ASCII: " Application/JSON;
  // charset=utf-8" gives "application/json".
  std::string_view t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  std::string out(t);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace halvoran::devcloud
