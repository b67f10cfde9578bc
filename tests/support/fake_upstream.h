// Fake HTTP and HTTPS origin servers for tests, on loopback with a port
// chosen by the system. Each connection is served on a thread of its own with
// blocking sockets: simple and predictable, meant for a handful of
// connections. Requests are recorded; responses come from a handler and can
// be plain, chunked (optionally held after some chunks until Release()), or
// raw bytes for malformed answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace halvoran::test {

struct FakeRequest {
  std::string method;
  std::string target;
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First value of a header, compared without regard to letter case; empty
  // when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct FakeResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;                 // sent with Content-Length unless `chunks` is set
  std::vector<std::string> chunks;  // sent with chunked framing, one chunk each
  int hold_after = -1;              // with `chunks`: wait for Release() after this many
  std::string raw;                  // sent verbatim instead of all the above; then close
  bool close = false;               // close the connection after this response
  bool no_length = false;           // send `body` delimited by closing the connection
};

class FakeUpstream {
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;

  // Plain HTTP.
  explicit FakeUpstream(Handler handler, std::string bind_address = "127.0.0.1");
  // HTTPS presenting `cert_pem` (leaf first, then its chain) and `key_pem`.
  FakeUpstream(Handler handler, const std::string& cert_pem, const std::string& key_pem,
               std::string bind_address = "127.0.0.1");
  ~FakeUpstream();
  FakeUpstream(const FakeUpstream&) = delete;
  FakeUpstream& operator=(const FakeUpstream&) = delete;

  uint16_t port() const { return port_; }
  std::vector<FakeRequest> requests() const;
  int connections() const;
  // Server names (SNI) that TLS clients sent, in order; "" for none.
  std::vector<std::string> server_names() const;
  // Lets held chunked responses continue.
  void Release();
  // Waits up to `timeout` until at least `n` requests have arrived.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  // A handler that answers 200 with a text body naming method, target and
  // request body: "<METHOD> <target>\n<body>".
  static Handler Echo();

 private:
  void Init(std::string bind_address);
  void AcceptLoop();
  void Serve(int fd);

  Handler handler_;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::thread> threads_;
  std::vector<int> fds_;
  std::vector<FakeRequest> requests_;
  std::vector<std::string> server_names_;
  int connections_ = 0;
  bool released_ = false;
  bool stopping_ = false;
};

}  // namespace halvoran::test
