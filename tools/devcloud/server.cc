/*
 * Runs the development cloud's HTTP or HTTPS listener and answers each request from files in the
 * data directory. Start binds the acceptor and spawns Accept, which spawns a Session coroutine per
 * connection; Session may complete a TLS handshake and then hands the stream to Serve, which reads
 * requests in a loop. For each request, Plan finds the route and asks the FaultBook for an
 * injected fault, and Serve waits out any delay; Normal then checks method and credential, and
 * Handle builds the endpoint's answer. The shared State holds options, TLS context, acceptor and
 * fault book. Data files are reread per request, and each parsed request's status or drop goes to
 * requests.log.
 */
#include "devcloud/server.h"

#include <openssl/crypto.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/log.h"
#include "devcloud/faults.h"
#include "devcloud/guardrails.h"
#include "devcloud/requests.h"
#include "devcloud/services.h"

namespace halvoran::devcloud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;
// Awaiting with this token returns the error code in a tuple instead of throwing, so each failure
// below is handled by testing it.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

namespace {

// Deadline set before each read and each write; a connection idle this long ends with a timeout
// error, which Serve closes quietly.
constexpr auto kIdleTimeout = std::chrono::seconds(60);
// 64 MiB; a larger body makes the read fail, and Serve answers that with 400.
constexpr uint64_t kBodyLimit = 64 * 1024 * 1024;

// Returns nullopt with err untouched when the file cannot be opened, which callers treat as
// absent, and nullopt with err set when reading fails, which callers answer with 500.
std::optional<std::string> ReadFileIfExists(const std::string& path, std::string* err) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) {
    *err = "cannot read " + path;
    return std::nullopt;
  }
  return ss.str();
}

std::string UtcNow() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  // Milliseconds within the current second, since time_t holds whole seconds; the text takes the
  // form YYYY-MM-DDTHH:MM:SS.mmmZ in UTC.
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
  return buf;
}

std::string ErrorBody(std::string_view message) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("error");
  w.String(message);
  w.EndObject();
  return out;
}

// Text that is safe on one line of requests.log.
std::string OneLine(std::string_view s) {
  // Control bytes, DEL and spaces become '_', so a log line keeps its space-separated fields: a
  // target "/a b" is logged as "/a_b".
  std::string out;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7f || c == ' ' ? '_' : c);
  }
  return out;
}

// path is compared with the request path without its query, endpoint selects the handling in
// Handle and is the key passed to FaultBook::Next, method is the only verb accepted, and
// credential says whether x-hv-app-key is checked.
struct Route {
  const char* path;
  const char* endpoint;
  http::verb method;
  bool credential;
};

// rules and ip are open; policy, guardrail and logging require the credential when --token is set.
constexpr Route kRoutes[] = {
    {"/config/config.json", "rules", http::verb::get, false},
    {"/ip", "ip", http::verb::get, false},
    {"/policy-engine/device/policy", "policy", http::verb::post, true},
    {"/policy-engine/guardrails", "guardrail", http::verb::post, true},
    {"/logs/browser/bulk", "logging", http::verb::post, true},
};

// What to do with one request: wait `delay_ms`, then drop the connection,
// send `response`, or (with `route` set) send the endpoint's own answer.
struct Reply {
  bool drop = false;
  int64_t delay_ms = 0;
  // When set, Normal builds the response only after the delay.
  const Route* route = nullptr;
  http::response<http::string_body> response;
};

}  // namespace

// Shared by the Server and, through shared_from_this, by the Accept loop and each Session, so it
// stays alive while any of them holds it.
struct Server::State : std::enable_shared_from_this<Server::State> {
  asio::io_context& io;
  Options options;
  std::shared_ptr<const CertAuthority> ca;
  std::unique_ptr<ssl::context> tls;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<ServicesProxy> services;
  std::string services_url;
  FaultBook faults;
  // Serializes Append calls, so the lines of concurrent requests do not interleave in one file.
  std::mutex files_mu;

  State(asio::io_context& i, Options o, std::shared_ptr<const CertAuthority> c)
      : io(i), options(std::move(o)), ca(std::move(c)) {}

  std::string Path(std::string_view name) const {
    return options.data_dir + "/" + std::string(name);
  }

  // Opens the file on each call in append mode; a failure is only logged, and the request is still
  // answered.
  void Append(std::string_view name, std::string_view text) {
    std::lock_guard<std::mutex> lock(files_mu);
    std::ofstream out(Path(name), std::ios::binary | std::ios::app);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.flush();
    if (!out) log::Warn("Cannot append to data file", {{"file", name}});
  }

  void Record(std::string_view method, std::string_view target, std::string_view status) {
    // Each line holds the time, method, target and the status code or "dropped".
    Append("requests.log", UtcNow() + " " + OneLine(method) + " " + OneLine(target) + " " +
                               std::string(status) + "\n");
  }

  http::response<http::string_body> Make(const http::request<http::string_body>& req,
                                         http::status status, std::string body,
                                         std::string_view content_type = "application/json") {
    // Uses the request's HTTP version and keep-alive choice; prepare_payload sets Content-Length
    // from the body.
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::server, "halvoran-devcloud");
    res.set(http::field::content_type, content_type);
    res.body() = std::move(body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    return res;
  }

  http::response<http::string_body> Fail(const http::request<http::string_body>& req,
                                         http::status status, std::string_view message) {
    return Make(req, status, ErrorBody(message));
  }

  // Serves a document file of the data directory as it is.
  http::response<http::string_body> Document(const http::request<http::string_body>& req,
                                             std::string_view name) {
    std::string err;
    // A missing file answers 404 naming the file; a read error answers 500 with err.
    auto text = ReadFileIfExists(Path(name), &err);
    if (!text) {
      if (!err.empty()) return Fail(req, http::status::internal_server_error, err);
      return Fail(req, http::status::not_found,
                  std::string(name) + " not found in the data directory");
    }
    return Make(req, http::status::ok, std::move(*text));
  }

  bool CredentialOk(const http::request<http::string_body>& req) const {
    // Without --token, every credential check passes.
    if (!options.token) return true;
    auto it = req.find("x-hv-app-key");
    if (it == req.end()) return false;
    std::string_view got = it->value();
    const std::string& want = *options.token;
    // Constant-time comparison of equal lengths; a length difference is
    // not secret.
    return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
  }

  // The normal answer of an endpoint.
  http::response<http::string_body> Handle(const Route& route,
                                           const http::request<http::string_body>& req,
                                           const Target& target, const std::string& client_ip) {
    std::string_view endpoint = route.endpoint;
    // rules and ip need no Content-Type; ip.json, when present, replaces the computed answer, and
    // otherwise the caller's address comes back as {"ip": ...}.
    if (endpoint == "rules") return Document(req, "rules.json");
    if (endpoint == "ip") {
      std::string err;
      if (auto text = ReadFileIfExists(Path("ip.json"), &err)) {
        return Make(req, http::status::ok, std::move(*text));
      }
      if (!err.empty()) return Fail(req, http::status::internal_server_error, err);
      std::string body;
      json::Writer w(body);
      w.BeginObject();
      w.Key("ip");
      w.String(client_ip);
      w.EndObject();
      return Make(req, http::status::ok, std::move(body));
    }

    // A missing header reads as empty and so fails with 415; logging wants NDJSON, and policy and
    // guardrail want JSON.
    std::string media = MediaType(req[http::field::content_type]);
    std::string_view want_media =
        endpoint == "logging" ? "application/x-ndjson" : "application/json";
    if (media != want_media) {
      return Fail(req, http::status::unsupported_media_type,
                  "Content-Type must be " + std::string(want_media));
    }

    if (endpoint == "policy") {
      // The body is checked before anything is stored, so only valid policy requests are appended,
      // one per line, before policies.json is served.
      Status s = CheckPolicyRequest(req.body(), QueryParam(target.query, "userIdentifier"));
      if (!s) return Fail(req, http::status::bad_request, s.error().message());
      Append("policy-requests.ndjson", OneJsonLine(req.body()));
      return Document(req, "policies.json");
    }
    if (endpoint == "guardrail") {
      // The request is checked before guardrails.json is read. A missing file gives empty text and
      // so no rules, while rules that do not parse answer 500, since the data file rather than the
      // request is bad.
      auto request = ParseGuardrailRequest(req.body());
      if (!request) return Fail(req, http::status::bad_request, request.error().message());
      std::string err;
      std::string rules_text = ReadFileIfExists(Path("guardrails.json"), &err).value_or("");
      if (!err.empty()) return Fail(req, http::status::internal_server_error, err);
      auto rules = ParseGuardrailRules(rules_text);
      if (!rules) return Fail(req, http::status::internal_server_error, rules.error().message());
      Append("guardrail-requests.ndjson", OneJsonLine(req.body()));
      return Make(req, http::status::ok, EncodeVerdict(devcloud::Decide(*rules, *request)));
    }
    // logging
    auto lines = CheckLogBatch(req.body());
    if (!lines) return Fail(req, http::status::bad_request, lines.error().message());
    std::string text;
    // Each line is written back with its line feed, so logs.ndjson receives the batch unchanged;
    // the answer counts the lines and uses the --log-status code, 200 or 201.
    for (std::string_view line : *lines) text.append(line).push_back('\n');
    Append("logs.ndjson", text);
    std::string body;
    json::Writer w(body);
    w.BeginObject();
    w.Key("accepted");
    w.Int(static_cast<int64_t>(lines->size()));
    w.EndObject();
    return Make(req, static_cast<http::status>(options.log_status), std::move(body));
  }

  // A JSON body on one line: line breaks between tokens become spaces (a
  // JSON text holds no raw line breaks inside its strings).
  static std::string OneJsonLine(std::string_view body) {
    // Each CR and LF becomes one space, so a CRLF turns into two spaces; the added line feed ends
    // the record.
    std::string out(body);
    for (char& c : out) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    out.push_back('\n');
    return out;
  }

  Reply Plan(const http::request<http::string_body>& req, const std::string& client_ip) {
    Reply reply;
    Target target = SplitTarget(req.target());
    const Route* route = nullptr;
    // Matches the path exactly, without the query; the paths are distinct, so at most one route
    // matches.
    for (const Route& r : kRoutes) {
      if (target.path == r.path) route = &r;
    }
    if (route == nullptr) {
      reply.response = Fail(req, http::status::not_found, "no such endpoint");
      return reply;
    }

    std::string err;
    // faults.json is reread on each request, so edits apply at once, and an absent file gives
    // empty text. Next runs once per routed request, before the method and credential checks; an
    // invalid file answers 500.
    std::string faults_text = ReadFileIfExists(Path("faults.json"), &err).value_or("");
    auto fault = faults.Next(route->endpoint, faults_text);
    if (!fault) {
      log::Warn("Invalid faults.json", {{"err", fault.error()}});
      reply.response = Fail(req, http::status::internal_server_error, fault.error().message());
      return reply;
    }
    // Drop wins over malformed, and malformed wins over status; the delay applies to each of these
    // and to the normal answer.
    if (*fault) {
      const Fault& f = **fault;
      reply.delay_ms = f.delay_ms;
      if (f.drop) {
        reply.drop = true;
        return reply;
      }
      if (f.malformed) {
        // Uses 200 unless the fault gives a status, and sends a truncated JSON text as
        // application/json.
        auto status = static_cast<http::status>(f.status.value_or(200));
        reply.response = Make(req, status, "{\"this is\": not valid JSON");
        return reply;
      }
      // A status alone answers with the fault's body, or "injected fault", as plain text.
      if (f.status) {
        reply.response = Make(req, static_cast<http::status>(*f.status),
                              f.body.value_or("injected fault"), "text/plain; charset=utf-8");
        return reply;
      }
    }

    // With no fault, or a delay only, Serve builds the endpoint's answer through Normal after
    // waiting.
    reply.route = route;
    return reply;
  }

  // The endpoint's own answer: method and credential checks, then the
  // endpoint's handling.
  http::response<http::string_body> Normal(const Route& route,
                                           const http::request<http::string_body>& req,
                                           const std::string& client_ip) {
    // The 405 answer carries an Allow header naming the route's one method.
    if (req.method() != route.method) {
      auto res = Fail(req, http::status::method_not_allowed, "method not allowed");
      res.set(http::field::allow, http::to_string(route.method));
      return res;
    }
    if (route.credential && !CredentialOk(req)) {
      return Fail(req, http::status::unauthorized, "missing or wrong x-hv-app-key");
    }
    return Handle(route, req, SplitTarget(req.target()), client_ip);
  }

  template <class Stream>
  awaitable<void> Serve(Stream& stream, std::string client_ip) {
    beast::flat_buffer buffer;
    for (;;) {
      // A parser serves one message, so each request gets a new one; the buffer lives across
      // iterations because it may already hold bytes read past the current request.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      beast::get_lowest_layer(stream).expires_after(kIdleTimeout);
      auto [rec, n] = co_await http::async_read(stream, buffer, parser, kUseTuple);
      if (rec) {
        // These errors mean the peer closed the connection, went idle or reset it, so the session
        // ends without a reply. Any other read error, such as a body over kBodyLimit, gets a 400
        // with Connection: close and a 5-second write deadline.
        if (rec != http::error::end_of_stream && rec != asio::error::eof &&
            rec != beast::error::timeout && rec != asio::error::connection_reset &&
            rec != ssl::error::stream_truncated) {
          // A request that cannot be parsed gets a plain 400.
          http::response<http::string_body> res{http::status::bad_request, 11};
          res.set(http::field::content_type, "application/json");
          res.set(http::field::connection, "close");
          res.body() = ErrorBody("malformed request: " + rec.message());
          res.prepare_payload();
          beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
          co_await http::async_write(stream, res, kUseTuple);
        }
        co_return;
      }
      http::request<http::string_body> req = parser.release();
      Reply reply = Plan(req, client_ip);
      if (reply.delay_ms > 0) {
        // Lifting the idle deadline during an injected delay keeps a delay longer than 60 seconds
        // from expiring the stream before the answer is written.
        beast::get_lowest_layer(stream).expires_never();
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(std::chrono::milliseconds(reply.delay_ms));
        co_await timer.async_wait(kUseTuple);
      }
      // Normal runs only after the delay, so the method check, the credential check and the
      // endpoint's file access all happen after the wait.
      if (reply.route != nullptr) reply.response = Normal(*reply.route, req, client_ip);
      std::string method(req.method_string());
      // A drop records "dropped", then closes both directions without writing anything.
      if (reply.drop) {
        Record(method, req.target(), "dropped");
        beast::error_code ignored;
        beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(stream).socket().close(ignored);
        co_return;
      }
      Record(method, req.target(), std::to_string(reply.response.result_int()));
      // Make copied keep-alive from the request; a write error or a response without keep-alive
      // ends the loop, after which the send side is shut down.
      bool keep = reply.response.keep_alive();
      beast::get_lowest_layer(stream).expires_after(kIdleTimeout);
      auto [wec, wn] = co_await http::async_write(stream, reply.response, kUseTuple);
      if (wec || !keep) break;
    }
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  awaitable<void> Session(tcp::socket socket) {
    beast::error_code ec;
    auto remote = socket.remote_endpoint(ec);
    std::string client_ip = ec ? "" : remote.address().to_string();
    if (remote.address().is_v6() && remote.address().to_v6().is_v4_mapped()) {
      client_ip =
          asio::ip::make_address_v4(asio::ip::v4_mapped, remote.address().to_v6()).to_string();
    }
    if (!tls) {
      beast::tcp_stream stream(std::move(socket));
      co_await Serve(stream, client_ip);
      co_return;
    }
    ssl::stream<beast::tcp_stream> stream(beast::tcp_stream(std::move(socket)), *tls);
    // The handshake gets 30 seconds; if it fails, the session ends without a reply.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, kUseTuple);
    if (hec) co_return;
    co_await Serve(stream, client_ip);
  }

  awaitable<void> Accept() {
    // Holding self keeps State alive for the loop; each Session gets a copy of it.
    auto self = shared_from_this();
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(kUseTuple);
      // operation_aborted comes from closing the acceptor in ~Server and ends the loop; other
      // accept errors are logged, and accepting continues.
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {
        log::Warn("Accept failed", {{"err", ec.message()}});
        continue;
      }
      asio::co_spawn(
          io, [self, s = std::move(socket)]() mutable { return self->Session(std::move(s)); },
          asio::detached);
    }
  }
};

Server::Server(asio::io_context& io, Options options, std::shared_ptr<const CertAuthority> ca)
    : state_(std::make_shared<State>(io, std::move(options), std::move(ca))) {}

// Closing the acceptor aborts Accept's pending wait; sessions already spawned keep their own
// reference to State.
Server::~Server() {
  if (state_->acceptor) {
    beast::error_code ignored;
    state_->acceptor->close(ignored);
  }
}

const std::string& Server::services_url() const { return state_->services_url; }

// Parses the listen address, builds the TLS context, binds and listens, starts the services proxy,
// then spawns Accept; an error at any step returns before any connection is accepted.
Result<std::string> Server::Start() {
  State& s = *state_;
  beast::error_code ec;
  auto address = asio::ip::make_address(s.options.listen.host, ec);
  if (ec) return Error("invalid listen address: " + ec.message());

  if (s.options.tls) {
    if (!s.ca) return Error("TLS needs a certificate authority");
    std::vector<std::string> names = {"127.0.0.1", "::1", "localhost"};
    if (s.options.listen.host != "127.0.0.1" && s.options.listen.host != "::1") {
      names.push_back(s.options.listen.host);
    }
    auto issued = s.ca->Issue(names);
    if (!issued) return Error::Wrap("cannot issue the server certificate", issued.error());
    s.tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    // Disabling SSLv2, SSLv3, TLS 1.0 and TLS 1.1 leaves TLS 1.2 and newer.
    s.tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    s.tls->use_certificate_chain(asio::buffer(issued->cert_pem), ec);
    if (!ec) s.tls->use_private_key(asio::buffer(issued->key_pem), ssl::context::pem, ec);
    if (ec) return Error("cannot load the server certificate: " + ec.message());
  }

  tcp::endpoint ep(address, s.options.listen.port);
  s.acceptor = std::make_unique<tcp::acceptor>(s.io);
  s.acceptor->open(ep.protocol(), ec);
  if (!ec) s.acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor->bind(ep, ec);
  if (!ec) s.acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Error("cannot listen on " + s.options.listen.host + ":" +
                 std::to_string(s.options.listen.port) + ": " + ec.message());
  }
  // With port 0 the system picks the port, which is read back here for the URL.
  uint16_t port = s.acceptor->local_endpoint().port();

  if (s.options.services) {
    // The proxy listens on the --services endpoint and gets the same certificate authority.
    if (!s.ca) return Error("the services proxy needs a certificate authority");
    auto proxy = ServicesProxy::Start(s.io, *s.options.services, s.ca, s.options.data_dir);
    if (!proxy) return proxy.error();
    s.services = std::move(*proxy);
    s.services_url = s.services->url();
  }

  asio::co_spawn(s.io, state_->Accept(), asio::detached);
  std::string host = address.is_v6() ? "[" + s.options.listen.host + "]" : s.options.listen.host;
  return std::string(s.tls ? "https://" : "http://") + host + ":" + std::to_string(port);
}

}  // namespace halvoran::devcloud
