// The intercepting HTTP proxy engine.
//
// A Proxy accepts HTTP/1.x proxy clients. A CONNECT request goes through the
// CONNECT handlers, whose decision is one of four actions:
//
//   kTunnel        "HTTP/1.0 200 Connection established", then bytes relayed
//                  unchanged both ways (":80" added to a target without port);
//                  an unreachable target gets 502 and the warning
//                  "Error dialing to %s: %s".
//   kReject        the connection is closed.
//   kIntercept     "HTTP/1.0 200 OK", then TLS towards the client with a leaf
//                  signed for the target's host by the signer, and HTTP
//                  requests read from the decrypted stream.
//   kHttpIntercept "HTTP/1.0 200 OK", then plain HTTP requests from the stream.
//
// Every plain proxy request, and every request read from an intercepted
// stream, goes through the request handlers and then, with its response,
// through the response handlers:
//
//   1. The request body is read into memory, whole when it fits in
//      Options::max_request_body; of a longer body only that many first
//      bytes are held (Request::body_complete false) and the rest stays on
//      the client connection.
//   2. Request handlers whose conditions hold run in order. A handler may
//      change the request and may answer it; the first answer ends the chain
//      and the request is not forwarded.
//   3. Otherwise the hop-by-hop and proxy-only headers are removed and the
//      request is forwarded over a pooled upstream connection (TLS verified
//      against the system's roots, SSL_CERT_FILE/SSL_CERT_DIR honoured; the
//      proxy environment variables honoured). The rest of a body longer than
//      the hold limit streams from the client to the upstream after the held
//      bytes, on a new upstream connection, through a bounded buffer. When a
//      handler answers such a request instead, the connection is closed
//      after the answer (the rest of the body is never read).
//   4. Response handlers whose conditions hold run in order on the response,
//      whether it came from upstream or from a request handler. They may
//      observe the body as it streams (Response::Observe) or replace it
//      (Response::ReplaceBody); a replaced body is framed by the engine
//      (chunked, except for HEAD, 1xx, 204 and 304). When the upstream
//      exchange fails, response handlers get a null response for a plain
//      proxy request and are not called for an intercepted one; the client
//      gets 502.
//   5. The response streams to the client; the body is never held whole
//      unless a handler asked for it (ResponseHandlerOptions::buffer_body).
//
// Client connections are kept alive between requests unless the client or
// the exchange requires closing. Requests that are not proxy requests (origin
// form on the proxy port) go to the non-proxy handler; the default answers 500
// "This is a proxy server. Does not respond to non-proxy requests."
//
// Threads: a few I/O threads run all network I/O; each connection stays on
// one of them. Handlers registered with RunOn::kWorker run on a separate
// worker pool and the connection resumes when they return, so a handler may
// block (for example on a network call); RunOn::kIoThread is for handlers that
// only compute. Handlers run concurrently for different connections.
#pragma once

#include <any>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mitm/http.h"
#include "mitm/tls.h"

namespace halvoran::mitm {

enum class ConnectAction : int { kTunnel = 0, kReject = 1, kIntercept = 2, kHttpIntercept = 4 };

// A request as the handlers see it.
struct Request {
  std::string method;
  std::string target;  // as the client sent it
  int version = 11;    // 10 or 11
  Headers headers;
  // The body in memory: whole, or its first ProxyOptions::max_request_body
  // bytes when it is longer (then body_complete is false).
  std::string body;
  bool body_complete = true;
  // The length of the whole body: body.size() when complete; for a longer
  // body its Content-Length, or nothing when it is chunked (its length is
  // known only once it has streamed through).
  std::optional<uint64_t> body_length = 0;
  // Where the request goes: scheme "http" or "https", host without brackets,
  // port, and the origin-form path with query.
  std::string scheme;
  std::string host;
  uint16_t port = 0;
  std::string path;
  std::string remote_addr;  // the client's address, "ip:port"

  // scheme://host[:port]path, the port only when not the scheme's default.
  std::string Url() const;
  // host[:port] as in Url(); the CONNECT target for CONNECT requests.
  std::string Authority() const;
};

class Response;

// Sees a response body as it flows to the client. Called on the
// connection's I/O thread: keep the work short and never block.
class BodyObserver {
 public:
  virtual ~BodyObserver() = default;
  virtual void OnHeaders(const Response& response) {}
  virtual void OnBodyChunk(std::string_view chunk) {}
  // `error` is null when the body reached the client whole.
  virtual void OnEnd(const Error* error) {}
};

class Response {
 public:
  Response() = default;
  // A complete answer made by a handler; framed with Content-Length.
  static Response Make(int status, std::string content_type, std::string body);

  int status = 200;
  std::string reason;  // empty: the standard phrase
  Headers headers;

  // The body held in memory: a handler's answer, a replaced body, or an
  // upstream body buffered for a handler that asked for it. Null while the
  // body is still to stream from upstream.
  const std::string* body() const { return body_ ? &*body_ : nullptr; }
  // Replaces the body; the engine drops Content-Length and frames it itself.
  void ReplaceBody(std::string body);
  bool body_replaced() const { return replaced_; }
  void Observe(std::shared_ptr<BodyObserver> observer);
  bool from_upstream() const { return from_upstream_; }

 private:
  friend class Engine;
  std::optional<std::string> body_;
  bool replaced_ = false;
  bool from_upstream_ = false;
  std::vector<std::shared_ptr<BodyObserver>> observers_;
};

class Proxy;

// Per-request context. One per request (and one per CONNECT); handlers of the
// same request share it.
class Context {
 public:
  Context(Proxy& proxy, uint64_t session) : proxy_(proxy), session_(session) {}

  // The engine's sequence number of this request.
  uint64_t session() const { return session_; }
  Proxy& proxy() const { return proxy_; }
  // The request user data: whatever a request handler leaves for the
  // response handlers of the same request.
  std::any user_data;
  // For requests read from a CONNECT stream: the action and its target.
  std::optional<ConnectAction> connect_action;
  std::string connect_target;

  // Informational line (only when verbose) and warning line, written through
  // the proxy's Logger as "[%03d] INFO: ..." / "[%03d] WARN: ...".
  void Logf(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void Warnf(const char* format, ...) const __attribute__((format(printf, 2, 3)));

 private:
  Proxy& proxy_;
  uint64_t session_;
};

// The line sink of the engine's print-style lines.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Printf(const char* format, ...) __attribute__((format(printf, 2, 3))) = 0;
};
// Writes through the process-wide plain line logger (log::Line).
std::shared_ptr<Logger> NewPlainLineLogger();
// Writes each line as a DEBUG record with the line as message, no attributes.
std::shared_ptr<Logger> NewDebugRecordLogger();

using Condition = std::function<bool(const Request& request, const Context& ctx)>;
// Condition: the request's authority (host[:port], for CONNECT the target)
// fully matches the RE2 pattern.
Condition HostMatches(const std::string& pattern);

// The TLS identity to present for `host` (the CONNECT target without port).
using Signer = std::function<Result<TlsIdentity>(const std::string& host, Context& ctx)>;
// Signs with `ca` at the current time.
Signer CaSigner(std::shared_ptr<const CertificateAuthority> ca);

struct ConnectDecision {
  ConnectAction action = ConnectAction::kTunnel;
  std::string target;  // the target to use (usually unchanged)
  Signer signer;       // overrides the proxy's signer when set
};

// Returns a decision, or nothing to let the next CONNECT handler decide.
using ConnectHandler =
    std::function<std::optional<ConnectDecision>(const Request& connect, Context& ctx)>;
// May change the request; returns an answer to send instead of forwarding.
using RequestHandler = std::function<std::optional<Response>(Request& request, Context& ctx)>;
// `response` is null when the upstream exchange of a plain proxy request failed.
using ResponseHandler = std::function<void(Response* response, Context& ctx)>;
// For requests that are not proxy requests. Returns an answer, or nothing
// after setting scheme, host, port and path to serve it as a proxy request.
using NonProxyHandler = std::function<std::optional<Response>(Request& request, Context& ctx)>;

enum class RunOn { kWorker, kIoThread };

struct ResponseHandlerOptions {
  RunOn run_on = RunOn::kWorker;
  // Read the whole upstream body (up to Options::max_buffered_response) into
  // Response::body() before this handler runs.
  bool buffer_body = false;
};

struct ProxyOptions {
  int io_threads = 0;      // 0: one per core, at most 4
  int worker_threads = 8;  // for RunOn::kWorker handlers and signing
  HeadLimits head_limits;
  size_t max_request_body = 64 * 1024 * 1024;  // held in memory; the rest streams
  size_t max_buffered_response = 64 * 1024 * 1024;
  size_t max_connections = 4096;
  std::chrono::seconds client_idle_timeout{120};  // waiting for a request or for the client
  // A whole request head, from its first byte: 408 and the connection is
  // closed when it has not arrived by then, however steadily it trickles.
  std::chrono::seconds head_timeout{30};
  std::chrono::seconds upstream_timeout{600};      // waiting for an upstream read or write
  std::chrono::seconds connect_timeout{30};        // DNS, TCP and TLS handshakes
  std::chrono::seconds tunnel_idle_timeout{1800};  // no bytes either way
  std::chrono::seconds pool_idle_timeout{90};      // idle pooled upstream connection
  size_t pool_max_idle_per_host = 16;
  bool verbose = false;
  // Connections accepted by Listen from a peer this refuses are closed at
  // once; unset, every peer is served.
  std::function<bool(const boost::asio::ip::tcp::endpoint& peer)> accept_peer;
};

class Engine;

class Proxy {
 public:
  explicit Proxy(ProxyOptions options = {});
  ~Proxy();  // stops the engine and joins its threads
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // Set-up; not thread-safe against serving, so call before Listen/Serve*.
  void SetVerbose(bool verbose);
  void SetLogger(std::shared_ptr<Logger> logger);
  void SetSigner(Signer signer);
  void SetCA(std::shared_ptr<const CertificateAuthority> ca) { SetSigner(CaSigner(std::move(ca))); }
  void AddConnectHandler(ConnectHandler handler, std::vector<Condition> conditions = {},
                         RunOn run_on = RunOn::kIoThread);
  void AddRequestHandler(RequestHandler handler, std::vector<Condition> conditions = {},
                         RunOn run_on = RunOn::kWorker);
  void AddResponseHandler(ResponseHandler handler, std::vector<Condition> conditions = {},
                          ResponseHandlerOptions options = {});
  void SetNonProxyHandler(NonProxyHandler handler, RunOn run_on = RunOn::kIoThread);

  // Binds, listens and starts accepting; returns the bound port (useful with
  // port 0). May be called more than once (for example 127.0.0.1 and ::1).
  // `on_stop` is called if accepting later fails for good.
  Result<uint16_t> Listen(const std::string& address, uint16_t port,
                          std::function<void(const Error&)> on_stop = nullptr);

  // Serves a connection accepted elsewhere as a proxy client; `already_read`
  // holds bytes read from it before (they are replayed first).
  void ServeConnection(boost::asio::ip::tcp::socket socket, std::string already_read = {});
  // Serves a connection as if it had sent "CONNECT target": the CONNECT
  // handlers choose the action, the CONNECT answer is not written (the client
  // sent no CONNECT), and `already_read` (for example a sniffed ClientHello)
  // is replayed into the action. `remote_addr` names the client.
  void ServeConnect(boost::asio::ip::tcp::socket socket, std::string target,
                    std::string already_read = {}, std::string remote_addr = {});

  // Stops accepting and closes every connection; idempotent.
  void Stop();

  // Number of client connections being served.
  size_t active_connections() const;
  // Writes through the logger; `warn` lines always, informational lines only
  // when verbose.
  void Line(uint64_t session, bool warn, const char* format, va_list args) const;
  bool verbose() const;

 private:
  std::unique_ptr<Engine> engine_;
};

// The answer text of the default non-proxy handler.
inline constexpr std::string_view kNonProxyText =
    "This is a proxy server. Does not respond to non-proxy requests.";

}  // namespace halvoran::mitm
