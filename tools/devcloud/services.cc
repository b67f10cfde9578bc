/*
 * Runs a fake HTTP proxy that gives every request a canned answer. Start binds the acceptor and
 * spawns Accept, which spawns one Session coroutine per connection. A Session answers
 * absolute-form plain requests directly. On CONNECT it replies, wraps the socket in TLS with a
 * per-host context and hands off to Serve. Answer builds each reply with AnswerFor and records it.
 * State is held by shared_ptr so running coroutines keep it alive, and its mutex guards both the
 * context cache and the log file.
 */
#include "devcloud/services.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>

#include "base/json.h"
#include "base/log.h"

namespace halvoran::devcloud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::awaitable;

namespace {

// Awaited operations yield (error_code, result) instead of throwing, so every loop checks ec
// itself.
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Each read re-arms the deadline, so a connection left idle for 60 s between requests is cut by
// the timer and the read fails.
constexpr auto kIdleTimeout = std::chrono::seconds(60);

std::string UtcNow() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // "YYYY-MM-DDTHH:MM:SSZ" is 20 characters plus the terminator.
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The host is escaped before it goes into the HTML page, so a host "a<b" shows as text: "a&lt;b".
std::string Escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// "host:port" or "[v6]:port" to the host alone.
std::string HostOf(std::string_view authority) {
  // "[::1]:443" gives "::1" and "svc.test:443" gives "svc.test". With no colon, find returns npos
  // and the whole string is kept. An unclosed "[" yields everything after it.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    return std::string(
        authority.substr(1, close == std::string_view::npos ? authority.size() - 1 : close - 1));
  }
  return std::string(authority.substr(0, authority.find(':')));
}

}  // namespace

CannedAnswer AnswerFor(std::string_view host, std::string_view method, std::string_view body) {
  CannedAnswer a;
  if (method == "GET" || method == "HEAD") {
    a.content_type = "text/html; charset=utf-8";
    a.body = "<!DOCTYPE html><html><head><title>" + Escape(host) + "</title></head><body><h1>" +
             Escape(host) +
             "</h1><p>A fictional AI service played by halvoran-devcloud.</p></body></html>\n";
    return a;
  }
  // A body that does not parse, is not an object, or has no string "model" keeps the default.
  std::string model = "demo-model";
  if (auto doc = json::Parse(body); doc && doc->is_object()) {
    if (const json::Value* m = doc->FindFold("model"); m != nullptr && m->is_string()) {
      model = m->as_string();
    }
  }
  a.content_type = "application/json";
  json::Writer w(a.body);
  w.BeginObject();
  w.Key("id");
  w.String("devcloud-completion");
  w.Key("object");
  w.String("chat.completion");
  w.Key("model");
  w.String(model);
  w.Key("choices");
  w.BeginArray();
  w.BeginObject();
  w.Key("index");
  w.Int(0);
  w.Key("message");
  w.BeginObject();
  w.Key("role");
  w.String("assistant");
  w.Key("content");
  w.String("This is a canned answer from " + std::string(host) + ".");
  w.EndObject();
  w.Key("finish_reason");
  w.String("stop");
  w.EndObject();
  w.EndArray();
  w.EndObject();
  return a;
}

struct ServicesProxy::State : std::enable_shared_from_this<ServicesProxy::State> {
  asio::io_context& io;
  std::shared_ptr<const CertAuthority> ca;
  std::string data_dir;
  tcp::acceptor acceptor;
  std::mutex mu;
  // One TLS context per host, created on the first CONNECT to it and reused afterwards; entries
  // are never removed.
  std::map<std::string, std::shared_ptr<ssl::context>> contexts;

  State(asio::io_context& i, std::shared_ptr<const CertAuthority> c, std::string d)
      : io(i), ca(std::move(c)), data_dir(std::move(d)), acceptor(i) {}

  // Bytes below 0x20 other than the final newline become '_', so a target carrying CR or LF cannot
  // split one request across several log lines.
  void Record(std::string_view host, std::string_view method, std::string_view target, int status) {
    std::lock_guard<std::mutex> lock(mu);
    std::ofstream out(data_dir + "/services.log", std::ios::binary | std::ios::app);
    std::string line = UtcNow() + " " + std::string(host) + " " + std::string(method) + " " +
                       std::string(target) + " " + std::to_string(status) + "\n";
    for (size_t i = 0; i + 1 < line.size(); ++i) {
      if (static_cast<unsigned char>(line[i]) < 0x20) line[i] = '_';
    }
    out << line;
  }

  // mu is held across Issue, so two simultaneous CONNECTs to a new host issue only one
  // certificate. ca is dereferenced, so it must be set. A failure is returned without being
  // cached, so the next CONNECT retries.
  Result<std::shared_ptr<ssl::context>> ContextFor(const std::string& host) {
    std::lock_guard<std::mutex> lock(mu);
    if (auto it = contexts.find(host); it != contexts.end()) return it->second;
    auto issued = ca->Issue({host});
    if (!issued) return issued.error();
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
    beast::error_code ec;
    ctx->use_certificate_chain(asio::buffer(issued->cert_pem), ec);
    if (!ec) ctx->use_private_key(asio::buffer(issued->key_pem), ssl::context::pem, ec);
    if (ec) return Error("cannot load certificate for " + host + ": " + ec.message());
    contexts[host] = ctx;
    return ctx;
  }

  // A read error, whether from a timeout or the client closing, ends the loop quietly.
  template <class Stream>
  awaitable<void> Serve(Stream& stream, beast::flat_buffer& buffer, std::string host) {
    for (;;) {
      http::request<http::string_body> req;
      beast::get_lowest_layer(stream).expires_after(kIdleTimeout);
      auto [ec, n] = co_await http::async_read(stream, buffer, req, kUseTuple);
      if (ec) co_return;
      co_await Answer(stream, req, host);
      if (!req.keep_alive()) co_return;
    }
  }

  template <class Stream>
  awaitable<void> Answer(Stream& stream, const http::request<http::string_body>& req,
                         const std::string& host) {
    CannedAnswer a = AnswerFor(host, req.method_string(), req.body());
    // AnswerFor leaves status at its default of 200.
    http::response<http::string_body> res{static_cast<http::status>(a.status), req.version()};
    res.set(http::field::server, "halvoran-devcloud-services");
    res.set(http::field::content_type, a.content_type);
    res.body() = std::move(a.body);
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    // The request is logged before the write, so it is recorded even if sending fails.
    Record(host, req.method_string(), req.target(), a.status);
    // A write error is not checked here; the next read in the caller fails and ends the
    // connection.
    co_await http::async_write(stream, res, kUseTuple);
  }

  awaitable<void> Session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      stream.expires_after(kIdleTimeout);
      auto [ec, n] = co_await http::async_read(stream, buffer, req, kUseTuple);
      if (ec) co_return;
      if (req.method() != http::verb::connect) {
        // Absolute-form request of a plain HTTP proxy client.
        std::string_view target = req.target();
        std::string host = std::string(req[http::field::host]);
        if (auto p = target.find("://"); p != std::string_view::npos) {
          host = std::string(target.substr(p + 3, target.find('/', p + 3) - (p + 3)));
        }
        co_await Answer(stream, req, HostOf(host));
        if (!req.keep_alive()) co_return;
        continue;
      }
      // A CONNECT target is in authority form, "host:port".
      std::string host = HostOf(req.target());
      auto ctx = ContextFor(host);
      // On failure the client gets 502 and keep-alive is off, so the connection closes after it.
      http::response<http::empty_body> res{ctx ? http::status::ok : http::status::bad_gateway,
                                           req.version()};
      if (!ctx) {
        log::Warn("Cannot serve fake service", {{"host", host}, {"err", ctx.error()}});
        res.keep_alive(false);
      }
      auto [wec, wn] = co_await http::async_write(stream, res, kUseTuple);
      if (wec || !ctx) co_return;
      // buffer survives the move because the CONNECT read may already hold the client's first TLS
      // bytes.
      ssl::stream<beast::tcp_stream> tls(std::move(stream), **ctx);
      // The handshake has 30 s; Serve then re-arms kIdleTimeout for each request.
      beast::get_lowest_layer(tls).expires_after(std::chrono::seconds(30));
      // Bytes the client sent right after the CONNECT belong to the handshake.
      auto [hec, used] =
          co_await tls.async_handshake(ssl::stream_base::server, buffer.data(), kUseTuple);
      if (hec) co_return;
      // Only the bytes the handshake used are dropped. The rest feed the first HTTP read inside
      // the tunnel.
      buffer.consume(used);
      co_await Serve(tls, buffer, host);
      // Once the tunnel ends, the connection ends too; it never returns to plain proxy mode.
      co_return;
    }
  }

  awaitable<void> Accept() {
    // The copy of self keeps State alive for this loop, and each session lambda holds its own
    // copy.
    auto self = shared_from_this();
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
      // operation_aborted arrives when the destructor closes the acceptor. Other accept errors are
      // skipped so one bad connection does not stop the proxy.
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) continue;
      asio::co_spawn(
          io, [self, s = std::move(socket)]() mutable { return self->Session(std::move(s)); },
          asio::detached);
    }
  }
};

Result<std::unique_ptr<ServicesProxy>> ServicesProxy::Start(asio::io_context& io,
                                                            const Endpoint& listen,
                                                            std::shared_ptr<const CertAuthority> ca,
                                                            std::string data_dir) {
  // make_shared is required because Accept calls shared_from_this.
  auto state = std::make_shared<State>(io, std::move(ca), std::move(data_dir));
  beast::error_code ec;
  auto address = asio::ip::make_address(listen.host, ec);
  if (ec) return Error("invalid services address: " + ec.message());
  tcp::endpoint ep(address, listen.port);
  state->acceptor.open(ep.protocol(), ec);
  // reuse_address lets a restarted proxy bind a port that still has connections in TIME_WAIT.
  if (!ec) state->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(ep, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Error("cannot listen on " + listen.host + ":" + std::to_string(listen.port) + ": " +
                 ec.message());
  }
  std::unique_ptr<ServicesProxy> proxy(new ServicesProxy());
  // An IPv6 literal must be bracketed in a URL. The port is read back from local_endpoint, so
  // listening on port 0 reports the port actually chosen.
  std::string host = address.is_v6() ? "[" + listen.host + "]" : listen.host;
  proxy->url_ = "http://" + host + ":" + std::to_string(state->acceptor.local_endpoint().port());
  proxy->state_ = state;
  asio::co_spawn(io, state->Accept(), asio::detached);
  return proxy;
}

// Closing the acceptor stops new connections. Open sessions keep State through their own
// references and run until they end.
ServicesProxy::~ServicesProxy() {
  beast::error_code ignored;
  state_->acceptor.close(ignored);
}

}  // namespace halvoran::devcloud
