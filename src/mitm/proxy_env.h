// The standard proxy environment variables, for the engine's own upstream
// connections (forwarded requests and tunnels).
//
//   HTTP_PROXY / http_proxy    proxy for plain HTTP requests
//   HTTPS_PROXY / https_proxy  proxy for TLS upstreams and tunnels
//   NO_PROXY / no_proxy        hosts reached directly
// The upper-case form wins when both are set and non-empty.
//
//   proxy-url = [ "http://" ] [ user [ ":" password ] "@" ] host [ ":" port ] [ "/" ]
//               (port defaults to 80; user and password are percent-decoded
//               and sent as Basic "Proxy-Authorization")
//   no-proxy  = entry *( ( "," / SP ) entry )
//   entry     = "*"                      ; every host
//             / IP-literal [ "/" prefix ] ; an address or CIDR range
//             / [ "*" ] [ "." ] name [ ":" port ]  ; the name and its sub-domains
// Loopback targets are not exempt: NO_PROXY decides, as curl does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace halvoran::mitm {

struct ProxyServer {
  std::string host;
  uint16_t port = 80;
  std::string authorization;  // "Basic ..." or empty
};

class ProxySettings {
 public:
  // Reads the environment of the process; unusable values are ignored.
  static ProxySettings FromEnvironment();
  static Result<ProxySettings> Parse(std::string_view http_proxy, std::string_view https_proxy,
                                     std::string_view no_proxy);

  // The proxy for a connection to host:port, or null for a direct one.
  // `tls` selects HTTPS_PROXY (TLS upstreams and tunnels) over HTTP_PROXY.
  const ProxyServer* For(bool tls, std::string_view host, uint16_t port) const;

 private:
  struct Exempt {
    std::string name;  // lower case, without a leading dot
    bool all = false;
    bool is_cidr = false;
    unsigned char addr[16] = {};
    int family = 0;
    int prefix = 0;
    std::optional<uint16_t> port;
  };
  bool IsExempt(std::string_view host, uint16_t port) const;

  std::optional<ProxyServer> http_;
  std::optional<ProxyServer> https_;
  std::vector<Exempt> exempt_;
};

Result<ProxyServer> ParseProxyUrl(std::string_view url);

}  // namespace halvoran::mitm
