/*
 * Checks that ParseConfig turns JSON text into a Config, that the Config accessors fill in
 * defaults, and that ValidateCloudURL accepts or refuses cloud URLs. ParseConfig returns a
 * Result<Config>, so every test checks ok() before reading the value. A table of cases sets out
 * the decoding rules for types, key letter case, duplicate keys and the form of the whole
 * document. Two more tests show how endpoint URLs are built from region and platform, and how an
 * accepted cloud_url replaces their origin.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <functional>

namespace halvoran::config {
namespace {

using namespace std::chrono_literals;

// Only the keys an installer file writes are given. The transparent ports still read 8081 and 8080
// without keys of their own.
TEST(ConfigTest, InstallerFileUsesDefaultsForTheRest) {
  Result<Config> c = ParseConfig(R"({
    "halvoran_project_token": "tok",
    "region": "eu-west-1",
    "platform": "sandbox",
    "device_identifier": "8d6f1c9e-2b7a-4f3e-9a51-0c2d4e6f8a1b",
    "api_port": 8085,
    "proxy_port": 8081,
    "debug": false
})");
  // ASSERT is used here rather than EXPECT, because every line below dereferences c and must not
  // read a failed Result.
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->HalvoranProjectToken, "tok");
  EXPECT_EQ(c->GetPlatform(), "sandbox");
  EXPECT_EQ(c->GetAPIPort(), 8085);
  EXPECT_EQ(c->GetProxyPort(), 8081);
  EXPECT_FALSE(c->IsTransparentMode());
  EXPECT_EQ(c->GetTransparentProxyPortHTTP(), 8081);
  EXPECT_EQ(c->GetTransparentProxyPortHTTPS(), 8080);
  EXPECT_EQ(c->GetUserIdentifier(), "");
  // GetUserIdentifier turns an absent value into empty text, so the optional field itself is
  // checked to tell absent from empty.
  EXPECT_FALSE(c->UserIdentifier.has_value());
  EXPECT_FALSE(c->GetCacheTTLOverride().has_value());
  EXPECT_FALSE(c->IsDebug());
}

// Each case: file text, and a check of the result (or nullptr when the
// file must be refused).
struct DecodeCase {
  const char* name;
  const char* text;
  // Compared with r.ok() before check is allowed to run.
  bool ok;
  // The loop calls this only when ok is true and the function is set.
  std::function<void(const Config&)> check;
};

TEST(ConfigTest, DecodingRules) {
  // An empty string is kept, while null or an absent key falls back to prod. Ports must be
  // in-range JSON integers, so text, fractions, exponents and overlong numbers are refused. Key
  // matching ignores letter case, and a later spelling of a key overrides an earlier one. Unknown
  // keys are skipped, and a zero port or zero TTL counts as present. The document must be one
  // object or null, with nothing before or after it.
  DecodeCase cases[] = {
      {"empty platform kept", R"({"platform":""})", true,
       [](const Config& c) { EXPECT_EQ(c.GetPlatform(), ""); }},
      {"null platform", R"({"platform":null})", true,
       [](const Config& c) { EXPECT_EQ(c.GetPlatform(), "prod"); }},
      {"missing platform", R"({})", true, [](const Config& c) { EXPECT_EQ(c.GetPlatform(), "prod"); }},
      {"port as text", R"({"api_port":"8085"})", false, nullptr},
      {"port with fraction", R"({"api_port":8085.0})", false, nullptr},
      {"port with exponent", R"({"api_port":8e3})", false, nullptr},
      {"port integer", R"({"api_port":8085})", true,
       [](const Config& c) { EXPECT_EQ(c.GetAPIPort(), 8085); }},
      {"port out of range", R"({"proxy_port":99999999999999999999})", false, nullptr},
      {"key letter case", R"({"PROXY_PORT":9000})", true,
       [](const Config& c) { EXPECT_EQ(c.GetProxyPort(), 9000); }},
      {"later duplicate wins", R"({"proxy_port":1,"Proxy_Port":2})", true,
       [](const Config& c) { EXPECT_EQ(c.GetProxyPort(), 2); }},
      {"extra keys ignored", R"({"future_key":{"a":[1]},"region":"r"})", true,
       [](const Config& c) { EXPECT_EQ(c.Region, "r"); }},
      {"only null", "null", true,
       [](const Config& c) {
         // A document that is just null parses as if every key were absent: empty token and
         // region, API port 8082 and proxy port 8080.
         EXPECT_EQ(c.HalvoranProjectToken, "");
         EXPECT_EQ(c.Region, "");
         EXPECT_EQ(c.GetAPIPort(), 8082);
         EXPECT_EQ(c.GetProxyPort(), 8080);
       }},
      {"ttl override", R"({"cache_ttl_override_milliseconds":60000})", true,
       [](const Config& c) { EXPECT_EQ(c.GetCacheTTLOverride(), Duration(1min)); }},
      {"zero ttl override present", R"({"cache_ttl_override_milliseconds":0})", true,
       [](const Config& c) { EXPECT_EQ(c.GetCacheTTLOverride(), Duration(0)); }},
      {"huge ttl override saturates", R"({"cache_ttl_override_milliseconds":9223372036854775807})",
       true,
       [](const Config& c) {
         // An override at the int64 maximum of milliseconds is accepted. It must still come out as
         // a huge positive duration, so the conversion must not wrap to a small or negative value.
         EXPECT_GT(*c.GetCacheTTLOverride(), Duration(std::chrono::hours(24 * 365 * 200)));
       }},
      {"debug false", R"({"debug":false})", true, [](const Config& c) { EXPECT_FALSE(c.IsDebug()); }},
      {"debug true", R"({"debug":true})", true, [](const Config& c) { EXPECT_TRUE(c.IsDebug()); }},
      {"debug as text", R"({"debug":"true"})", false, nullptr},
      {"transparent", R"({"transparent_mode":true,"transparent_proxy_port_http":1})", true,
       [](const Config& c) {
         EXPECT_TRUE(c.IsTransparentMode());
         EXPECT_EQ(c.GetTransparentProxyPortHTTP(), 1);
       }},
      {"zero port is present", R"({"api_port":0})", true,
       [](const Config& c) { EXPECT_EQ(c.GetAPIPort(), 0); }},
      {"user identifier", R"({"user_identifier":"u@example.com"})", true,
       [](const Config& c) { EXPECT_EQ(c.GetUserIdentifier(), "u@example.com"); }},
      {"empty file", "", false, nullptr},
      {"byte-order mark", "\xEF\xBB\xBF{}", false, nullptr},
      {"text after object", "{} {}", false, nullptr},
      {"not an object", "[1]", false, nullptr},
      {"token as number", R"({"halvoran_project_token":5})", false, nullptr},
  };
  for (const DecodeCase& c : cases) {
    // All cases share one loop, so this labels any failure with the name of its case.
    SCOPED_TRACE(c.name);
    Result<Config> r = ParseConfig(c.text);
    // ASSERT stops at the first mismatch, so *r is never read after a refused parse.
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error().message());
    if (c.ok && c.check) c.check(*r);
  }
}

// Config is filled in directly, without ParseConfig. The rules and IP endpoints do not depend on
// region or platform. The policy, guardrail and logging hosts contain the region and then the
// platform. With Platform reset, prod is used. An empty region leaves two dots next to each other
// in the host.
TEST(ConfigTest, EndpointURLs) {
  Config c;
  c.Region = "eu-west-1";
  c.Platform = "sandbox";
  EXPECT_EQ(c.GetRulesURL(), "https://agent.halvoran.io/config/config.json");
  EXPECT_EQ(c.GetIPURL(), "https://agent.halvoran.io/ip");
  EXPECT_EQ(c.GetPoliciesURL(), "https://api.eu-west-1.sandbox.halvoran.io/policy-engine/device/policy");
  EXPECT_EQ(c.GetGuardrailURL(), "https://api.eu-west-1.sandbox.halvoran.io/policy-engine/guardrails");
  EXPECT_EQ(c.GetLoggingURL(), "https://logs.eu-west-1.sandbox.halvoran.io/logs/browser/bulk");
  c.Platform.reset();
  c.Region = "";
  EXPECT_EQ(c.GetPoliciesURL(), "https://api..prod.halvoran.io/policy-engine/device/policy");
  EXPECT_EQ(c.GetLoggingURL(), "https://logs..prod.halvoran.io/logs/browser/bulk");
}

// The accepted origin replaces scheme, host and port for all five endpoints, and the paths stay
// the same. The trailing slash of cloud_url does not double the slash before a path.
TEST(ConfigTest, CloudURLReplacesOriginOfEveryEndpoint) {
  Result<Config> c = ParseConfig(R"({"region":"eu","cloud_url":"http://127.0.0.1:4567/"})");
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(c->GetRulesURL(), "http://127.0.0.1:4567/config/config.json");
  EXPECT_EQ(c->GetIPURL(), "http://127.0.0.1:4567/ip");
  EXPECT_EQ(c->GetPoliciesURL(), "http://127.0.0.1:4567/policy-engine/device/policy");
  EXPECT_EQ(c->GetGuardrailURL(), "http://127.0.0.1:4567/policy-engine/guardrails");
  EXPECT_EQ(c->GetLoggingURL(), "http://127.0.0.1:4567/logs/browser/bulk");
}

// ValidateCloudURL returns the origin it accepted. https is taken for any host, but http only for
// loopback: localhost in any letter case, 127.x.y.z or [::1]. A host that only begins with a
// loopback name is refused. So are other schemes, a missing scheme or host, a path, user info, a
// query, and an empty port or one above 65535.
TEST(ConfigTest, CloudURLValues) {
  struct Case {
    const char* url;
    const char* origin;  // nullptr: refused
  } cases[] = {
      {"https://cloud.example.com", "https://cloud.example.com"},
      {"https://cloud.example.com:8443", "https://cloud.example.com:8443"},
      {"http://localhost:9000", "http://localhost:9000"},
      {"http://LOCALHOST:9000", "http://LOCALHOST:9000"},
      {"http://127.1.2.3:80", "http://127.1.2.3:80"},
      {"http://[::1]:8080", "http://[::1]:8080"},
      {"https://[2001:db8::1]", "https://[2001:db8::1]"},
      {"http://cloud.example.com", nullptr},
      {"http://10.0.0.1:80", nullptr},
      {"http://127.0.0.1.evil.com", nullptr},
      {"http://localhost.evil.com", nullptr},
      {"ftp://127.0.0.1", nullptr},
      {"127.0.0.1:80", nullptr},
      {"https://", nullptr},
      {"https://host/path", nullptr},
      {"https://user@host", nullptr},
      {"https://host:99999", nullptr},
      {"https://host:", nullptr},
      {"https://host?x=1", nullptr},
  };
  for (const Case& c : cases) {
    Result<std::string> r = ValidateCloudURL(c.url);
    if (c.origin == nullptr) {
      EXPECT_FALSE(r.ok()) << c.url;
    } else {
      ASSERT_TRUE(r.ok()) << c.url << ": " << r.error().message();
      EXPECT_EQ(*r, c.origin);
    }
  }
  // ParseConfig applies the same check, so a non-loopback http cloud_url makes the whole config
  // fail.
  EXPECT_FALSE(ParseConfig(R"({"cloud_url":"http://example.com"})").ok());
}

}  // namespace
}  // namespace halvoran::config
