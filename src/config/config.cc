/*
 * Gives Config its derived values and its loading. ParseConfig decodes the JSON and then runs
 * ValidateCloudURL on cloud_url, so a Config it returns never holds a rejected URL. Each endpoint
 * getter builds its URL as an origin plus a fixed path. Origin takes the checked cloud_url when
 * one is set; otherwise it uses https with the service host, or with a host filled from a template
 * with region and platform.
 */
#include "config/config.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>

namespace halvoran::config {

std::optional<Duration> Config::GetCacheTTLOverride() const {
  if (!CacheTTLOverrideMilliseconds) return std::nullopt;
  // Saturates instead of overflowing for values beyond about 292 years.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / 1000000;
  // kMax is the largest millisecond count that still fits an int64 once multiplied by one million.
  int64_t ms = std::clamp<int64_t>(*CacheTTLOverrideMilliseconds, -kMax, kMax);
  return std::chrono::duration_cast<Duration>(std::chrono::milliseconds(ms));
}

namespace {

// Each "%s" is replaced in turn: the first by a, every later one by b; other '%' characters are
// copied. For example, "api.%s.%s.halvoran.io" with "eu" and "prod" gives
// "api.eu.prod.halvoran.io".
std::string FillTemplate(std::string_view tmpl, std::string_view a, std::string_view b) {
  std::string out;
  int slot = 0;
  for (size_t i = 0; i < tmpl.size(); i++) {
    if (tmpl[i] == '%' && i + 1 < tmpl.size() && tmpl[i + 1] == 's') {
      out.append(slot++ == 0 ? a : b);
      i++;
    } else {
      out.push_back(tmpl[i]);
    }
  }
  return out;
}

std::string Origin(const Config& c, std::string_view host) {
  if (c.CloudURL) {
    // Checked at load time; an invalid value never reaches here.
    Result<std::string> o = ValidateCloudURL(*c.CloudURL);
    if (o) return *o;
  }
  return "https://" + std::string(host);
}

}  // namespace

std::string Config::GetIPURL() const { return Origin(*this, kServiceHost) + std::string(kIPPath); }

std::string Config::GetRulesURL() const {
  return Origin(*this, kServiceHost) + std::string(kRulesPath);
}

std::string Config::GetPoliciesURL() const {
  return Origin(*this, FillTemplate(kAPIHostTemplate, Region, GetPlatform())) +
         std::string(kPoliciesPath);
}

std::string Config::GetGuardrailURL() const {
  return Origin(*this, FillTemplate(kAPIHostTemplate, Region, GetPlatform())) +
         std::string(kGuardrailPath);
}

std::string Config::GetLoggingURL() const {
  return Origin(*this, FillTemplate(kLoggingHostTemplate, Region, GetPlatform())) +
         std::string(kLoggingPath);
}

Status DecodeJson(const json::Value& v, Config& out) {
  json::ObjectReader r(v, "Config");
  r.Field("halvoran_project_token", out.HalvoranProjectToken)
      .Field("region", out.Region)
      .Field("platform", out.Platform)
      .Field("user_identifier", out.UserIdentifier)
      .Field("device_identifier", out.DeviceIdentifier)
      .Field("api_port", out.APIPort)
      .Field("proxy_port", out.ProxyPort)
      .Field("transparent_mode", out.TransparentMode)
      .Field("transparent_proxy_port_http", out.TransparentProxyPortHTTP)
      .Field("transparent_proxy_port_https", out.TransparentProxyPortHTTPS)
      .Field("debug", out.Debug)
      .Field("cache_ttl_override_milliseconds", out.CacheTTLOverrideMilliseconds)
      .Field("cloud_url", out.CloudURL);
  return r.status();
}

Result<Config> ParseConfig(std::string_view text) {
  Config c;
  // A decode error is returned before the URL check, so a file with both problems reports only the
  // decode error.
  if (Status s = json::DecodeDocument(text, c, "Config"); !s) return s.error();
  if (c.CloudURL) {
    Result<std::string> o = ValidateCloudURL(*c.CloudURL);
    if (!o) return o.error();
  }
  return c;
}

namespace {

bool IsLoopbackHost(std::string_view host) {
  std::string h(host);
  std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
  // Case is folded first, so "LOCALHOST" passes. IPv6 loopback is recognised only in its bracketed
  // URL form.
  if (h == "localhost" || h == "[::1]") return true;
  // 127.0.0.0/8 as a dotted quad.
  int parts = 0;
  size_t i = 0;
  int first = -1;
  while (i <= h.size()) {
    size_t j = h.find('.', i);
    if (j == std::string::npos) j = h.size();
    std::string_view p(h.data() + i, j - i);
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), ::isdigit)) return false;
    int n = std::stoi(std::string(p));
    if (n > 255) return false;
    if (parts == 0) first = n;
    parts++;
    i = j + 1;
  }
  return parts == 4 && first == 127;
}

}  // namespace

Result<std::string> ValidateCloudURL(std::string_view url) {
  auto bad = [&](std::string_view why) {
    return Error("invalid cloud_url \"" + std::string(url) + "\": " + std::string(why));
  };
  std::string_view rest;
  bool https;
  if (url.substr(0, 8) == "https://") {
    https = true;
    rest = url.substr(8);
  } else if (url.substr(0, 7) == "http://") {
    https = false;
    rest = url.substr(7);
  } else {
    return bad("the scheme must be https (or http for a loopback host)");
  }
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.find_first_of("/?#@ \\") != std::string_view::npos) {
    return bad("only scheme, host and port may be given");
  }
  std::string_view host = rest;
  std::string_view port;
  // A bracketed IPv6 host keeps its brackets, and anything after ']' must be ':' and a port.
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return bad("unterminated IPv6 address");
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return bad("malformed port");
      port = after.substr(1);
    }
  } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    // A colon at the very end, as in "h:", leaves no port and is refused.
    if (port.empty() && colon + 1 == rest.size()) return bad("malformed port");
  }
  if (host.empty()) return bad("missing host");
  if (rest.front() != '[' && rest.find(':') != std::string_view::npos && port.empty()) {
    return bad("malformed port");
  }
  if (!port.empty()) {
    // The port must be 1 to 5 digits and at most 65535. "65536" fails, while "08080" passes.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit) ||
        std::stoi(std::string(port)) > 65535) {
      return bad("malformed port");
    }
  }
  if (!https && !IsLoopbackHost(host)) {
    return bad("http is allowed only for loopback hosts (127.0.0.0/8, ::1, localhost)");
  }
  // The rest is returned as given after slash removal, with the host's letter case unchanged.
  return std::string(https ? "https://" : "http://") + std::string(rest);
}

}  // namespace halvoran::config
