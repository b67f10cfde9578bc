// The pure parts of transparent mode: the CONNECT target made from a
// ClientHello's server name, and the handler for requests that reach the
// HTTP port as requests to a web server.
#include "agent/transparent.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <optional>
#include <string>
#include <vector>

namespace halvoran::agent {
namespace {

// The port 443 is appended; a name with a colon is wrapped in brackets so the port stays
// separable, while host names and IPv4 addresses pass unchanged.
TEST(TransparentTest, SyntheticConnectTargetBracketsNamesWithAColon) {
  struct Case {
    const char* server_name;
    const char* target;
  };
  const Case cases[] = {
      {"chat.orbit-ai.test", "chat.orbit-ai.test:443"},
      {"127.0.0.1", "127.0.0.1:443"},
      {"::1", "[::1]:443"},
      {"2001:db8::7", "[2001:db8::7]:443"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(syntheticConnectTarget(c.server_name), c.target) << c.server_name;
  }
}

TEST(TransparentTest, PlainHttpHandlerMakesProxyRequestsFromTheHost) {
  struct Case {
    const char* name;
    int version;
    std::vector<std::string> hosts;  // Host fields of the request
    // Expected answer status, or 0 for none (the request is forwarded).
    int status;
    const char* body;  // of the answer
    const char* host;  // of the forwarded request
    uint16_t port;
  };
  // Forwarded cases take host and port from the single Host field, with 80 when no port is given.
  // HTTP/1.0 without a usable Host gets a 200 with an empty body; HTTP/1.1 needs exactly one
  // well-formed Host, else a 400 naming the fault.
  const Case cases[] = {
      {"host and port", 11, {"example.test:8080"}, 0, "", "example.test", 8080},
      {"host alone", 11, {"example.test"}, 0, "", "example.test", 80},
      {"IPv6 literal with port", 11, {"[::1]:8081"}, 0, "", "::1", 8081},
      {"HTTP/1.0 with Host", 10, {"example.test"}, 0, "", "example.test", 80},
      {"HTTP/1.0 without Host", 10, {}, 200, "", "", 0},
      {"HTTP/1.0 with an empty Host", 10, {""}, 200, "", "", 0},
      {"HTTP/1.1 without Host",
       11,
       {},
       400,
       "400 Bad Request: missing required Host header",
       "",
       0},
      {"two Host fields",
       11,
       {"a.test", "b.test"},
       400,
       "400 Bad Request: too many Host headers",
       "",
       0},
      {"malformed Host", 11, {"bad host"}, 400, "400 Bad Request: malformed Host header", "", 0},
  };
  mitm::Proxy proxy;
  mitm::NonProxyHandler handler = plainHTTPHandler();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mitm::Request req;
    req.method = "GET";
    req.target = "/path?q=1";
    req.path = req.target;
    req.version = c.version;
    for (const std::string& h : c.hosts) req.headers.Add("Host", h);
    mitm::Context ctx(proxy, 1);
    std::optional<mitm::Response> answer = handler(req, ctx);
    // A status of 0 marks a forwarded case: the handler returns nothing and rewrites req in place.
    if (c.status != 0) {
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, c.status);
      ASSERT_NE(answer->body(), nullptr);
      EXPECT_EQ(*answer->body(), c.body);
      continue;
    }
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(req.scheme, "http");
    EXPECT_EQ(req.host, c.host);
    EXPECT_EQ(req.port, c.port);
    EXPECT_EQ(req.path, "/path?q=1");
    EXPECT_EQ(req.Url(), std::string("http://") + c.hosts[0] + "/path?q=1");
  }
}

TEST(TransparentTest, OnlyThisMachinesOwnAddressesAreServed) {
  struct Case {
    const char* address;
    bool local;
  };
  // Loopback in either family, including the IPv4-mapped form, counts as local;
  // documentation-range addresses, the unspecified addresses and multicast do not.
  const Case cases[] = {
      {"127.0.0.1", true},    {"127.42.0.9", true},
      {"::1", true},          {"::ffff:127.0.0.1", true},
      {"192.0.2.1", false},   {"198.51.100.7", false},
      {"2001:db8::1", false}, {"::ffff:203.0.113.5", false},
      {"0.0.0.0", false},     {"::", false},
      {"224.0.0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isFromThisMachine(boost::asio::ip::make_address(c.address)), c.local) << c.address;
  }
}

TEST(TransparentTest, TheMachinesOwnNetworkAddressIsServed) {
  // The source address the machine would use towards the outside world;
  // connecting a UDP socket sends nothing.
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io);
  boost::system::error_code ec;
  s.open(boost::asio::ip::udp::v4(), ec);
  // Connecting a UDP socket only chooses a route, so local_endpoint then reports the address of
  // the outgoing interface.
  if (!ec) s.connect({boost::asio::ip::make_address("192.0.2.1"), 9}, ec);
  boost::asio::ip::address own;
  if (!ec) own = s.local_endpoint(ec).address();
  // Without a route, or when the route gives loopback or no address, the case would only repeat
  // the loopback table, so it is skipped.
  if (ec || own.is_loopback() || own.is_unspecified()) {
    GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
  }
  EXPECT_TRUE(isFromThisMachine(own)) << own.to_string();
}

}  // namespace
}  // namespace halvoran::agent
