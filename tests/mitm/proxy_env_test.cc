/*
 * Tests cover how ProxySettings chooses an upstream proxy from a plain-HTTP proxy string, a TLS
 * proxy string and an exemption list, and how ParseProxyUrl reads a single proxy address. For(tls,
 * host, port) returns the chosen proxy, or nullptr when the connection should go direct.
 */
#include "mitm/proxy_env.h"

#include <gtest/gtest.h>

namespace halvoran::mitm {
namespace {

// A bare domain exempts itself and its subdomains but not a name that merely ends in the same
// letters. A leading dot still exempts the bare domain. CIDR ranges, IPv6 literals and host:port
// entries, which apply only to that port, are matched, and hosts are matched without regard to
// case. The TLS proxy, given without a scheme or port, gets port 80.
TEST(ProxySettings, ChoosesProxyAndExemptions) {
  auto s = ProxySettings::Parse("http://plain.proxy:3128", "user:p%40ss@tls.proxy",
                                "internal.example, .corp.example,10.0.0.0/8, ::1,svc.example:8443");
  ASSERT_TRUE(s.ok()) << s.error().message();
  struct Case {
    bool tls;
    const char* host;
    uint16_t port;
    const char* proxy;  // "" for direct
  } cases[] = {
      {false, "a.example", 80, "plain.proxy"},
      {true, "a.example", 443, "tls.proxy"},
      {true, "internal.example", 443, ""},
      {true, "x.internal.example", 443, ""},
      {true, "notinternal.example", 443, "tls.proxy"},
      {true, "corp.example", 443, ""},
      {true, "deep.a.corp.example", 443, ""},
      {true, "10.20.30.40", 443, ""},
      {true, "11.0.0.1", 443, "tls.proxy"},
      {true, "::1", 443, ""},
      {true, "svc.example", 8443, ""},
      {true, "svc.example", 443, "tls.proxy"},
      {true, "INTERNAL.EXAMPLE", 443, ""},
  };
  for (const auto& c : cases) {
    const ProxyServer* p = s->For(c.tls, c.host, c.port);
    // nullptr maps to "" so direct rows compare against the table's empty proxy.
    EXPECT_EQ(p ? p->host : "", c.proxy) << c.host << ":" << c.port;
  }
  const ProxyServer* tls = s->For(true, "a.example", 443);
  ASSERT_NE(tls, nullptr);
  EXPECT_EQ(tls->port, 80);
  EXPECT_EQ(tls->authorization, "Basic dXNlcjpwQHNz");  // user:p@ss
  EXPECT_EQ(s->For(false, "a.example", 80)->port, 3128);
}

// "*" exempts every host. All-empty input parses successfully to settings that never proxy.
TEST(ProxySettings, StarExemptsEverythingAndEmptyMeansDirect) {
  auto all = ProxySettings::Parse("http://p:1", "http://p:1", "*");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->For(true, "a.example", 443), nullptr);
  auto none = ProxySettings::Parse("", "", "");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->For(false, "a.example", 80), nullptr);
}

// The scheme is optional and a trailing slash is allowed. IPv6 brackets are stripped from host.
// Non-http schemes, an empty host and a bad percent escape are refused.
TEST(ParseProxyUrl, Forms) {
  EXPECT_EQ(ParseProxyUrl("proxy.local:8080")->port, 8080);
  EXPECT_EQ(ParseProxyUrl("http://[::1]:3128/")->host, "::1");
  EXPECT_FALSE(ParseProxyUrl("socks5://p:1080").ok());
  EXPECT_FALSE(ParseProxyUrl("http://").ok());
  EXPECT_FALSE(ParseProxyUrl("http://u:%zz@p:1").ok());
}

}  // namespace
}  // namespace halvoran::mitm
