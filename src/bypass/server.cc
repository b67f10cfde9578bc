#include "bypass/server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "base/log.h"

namespace halvoran::bypass {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Awaiting with this yields the error code in a tuple instead of throwing, so each failure below
// is handled by value.
constexpr auto kUseTuple = net::as_tuple(net::use_awaitable);

// Compares without regard to ASCII case, so "content-TYPE" equals "Content-Type"; other bytes must
// match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// These errors make Accept wait and retry; any other accept error stops that listener.
bool IsTemporaryAcceptError(const boost::system::error_code& ec) {
  return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
         ec == net::error::no_memory || ec == net::error::connection_aborted ||
         ec == net::error::connection_reset || ec.value() == ENFILE;
}

// Reads a request straight into an ApiRequest. (Beast's own field container
// cannot hold a value longer than 64 KiB and throws on one; heads up to the
// configured limit are ordinary input here.)
class ApiRequestParser final : public http::basic_parser<true> {
 public:
  ApiRequest& request() { return req_; }
  bool expects_continue() const { return expect_continue_; }

 private:
  void on_request_impl(http::verb, beast::string_view method, beast::string_view target, int,
                       beast::error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override {
    ec = http::error::bad_version;
  }
  // Every header is kept in arrival order, repeats included, so HeaderValues can see two Origin
  // headers.
  void on_field_impl(http::field, beast::string_view name, beast::string_view value,
                     beast::error_code&) override {
    std::string_view n(name.data(), name.size()), v(value.data(), value.size());
    if (EqualFold(n, "Expect") && EqualFold(v, "100-continue")) expect_continue_ = true;
    req_.headers.emplace_back(std::string(n), std::string(v));
  }
  void on_header_impl(beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         beast::error_code&) override {
    if (length) req_.body.reserve(static_cast<size_t>(*length));
  }
  size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}
  // Chunk data is appended the same way, so the handler gets one decoded body whichever framing
  // the client used.
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
    req_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}

  ApiRequest req_;
  bool expect_continue_ = false;
};

}  // namespace

// The views point into `headers`, so they are valid only while this request lives.
std::vector<std::string_view> ApiRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

struct LocalServer::Impl {
  // Concurrency hint 1, matching the single thread that runs this context.
  net::io_context io{1};
  std::vector<tcp::acceptor> acceptors;
  ServerOptions options;
  ApiHandler handler;
  std::thread thread;
  uint16_t port = 0;

  void End(std::string_view reason) {
    if (options.on_connection_end) options.on_connection_end(reason);
  }

  // A plain-text answer that closes the connection, for requests the
  // server cannot hand on.
  static http::response<http::string_body> Plain(http::status status) {
    // 11 means HTTP/1.1; the body reads like "400 Bad Request".
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::connection, "close");
    res.body() =
        std::to_string(static_cast<int>(status)) + " " + std::string(http::obsolete_reason(status));
    res.prepare_payload();
    return res;
  }

  net::awaitable<void> WriteAndClose(beast::tcp_stream& stream,
                                     http::response<http::string_body> res) {
    stream.expires_after(options.write_timeout);
    auto [ec, n] = co_await http::async_write(stream, res, kUseTuple);
    if (!ec) {
      beast::error_code ignored;
      // Only the send side is shut down, and only after a successful write; the socket closes when
      // the caller returns and drops the stream.
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    }
  }

  net::awaitable<void> Session(beast::tcp_stream stream) {
    // The buffer lives across requests, so bytes of a pipelined next request that were already
    // read are not lost.
    beast::flat_buffer buffer;
    for (;;) {
      ApiRequestParser parser;
      parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
      parser.body_limit(options.max_body_bytes);
      stream.expires_after(options.read_timeout);
      // The head is read first so that a client waiting on "Expect: 100-continue" gets its interim
      // answer before it sends the body.
      auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, kUseTuple);
      if (!ec && !parser.is_done()) {
        if (parser.expects_continue()) {
          http::response<http::empty_body> cont{http::status::continue_, 11};
          auto [cec, cn] = co_await http::async_write(stream, cont, kUseTuple);
          if (cec) ec = cec;
        }
        if (!ec) std::tie(ec, n) = co_await http::async_read(stream, buffer, parser, kUseTuple);
      }
      if (ec) {
        if (ec == beast::error::timeout) {
          End("read timeout");
        } else if (ec == http::error::end_of_stream || ec == http::error::partial_message) {
          // end_of_stream is a close between requests; partial_message is a close in the middle of
          // one.
          End("closed");
        } else if (ec == http::error::header_limit) {
          co_await WriteAndClose(stream, Plain(http::status::request_header_fields_too_large));
          End("bad request");
        } else if (ec == http::error::body_limit) {
          co_await WriteAndClose(stream, Plain(http::status::payload_too_large));
          End("bad request");
        } else if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
          co_await WriteAndClose(stream, Plain(http::status::bad_request));
          End("bad request");
        } else {
          End("error");
        }
        co_return;
      }

      const bool keep_alive = parser.keep_alive();
      const bool head = parser.request().method == "HEAD";
      ApiRequest& api = parser.request();
      // The handler runs on the server thread, so no other connection is served until it returns.
      ApiResponse answer = handler(api);

      http::response<http::string_body> res{static_cast<http::status>(answer.status), 11};
      for (auto& [k, v] : answer.headers) res.insert(k, v);
      size_t body_size = answer.body.size();
      res.keep_alive(keep_alive);
      // HEAD gets the Content-Length the body would have had, but no body.
      if (head) {
        res.content_length(body_size);
      } else {
        res.body() = std::move(answer.body);
        res.prepare_payload();
      }
      stream.expires_after(options.write_timeout);
      auto [wec, wn] = co_await http::async_write(stream, res, kUseTuple);
      if (wec) {
        End(wec == beast::error::timeout ? "write timeout" : "error");
        co_return;
      }
      if (!res.keep_alive()) {
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        End("closed");
        co_return;
      }
    }
  }

  net::awaitable<void> Accept(tcp::acceptor& acceptor) {
    auto backoff = std::chrono::milliseconds(5);
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kUseTuple);
      // operation_aborted means the acceptor was closed, so the loop ends without reporting.
      if (ec == net::error::operation_aborted) co_return;
      if (ec) {
        if (!IsTemporaryAcceptError(ec)) {
          // A lasting accept error ends only this listener; the other one keeps serving.
          if (options.on_fatal) options.on_fatal(Error(ec.message()));
          co_return;
        }
        // Out of descriptors or memory for a moment: wait, then go on.
        net::steady_timer timer(acceptor.get_executor(), backoff);
        co_await timer.async_wait(kUseTuple);
        // The wait doubles with each failure in a row (5, 10, 20 ms and so on, up to 1 s) and goes
        // back to 5 ms after an accept succeeds.
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      backoff = std::chrono::milliseconds(5);
      net::co_spawn(acceptor.get_executor(), Session(beast::tcp_stream(std::move(socket))),
                    net::detached);
    }
  }

  // Opens, binds and listens; no acceptor is kept on failure.
  Result<tcp::acceptor> Listen(const net::ip::address& addr, uint16_t at) {
    tcp::acceptor acc(io);
    boost::system::error_code ec;
    tcp::endpoint ep(addr, at);
    acc.open(ep.protocol(), ec);
    // v6_only keeps the IPv6 socket to IPv6 alone, so it does not clash with the IPv4 listener on
    // the same port.
    if (!ec && addr.is_v6()) acc.set_option(net::ip::v6_only(true), ec);
#ifndef _WIN32
    // Lets a restarted agent bind while old connections linger in TIME_WAIT.
    // (On Windows the same option would let others take the port.)
    if (!ec) acc.set_option(net::socket_base::reuse_address(true), ec);
#endif
    if (!ec) acc.bind(ep, ec);
    if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
    // A failure at any step skips the rest; the partly set-up acceptor closes as it goes out of
    // scope.
    if (ec)
      return Error("listen tcp " + ep.address().to_string() + ":" + std::to_string(at) + ": " +
                   ec.message());
    return acc;
  }
};

LocalServer::LocalServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalServer::~LocalServer() {
  // Stopping first makes run() return; joining without it would wait forever on the pending
  // accepts.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

uint16_t LocalServer::port() const { return impl_->port; }

Result<std::unique_ptr<LocalServer>> LocalServer::Start(int64_t port, ServerOptions options,
                                                        ApiHandler handler) {
  // Checked before the narrowing cast to uint16_t below, which would turn 70000 into 4464.
  if (port < 0 || port > 65535) {
    return Error("listen tcp: invalid port " + std::to_string(port));
  }
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  impl->handler = std::move(handler);

  const auto v4 = net::ip::make_address_v4("127.0.0.1");
  const auto v6 = net::ip::address_v6::loopback();
  // With port 0 the IPv4 listener picks the port and the IPv6 one follows;
  // should that port be taken on ::1, try again with another.
  for (int attempt = 0;; attempt++) {
    Result<tcp::acceptor> a4 = impl->Listen(v4, static_cast<uint16_t>(port));
    if (!a4) return a4.error();
    // Read back from the socket: with port 0 this is the port the kernel chose.
    uint16_t bound = a4->local_endpoint().port();
    Result<tcp::acceptor> a6 = impl->Listen(v6, bound);
    // Clearing drops the listener an earlier attempt left, closing it.
    impl->acceptors.clear();
    impl->acceptors.push_back(std::move(*a4));
    if (a6) {
      impl->acceptors.push_back(std::move(*a6));
    } else {
      // Hosts without IPv6 still serve on 127.0.0.1.
      boost::system::error_code probe;
      // The probe binds a throw-away socket to ::1 on any port; if that works, IPv6 is present and
      // only the chosen port was taken.
      tcp::socket s(impl->io);
      s.open(tcp::v6(), probe);
      if (!probe) s.bind(tcp::endpoint(v6, 0), probe);
      if (!probe) {
        // With port 0 another port is tried, eleven tries in all; a fixed port cannot change, so
        // its error is returned.
        if (port == 0 && attempt < 10) continue;
        return a6.error();
      }
      log::Warn("IPv6 loopback unavailable for the local API", {{"err", a6.error()}});
    }
    impl->port = bound;
    break;
  }

  Impl* raw = impl.get();
  for (tcp::acceptor& acc : raw->acceptors) {
    // The coroutines are queued before the thread starts and begin only once io.run() runs them.
    net::co_spawn(raw->io, raw->Accept(acc), net::detached);
  }
  // The thread uses the raw Impl pointer, which stays valid because LocalServer owns the Impl and
  // joins this thread in its destructor.
  raw->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<LocalServer>(new LocalServer(std::move(impl)));
}

}  // namespace halvoran::bypass
