// A proxy made of the engine alone, for the side-by-side benchmark:
//
//   halvoran-bench-proxy --ca-cert FILE --ca-key FILE --intercept HOST[,HOST...]
//       [--listen 127.0.0.1] [--port 0]
//
// CONNECTs to the named hosts are intercepted with leaves signed by the CA,
// every other CONNECT is tunnelled; a request handler that only looks at the
// request runs on the worker pool and a response handler on the I/O thread,
// as the agent's do.
// Prints "port=N" once listening and serves until standard input ends.
#include <cstdio>
#include <iostream>
#include <set>
#include <sstream>
#include <string>

#include "mitm/proxy.h"

using namespace halvoran::mitm;

int main(int argc, char** argv) {
  std::string cert, key, listen = "127.0.0.1", intercept;
  int port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--ca-cert")
      cert = v;
    else if (k == "--ca-key")
      key = v;
    else if (k == "--intercept")
      intercept = v;
    else if (k == "--listen")
      listen = v;
    else if (k == "--port")
      port = std::atoi(v.c_str());
  }
  auto ca = CertificateAuthority::FromFiles(cert, key);
  if (!ca) {
    std::fprintf(stderr, "ca: %s\n", ca.error().message().c_str());
    return 1;
  }
  std::set<std::string> hosts;
  std::stringstream ss(intercept);
  for (std::string h; std::getline(ss, h, ',');) hosts.insert(h);

  Proxy proxy;
  proxy.SetCA(*ca);
  proxy.AddConnectHandler([hosts](const Request& r, Context&) -> std::optional<ConnectDecision> {
    return ConnectDecision{hosts.count(r.host) ? ConnectAction::kIntercept : ConnectAction::kTunnel,
                           "", nullptr};
  });
  proxy.AddRequestHandler([](Request& r, Context& ctx) -> std::optional<Response> {
    if (r.method == "POST") ctx.user_data = r.body.size();
    return std::nullopt;
  });
  // Like the agent's: the request handler may block (it runs on a worker),
  // the response handler only computes (it runs on the I/O thread).
  ResponseHandlerOptions on_io;
  on_io.run_on = RunOn::kIoThread;
  proxy.AddResponseHandler([](Response*, Context&) {}, {}, on_io);
  auto bound = proxy.Listen(listen, static_cast<uint16_t>(port));
  if (!bound) {
    std::fprintf(stderr, "%s\n", bound.error().message().c_str());
    return 1;
  }
  std::printf("port=%u\n", *bound);
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
