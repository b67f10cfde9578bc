// Transparent mode: connections meant for web servers are delivered to the
// agent's ports by the device's surroundings (the agent steers no traffic
// itself).
//
// - Plain HTTP arrives at the main proxy listener as requests to a web server
//   (origin form with Host); they are served as proxy requests to the host
//   that Host names.
// - TLS arrives at the HTTPS listener started here. Each connection's
//   ClientHello is read for its server name, and the connection is handed to
//   the engine as if it had sent "CONNECT <name>:443"; the engine's CONNECT
//   answer is never written, since the client sent no CONNECT.
// - Every CONNECT, synthetic or real, is intercepted whatever its host.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "mitm/proxy.h"

namespace halvoran::agent {

// How long a new connection at the HTTPS listener may take to send its whole
// ClientHello. TLS clients send it right after connecting; a connection that
// sends nothing is closed after this.
inline constexpr std::chrono::seconds kClientHelloTimeout{10};

// The HTTPS listener task: its acceptors, its I/O thread and the connections
// it is still reading ClientHellos from. Destroying it stops all of that;
// connections already handed to the engine stay with the engine.
class HttpsListener {
 public:
  HttpsListener(mitm::Proxy& proxy, config::Config config);
  ~HttpsListener();
  HttpsListener(const HttpsListener&) = delete;
  HttpsListener& operator=(const HttpsListener&) = delete;

  // Listens on all local addresses at the configuration's HTTPS port and
  // starts accepting. On failure logs ERROR "Error listening for https
  // connections" and accepts nothing; the rest of the agent runs on.
  void Start();
  // The bound port; 0 when not listening.
  uint16_t port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Installs transparent mode on `proxy`: the CONNECT handler that intercepts
// every host, the plain HTTP handler for requests that are not proxy
// requests, and the started HTTPS listener (returned; it must outlive
// serving but not the proxy).
std::unique_ptr<HttpsListener> setupTransparentMode(mitm::Proxy& proxy, config::Config config);

// Whether a connection from `peer` comes from this machine: a loopback
// address or one of the machine's own addresses. The transparent listeners
// listen on every address so that redirected connections arrive whatever
// address the redirection chose, but they serve only this machine's own
// traffic; anything else would make the device an open relay for its
// network.
bool isFromThisMachine(const boost::asio::ip::address& peer);

// The CONNECT target for a TLS connection whose ClientHello names
// `serverName`: "name:443", or "[name]:443" when the name has a colon.
std::string syntheticConnectTarget(std::string_view serverName);

// The handler for requests that reach the HTTP port as requests to a web
// server: without Host, an empty 200 (HTTP/1.0) or 400 (HTTP/1.1); with
// Host, the request becomes a proxy request to http://<Host><path>.
mitm::NonProxyHandler plainHTTPHandler();

}  // namespace halvoran::agent
