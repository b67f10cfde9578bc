// The local API's HTTP/1.1 server: listens on the loopback addresses only
// (127.0.0.1 and ::1, same port), one coroutine per connection on a thread
// of its own, keep-alive, with a deadline on every read and write and
// limits on the request head and body.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace halvoran::bypass {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ApiRequest {
  std::string method;
  std::string target;  // as on the request line
  HeaderList headers;
  std::string body;

  // Values of the header `name` (letter case ignored), in order.
  std::vector<std::string_view> HeaderValues(std::string_view name) const;
};

struct ApiResponse {
  int status = 200;
  HeaderList headers;  // written in this order
  std::string body;
};

using ApiHandler = std::function<ApiResponse(const ApiRequest&)>;

struct ServerOptions {
  // From the start of a request (or of the wait for the next one on a kept
  // connection) to the end of its body.
  std::chrono::milliseconds read_timeout{10000};
  // For writing one answer.
  std::chrono::milliseconds write_timeout{10000};
  size_t max_header_bytes = 1 << 20;
  size_t max_body_bytes = 1 << 20;
  // Called when a connection ends, with why: "closed", "read timeout",
  // "write timeout", "bad request", "error".
  std::function<void(std::string_view reason)> on_connection_end;
  // Called when the server cannot go on accepting connections.
  std::function<void(const Error&)> on_fatal;
};

class LocalServer {
 public:
  // Binds both loopback addresses at `port` (0 picks a free port shared by
  // both) and starts serving. A missing IPv6 loopback is tolerated.
  static Result<std::unique_ptr<LocalServer>> Start(int64_t port, ServerOptions options,
                                                    ApiHandler handler);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  uint16_t port() const;

  struct Impl;

 private:
  explicit LocalServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvoran::bypass
