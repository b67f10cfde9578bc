// The device configuration: one record per config.json, with the defaults
// of every optional setting kept in its accessors, and the cloud endpoint
// URLs formed from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/json.h"
#include "base/result.h"

namespace halvoran::config {

// Host settings of the cloud. The two templates take the region, then the
// platform.
inline constexpr std::string_view kServiceHost = "agent.halvoran.io";
inline constexpr std::string_view kAPIHostTemplate = "api.%s.%s.halvoran.io";
inline constexpr std::string_view kLoggingHostTemplate = "logs.%s.%s.halvoran.io";

inline constexpr std::string_view kRulesPath = "/config/config.json";
inline constexpr std::string_view kIPPath = "/ip";
inline constexpr std::string_view kPoliciesPath = "/policy-engine/device/policy";
inline constexpr std::string_view kGuardrailPath = "/policy-engine/guardrails";
inline constexpr std::string_view kLoggingPath = "/logs/browser/bulk";

// The credential header sent with the project token.
inline constexpr std::string_view kCredentialHeader = "x-hv-app-key";

struct Config {
  std::string HalvoranProjectToken;
  std::string Region;
  std::optional<std::string> Platform;
  std::optional<std::string> UserIdentifier;
  std::optional<std::string> DeviceIdentifier;
  std::optional<int64_t> APIPort;
  std::optional<int64_t> ProxyPort;
  std::optional<bool> TransparentMode;
  std::optional<int64_t> TransparentProxyPortHTTP;
  std::optional<int64_t> TransparentProxyPortHTTPS;
  std::optional<bool> Debug;
  std::optional<int64_t> CacheTTLOverrideMilliseconds;
  // Replaces scheme, host and port of every cloud endpoint when present.
  std::optional<std::string> CloudURL;

  std::string GetPlatform() const { return Platform.value_or("prod"); }
  std::string GetUserIdentifier() const { return UserIdentifier.value_or(""); }
  std::string GetDeviceIdentifier() const { return DeviceIdentifier.value_or(""); }
  int64_t GetAPIPort() const { return APIPort.value_or(8082); }
  int64_t GetProxyPort() const { return ProxyPort.value_or(8080); }
  bool IsTransparentMode() const { return TransparentMode.value_or(false); }
  int64_t GetTransparentProxyPortHTTP() const { return TransparentProxyPortHTTP.value_or(8081); }
  int64_t GetTransparentProxyPortHTTPS() const { return TransparentProxyPortHTTPS.value_or(8080); }
  bool IsDebug() const { return Debug.value_or(false); }
  std::optional<Duration> GetCacheTTLOverride() const;

  std::string GetIPURL() const;
  std::string GetRulesURL() const;
  std::string GetPoliciesURL() const;
  std::string GetLoggingURL() const;
  std::string GetGuardrailURL() const;
};

Status DecodeJson(const json::Value& v, Config& out);

// Decodes config.json text: the whole decoding rule set, plus the check of
// "cloud_url".
Result<Config> ParseConfig(std::string_view text);

// Checks a "cloud_url" value: https for any host, http only for loopback
// hosts (127.0.0.0/8, ::1, localhost); no path, query or user part. Returns
// the origin ("scheme://host[:port]") to put in front of endpoint paths.
Result<std::string> ValidateCloudURL(std::string_view url);

}  // namespace halvoran::config
