// The engine over loopback: scripted clients (partial reads, early closes,
// oversized and smuggling heads), fake upstreams, handler chains, tunnels and
// intercepted TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "mitm/proxy.h"
#include "support/fake_upstream.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "test_client.h"

namespace halvoran::mitm {
namespace {

using test::FakeRequest;
using test::FakeResponse;
using test::FakeUpstream;
using test::TestCa;
using testing::RawClient;

// Keeps the engine's lines for inspection.
class CapturingLogger : public Logger {
 public:
  // Stores one entry per call with its trailing newline removed, so patterns anchored with ^ and $
  // match a single line.
  void Printf(const char* format, ...) override {
    va_list args;
    va_start(args, format);
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    std::string line(buf);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // Runs a regex search over a copy of the lines taken under the lock, so a pattern matches
  // anywhere in a line unless it is anchored.
  bool Has(const std::string& pattern) const {
    std::regex re(pattern);
    for (const auto& l : lines()) {
      if (std::regex_search(l, re)) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A port on loopback that nothing listens on.
uint16_t ClosedPort() {
  // Binding to port 0 without listening makes the system pick a free port; once the socket is
  // closed nothing accepts there, so connecting to it is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Waits (bounded) for a condition that another thread makes true.
template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return f();
}

// Tests push configuration callbacks into setup_ before Start; Start runs them on the new proxy
// after the logger and CA are set and before Listen, so every handler is in place before a client
// can connect.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { logger_ = std::make_shared<CapturingLogger>(); }
  void Start(ProxyOptions opts = {}) {
    // These two counts are forced whatever options the test passes, which gives every test two I/O
    // threads and four workers.
    opts.io_threads = 2;
    opts.worker_threads = 4;
    proxy_ = std::make_unique<Proxy>(opts);
    proxy_->SetLogger(logger_);
    proxy_->SetVerbose(true);
    // A CA is installed only when the test called UseCa before Start.
    if (ca_) proxy_->SetCA(ca_);
    for (auto& f : setup_) f(*proxy_);
    auto port = proxy_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port.ok()) << port.error().message();
    port_ = *port;
  }
  void UseCa() {
    test_ca_ = std::make_unique<TestCa>("Engine Test CA", TestCa::KeyType::kEcdsa);
    auto ca = CertificateAuthority::FromPem(test_ca_->cert_pem(), test_ca_->key_pem());
    ASSERT_TRUE(ca.ok());
    ca_ = *ca;
  }
  // Absolute-form request line, as a client sends to a proxy, with a Host header naming the same
  // target.
  std::string ProxyGet(uint16_t upstream_port, const std::string& path = "/x") {
    return "GET http://127.0.0.1:" + std::to_string(upstream_port) + path +
           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(upstream_port) + "\r\n\r\n";
  }

  std::shared_ptr<CapturingLogger> logger_;
  std::unique_ptr<TestCa> test_ca_;
  std::shared_ptr<CertificateAuthority> ca_;
  std::vector<std::function<void(Proxy&)>> setup_;
  std::unique_ptr<Proxy> proxy_;
  uint16_t port_ = 0;
};

TEST_F(EngineTest, NonProxyRequestGets500WithTheText) {
  Start();
  RawClient c(port_);
  // A request in origin form is not a proxy request, so the engine answers with kNonProxyText and
  // status 500.
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, kNonProxyText);
}

TEST_F(EngineTest, ForwardsHeadSentInSmallPiecesAndKeepsConnectionsAlive) {
  FakeUpstream up(FakeUpstream::Echo());
  Start();
  RawClient c(port_);
  // Host names another server on purpose: the upstream must get the authority from the request
  // line, as checked below. Proxy-Connection, Proxy-Authorization and X-Hop (named by Connection)
  // are hop-by-hop and must not be forwarded.
  std::string req = "POST http://127.0.0.1:" + std::to_string(up.port()) +
                    "/p?q=1 HTTP/1.1\r\nHost: wrong.example\r\nProxy-Connection: keep-alive\r\n"
                    "Proxy-Authorization: Basic eDp5\r\nConnection: X-Hop\r\nX-Hop: 1\r\n"
                    "Content-Length: 5\r\n\r\nhello";
  // The request is written in small pieces, so head parsing must resume across partial reads.
  ASSERT_TRUE(c.SendInPieces(req, 3));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "POST /p?q=1\nhello") << r->head;
  // Second request on the same client connection, reusing the upstream one.
  ASSERT_TRUE(c.Send(ProxyGet(up.port(), "/second")));
  auto r2 = c.ReadResponse();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "GET /second\n");
  // Both requests share one upstream connection, showing the proxy kept it alive after the first
  // response.
  EXPECT_EQ(up.connections(), 1);
  auto reqs = up.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Header("Host"), "127.0.0.1:" + std::to_string(up.port()));
  for (const char* h : {"Proxy-Connection", "Proxy-Authorization", "X-Hop"}) {
    EXPECT_FALSE(reqs[0].HasHeader(h)) << h;
  }
}

TEST_F(EngineTest, RefusesSmugglingShapes) {
  FakeUpstream up(FakeUpstream::Echo());
  Start();
  std::string target = "http://127.0.0.1:" + std::to_string(up.port()) + "/";
  // Each shape leaves the body's length ambiguous: both framings at once, two lengths, a
  // list-valued length, or a coding list beyond plain chunked.
  const char* fields[] = {
      "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n",
      "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n",
      "Content-Length: 5\r\nContent-Length: 6\r\n",
      "Content-Length: 5, 6\r\n",
      "Transfer-Encoding: chunked, identity\r\n",
  };
  for (const char* f : fields) {
    // A fresh client per shape, because a 400 answer closes the connection.
    RawClient c(port_);
    ASSERT_TRUE(c.Send("POST " + target + " HTTP/1.1\r\nHost: a\r\n" + f + "\r\nhello"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << f;
    EXPECT_EQ(r->status, 400) << f;
    EXPECT_NE(r->head.find("Connection: close"), std::string::npos) << f;
  }
  EXPECT_EQ(up.requests().size(), 0u);
}

TEST_F(EngineTest, UpstreamSmugglingAnswerGives502) {
  // Conflicting framing or a header line without a colon in the upstream's answer must not reach
  // the client.
  const char* raws[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      "HTTP/1.1 200 OK\r\nBad Header\r\n\r\n",
  };
  for (const char* raw : raws) {
    FakeUpstream up([raw](const FakeRequest&) {
      FakeResponse r;
      r.raw = raw;
      return r;
    });
    // The proxy starts once, and each raw answer gets a new upstream on a new port.
    if (!proxy_) Start();
    RawClient c(port_);
    ASSERT_TRUE(c.Send(ProxyGet(up.port())));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << raw;
    EXPECT_EQ(r->status, 502) << raw;
  }
}

TEST_F(EngineTest, OversizedHeadGets431AndClose) {
  ProxyOptions opts;
  // A 1024-byte head limit against a single header line of 4000 bytes.
  opts.head_limits.max_head_bytes = 1024;
  Start(opts);
  RawClient c(port_);
  std::string head =
      "GET http://a.example/ HTTP/1.1\r\nX-Big: " + std::string(4000, 'a') + "\r\n\r\n";
  // The send result is not checked because the proxy may close while the head is still going out.
  c.Send(head);
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  // Nothing follows the 431: the connection is closed.
  EXPECT_EQ(c.ReadAll(), "");
}

TEST_F(EngineTest, PeerClosingMidMessageIsHandled) {
  FakeUpstream up(FakeUpstream::Echo());
  Start();
  {
    // Three clients vanish mid-message: inside the head, in a body shorter than its
    // Content-Length, and inside a chunk after shutting down writing. Each must be cleaned up,
    // bringing active connections back to zero, without anything reaching the upstream.
    RawClient c(port_);
    c.Send("GET http://127.0.0.1:" + std::to_string(up.port()) + "/ HTTP/1.1\r\nHo");
  }
  {
    RawClient c(port_);
    c.Send("POST http://127.0.0.1:" + std::to_string(up.port()) +
           "/ HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly part");
  }
  {
    RawClient c(port_);
    c.Send("POST http://127.0.0.1:" + std::to_string(up.port()) +
           "/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab");
    c.ShutdownWrite();
    EXPECT_EQ(c.ReadAll(), "");
  }
  EXPECT_TRUE(Eventually([&] { return proxy_->active_connections() == 0; }));
  EXPECT_EQ(up.requests().size(), 0u);
  // The proxy still serves.
  RawClient c(port_);
  c.Send(ProxyGet(up.port()));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(EngineTest, UpstreamClosingMidBodyEndsTheClientConnection) {
  FakeUpstream up([](const FakeRequest&) {
    FakeResponse r;
    r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly part";
    return r;
  });
  Start();
  RawClient c(port_);
  c.Send(ProxyGet(up.port()));
  // The head arrives with the upstream's Content-Length of 100, forwarded before the body turned
  // out to be short.
  auto head = c.ReadUntil("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_NE(head->find("Content-Length: 100"), std::string::npos);
  std::string rest = c.ReadAll();
  EXPECT_EQ(rest, "only part");  // then closed, so the client sees the truncation
  EXPECT_TRUE(logger_->Has("WARN: Error copying response body"));
}

TEST_F(EngineTest, ProtocolSwitchRelaysBytesBothWays) {
  // The 101 answer is followed at once by bytes in the new protocol, which the client must receive
  // right after the head.
  FakeUpstream up([](const FakeRequest&) {
    FakeResponse r;
    r.raw =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"
        "from-server";
    return r;
  });
  Start();
  RawClient c(port_);
  c.Send("GET http://127.0.0.1:" + std::to_string(up.port()) +
         "/ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  auto head = c.ReadUntil("\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->rfind("HTTP/1.1 101", 0), 0u);
  EXPECT_NE(head->find("Upgrade: websocket"), std::string::npos);
  EXPECT_EQ(c.ReadAll(), "from-server");
  ASSERT_EQ(up.requests().size(), 1u);
  // Upgrade, Connection and the WebSocket fields reach the upstream, so they are kept rather than
  // stripped as hop-by-hop when the client asks to switch.
  EXPECT_EQ(up.requests()[0].Header("Upgrade"), "websocket");
  EXPECT_EQ(up.requests()[0].Header("Connection"), "Upgrade");
  EXPECT_EQ(up.requests()[0].Header("Sec-WebSocket-Version"), "13");
}

TEST_F(EngineTest, UnaskedProtocolSwitchGives502) {
  // A 101 to a request that asked for no upgrade is treated as a bad answer.
  FakeUpstream up([](const FakeRequest&) {
    FakeResponse r;
    r.raw = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n";
    return r;
  });
  Start();
  RawClient c(port_);
  c.Send(ProxyGet(up.port()));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
}

TEST_F(EngineTest, ConnectRejectClosesWithoutAnswer) {
  // Reject closes the client's connection without sending any bytes, not even an error status.
  setup_.push_back([](Proxy& p) {
    p.AddConnectHandler([](const Request&, Context&) -> std::optional<ConnectDecision> {
      return ConnectDecision{ConnectAction::kReject, "", nullptr};
    });
  });
  Start();
  RawClient c(port_);
  c.Send("CONNECT a.example:443 HTTP/1.1\r\nHost: a.example:443\r\n\r\n");
  EXPECT_EQ(c.ReadAll(), "");
}

TEST_F(EngineTest, TunnelRelaysBothWaysWithHalfClose) {
  FakeUpstream up(FakeUpstream::Echo());
  Start();
  RawClient c(port_);
  // The request after the CONNECT head goes in the same write, so those bytes arrive with the head
  // and must be passed on, not lost.
  c.Send("CONNECT 127.0.0.1:" + std::to_string(up.port()) + " HTTP/1.1\r\n\r\n" +
         // Bytes sent right after the CONNECT head must reach the target too.
         "GET /t HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto established = c.ReadUntil("\r\n\r\n");
  ASSERT_TRUE(established);
  // A tunnel is answered with this exact HTTP/1.0 line; an intercepted CONNECT gets "HTTP/1.0 200
  // OK" instead, as the TLS tests show.
  EXPECT_EQ(*established, "HTTP/1.0 200 Connection established\r\n\r\n");
  // Shutting down the client's write side must not end the other direction: the response still
  // comes back.
  c.ShutdownWrite();
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /t\n");
  // Lines start with a bracketed three-digit session number.
  EXPECT_TRUE(logger_->Has(R"(^\[\d{3}\] INFO: Accepting CONNECT to 127\.0\.0\.1:\d+)"));
}

TEST_F(EngineTest, TunnelDialFailureGives502AndWarning) {
  Start();
  uint16_t closed = ClosedPort();
  RawClient c(port_);
  c.Send("CONNECT 127.0.0.1:" + std::to_string(closed) + " HTTP/1.1\r\n\r\n");
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_NE(r->head.find("Content-Type: text/plain"), std::string::npos);
  // The body carries the dial error text, here the connection refusal.
  EXPECT_NE(r->body.find("refused"), std::string::npos) << r->body;
  EXPECT_TRUE(logger_->Has(R"(^\[\d{3}\] WARN: Error dialing to 127\.0\.0\.1:)" +
                           std::to_string(closed) + ": "));
}

TEST_F(EngineTest, TunnelTargetWithoutPortIsDialledOnPort80) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(80);
  inet_pton(AF_INET, "127.0.0.2", &a.sin_addr);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    GTEST_SKIP() << "cannot listen on 127.0.0.2:80 here";
  }
  Start();
  RawClient c(port_);
  c.Send("CONNECT 127.0.0.2 HTTP/1.1\r\n\r\n");
  auto established = c.ReadUntil("\r\n\r\n");
  ASSERT_TRUE(established);
  EXPECT_EQ(*established, "HTTP/1.0 200 Connection established\r\n\r\n");
  // Accepting on this listener proves the proxy dialled port 80; the bytes sent from it reach the
  // client through the tunnel.
  int conn = ::accept(fd, nullptr, nullptr);
  EXPECT_GE(conn, 0);
  ::send(conn, "hi", 2, MSG_NOSIGNAL);
  EXPECT_EQ(c.ReadExactly(2).value_or(""), "hi");
  ::close(conn);
  ::close(fd);
}

TEST_F(EngineTest, RequestHandlerAnswersAndUserDataReachesResponseHandler) {
  FakeUpstream up(FakeUpstream::Echo());
  std::promise<std::string> seen;
  setup_.push_back([&](Proxy& p) {
    // The handler runs only for hosts matching the pattern, which includes the port. It stores
    // data in the context and answers /blocked itself, so the upstream is never asked; other paths
    // go on with an added header.
    p.AddRequestHandler(
        [](Request& r, Context& ctx) -> std::optional<Response> {
          ctx.user_data = std::string("entry-") + std::to_string(ctx.session());
          if (r.path == "/blocked") return Response::Make(200, "text/html", "<p>blocked</p>");
          r.headers.Set("X-Added", "1");
          return std::nullopt;
        },
        {HostMatches(R"(127\.0\.0\.1:\d+)")});
    // The response handler receives the request handler's own answer with the same context, so
    // user_data set there is visible here. Only the /blocked answer contains "blocked", so the
    // promise is set once.
    p.AddResponseHandler([&](Response* resp, Context& ctx) {
      if (resp && resp->body() && resp->body()->find("blocked") != std::string::npos) {
        seen.set_value(std::any_cast<std::string>(ctx.user_data));
      }
    });
  });
  Start();
  RawClient c(port_);
  c.Send(ProxyGet(up.port(), "/blocked"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "<p>blocked</p>");
  EXPECT_NE(r->head.find("Content-Type: text/html"), std::string::npos);
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f.get().rfind("entry-", 0), 0u);
  // The answered request never reached the upstream, while /open did and carried X-Added.
  EXPECT_EQ(up.requests().size(), 0u);
  c.Send(ProxyGet(up.port(), "/open"));
  auto r2 = c.ReadResponse();
  ASSERT_TRUE(r2);
  ASSERT_EQ(up.requests().size(), 1u);
  EXPECT_EQ(up.requests()[0].Header("X-Added"), "1");
}

TEST_F(EngineTest, ReplacedBodyIsFramedChunkedExceptForHead) {
  FakeUpstream up(FakeUpstream::Echo());
  setup_.push_back([](Proxy& p) {
    // Replacing the body must drop the upstream's Content-Length and frame the new body with
    // chunked encoding.
    p.AddResponseHandler([](Response* resp, Context&) {
      if (resp) resp->ReplaceBody("replaced");
    });
  });
  Start();
  RawClient c(port_);
  c.Send(ProxyGet(up.port()));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->chunked);
  EXPECT_EQ(r->head.find("Content-Length"), std::string::npos);
  EXPECT_EQ(r->body, "replaced");
  // A HEAD answer has no body, so it carries neither framing header, and ReadResponse is told not
  // to wait for one.
  c.Send("HEAD http://127.0.0.1:" + std::to_string(up.port()) + "/ HTTP/1.1\r\nHost: h\r\n\r\n");
  auto h = c.ReadResponse(/*no_body=*/true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->head.find("Transfer-Encoding"), std::string::npos);
  EXPECT_EQ(h->head.find("Content-Length"), std::string::npos);
  // The connection is still usable: no body bytes followed the HEAD answer.
  c.Send(ProxyGet(up.port()));
  auto r3 = c.ReadResponse();
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->body, "replaced");
}

TEST_F(EngineTest, BufferedBodyIsVisibleToTheHandlerAndDeliveredWhole) {
  // The upstream sends its body in two chunks; with buffer_body set, the handler sees them joined,
  // and the client gets the same whole body with the upstream's headers.
  FakeUpstream up([](const FakeRequest&) {
    FakeResponse r;
    r.chunks = {"part one, ", "part two"};
    r.headers.emplace_back("Set-Cookie", "a=b");
    return r;
  });
  std::promise<std::string> body;
  setup_.push_back([&](Proxy& p) {
    ResponseHandlerOptions o;
    o.buffer_body = true;
    p.AddResponseHandler(
        [&](Response* resp, Context&) {
          if (resp && resp->body()) body.set_value(*resp->body());
        },
        {}, o);
  });
  Start();
  RawClient c(port_);
  c.Send(ProxyGet(up.port()));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "part one, part two");
  EXPECT_NE(r->head.find("Set-Cookie: a=b"), std::string::npos);
  auto f = body.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(f.get(), "part one, part two");
}

// Records what passes through a Response it observes: the status, each body chunk as it streams,
// and whether the stream ended with an error. chunks, ended and failed are written by proxy
// threads and read under mu.
class RecordingObserver : public BodyObserver {
 public:
  void OnHeaders(const Response& r) override { status = r.status; }
  void OnBodyChunk(std::string_view c) override {
    std::lock_guard<std::mutex> lock(mu);
    chunks.emplace_back(c);
  }
  void OnEnd(const Error* e) override {
    std::lock_guard<std::mutex> lock(mu);
    ended = true;
    failed = e != nullptr;
  }
  std::mutex mu;
  int status = 0;
  std::vector<std::string> chunks;
  bool ended = false;
  bool failed = false;
};

TEST_F(EngineTest, InterceptedResponseStreamsChunkByChunkToTheClient) {
  // The client trusts the engine's CA, while the proxy trusts the upstream CA through
  // SSL_CERT_FILE for its own connection to the upstream.
  UseCa();
  TestCa upstream_ca("Upstream CA", TestCa::KeyType::kEcdsa);
  test::TempDir dir;
  setenv("SSL_CERT_FILE", dir.Write("roots.pem", upstream_ca.cert_pem()).c_str(), 1);
  auto issued = upstream_ca.IssueServer({"localhost"});
  FakeUpstream up(
      [](const FakeRequest&) {
        FakeResponse r;
        r.chunks = {"first", "second", "third"};
        // The upstream sends the first chunk and then holds the rest until Release.
        r.hold_after = 1;
        return r;
      },
      issued.cert_pem, issued.key_pem);
  auto observer = std::make_shared<RecordingObserver>();
  setup_.push_back([&](Proxy& p) {
    p.AddConnectHandler([](const Request&, Context&) -> std::optional<ConnectDecision> {
      return ConnectDecision{ConnectAction::kIntercept, "", nullptr};
    });
    p.AddResponseHandler([observer](Response* resp, Context&) {
      if (resp) resp->Observe(observer);
    });
  });
  Start();
  RawClient c(port_);
  std::string target = "localhost:" + std::to_string(up.port());
  c.Send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  auto ok = c.ReadUntil("\r\n\r\n");
  ASSERT_TRUE(ok);
  // An intercepted CONNECT is answered with this line rather than the tunnel's "Connection
  // established".
  EXPECT_EQ(*ok, "HTTP/1.0 200 OK\r\n\r\n");
  // The client offers h2; the proxy's TLS agrees on no protocol, leaving HTTP/1.1.
  ASSERT_EQ(c.StartTls(test_ca_->cert_pem(), "localhost", "h2"), "");
  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(c.ssl(), &alpn, &alpn_len);
  EXPECT_EQ(alpn_len, 0u);  // no protocol agreed: HTTP/1.1
  c.Send("GET /stream HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  auto head = c.ReadUntil("\r\n\r\n");
  ASSERT_TRUE(head);
  // The response reaches the client chunked, and the connection stays open for another request.
  EXPECT_NE(head->find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(head->find("Connection: close"), std::string::npos);
  // The first chunk arrives while the upstream still holds the rest.
  auto first = c.ReadUntil("first\r\n");
  ASSERT_TRUE(first);
  {
    std::lock_guard<std::mutex> lock(observer->mu);
    // Here the observer has seen exactly the first chunk and no end, so chunks reach observer and
    // client as they arrive rather than after the whole body.
    EXPECT_EQ(observer->chunks, std::vector<std::string>{"first"});
    EXPECT_FALSE(observer->ended);
  }
  up.Release();
  auto rest = c.ReadUntil("0\r\n\r\n");
  ASSERT_TRUE(rest);
  EXPECT_NE(rest->find("second"), std::string::npos);
  EXPECT_NE(rest->find("third"), std::string::npos);
  EXPECT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> lock(observer->mu);
    return observer->ended;
  }));
  EXPECT_FALSE(observer->failed);
  EXPECT_EQ(observer->chunks.size(), 3u);
  // The proxy's upstream connection sent the CONNECT host as SNI.
  EXPECT_EQ(up.server_names(), std::vector<std::string>{"localhost"});
  // Same client connection, a second request.
  c.Send("GET /again HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  auto again = c.ReadResponse();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  // The line ends right after the host, so the $ anchor matches.
  EXPECT_TRUE(logger_->Has(R"(INFO: signing for localhost$)"));
  unsetenv("SSL_CERT_FILE");
}

TEST_F(EngineTest, Http2PrefaceIsRefused) {
  UseCa();
  setup_.push_back([](Proxy& p) {
    p.AddConnectHandler([](const Request&, Context&) -> std::optional<ConnectDecision> {
      return ConnectDecision{ConnectAction::kIntercept, "", nullptr};
    });
  });
  Start();
  RawClient c(port_);
  c.Send("CONNECT h2.example:443 HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(c.ReadUntil("\r\n\r\n"));
  ASSERT_EQ(c.StartTls(test_ca_->cert_pem(), "h2.example", "h2"), "");
  // The HTTP/2 connection preface sent inside the intercepted TLS session gets no bytes back; the
  // connection closes and a warning is logged.
  c.Send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  EXPECT_EQ(c.ReadAll(), "");
  EXPECT_TRUE(logger_->Has(R"(^\[\d{3}\] WARN: HTTP2 connection failed: disallowed)"));
}

TEST_F(EngineTest, SigningFailureGives502AndWarning) {
  setup_.push_back([](Proxy& p) {
    p.AddConnectHandler([](const Request&, Context&) -> std::optional<ConnectDecision> {
      return ConnectDecision{ConnectAction::kIntercept, "", nullptr};
    });
    // The signer's error replaces any leaf: the CONNECT is still accepted with 200 OK, and the
    // following answer is read in plain text, since the client never starts TLS.
    p.SetSigner([](const std::string&, Context&) -> Result<TlsIdentity> {
      return Error("unsupported key type DSA");
    });
  });
  Start();
  RawClient c(port_);
  c.Send("CONNECT a.example:443 HTTP/1.1\r\n\r\n");
  ASSERT_EQ(c.ReadUntil("\r\n\r\n").value_or(""), "HTTP/1.0 200 OK\r\n\r\n");
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  // The 502 carries the signer's error text as its body, and the warning repeats it.
  EXPECT_EQ(r->head.rfind("HTTP/1.1 502 Bad Gateway\r\n", 0), 0u);
  EXPECT_EQ(r->body, "unsupported key type DSA");
  EXPECT_TRUE(logger_->Has(
      "WARN: Cannot sign host certificate with provided CA: unsupported key type DSA"));
}

TEST_F(EngineTest, UpstreamFailureGives502AndNullResponseToHandlers) {
  std::atomic<int> null_calls{0};
  setup_.push_back([&](Proxy& p) {
    // The response handler is called with null when there is no upstream response.
    p.AddResponseHandler([&](Response* resp, Context&) {
      if (!resp) ++null_calls;
    });
  });
  Start();
  RawClient c(port_);
  // The upstream port refuses connections, so the request fails before any response: a 502 to the
  // client and exactly one null call.
  c.Send(ProxyGet(ClosedPort()));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(null_calls.load(), 1);
}

TEST_F(EngineTest, BlockingHandlerDoesNotHoldOtherConnections) {
  FakeUpstream up(FakeUpstream::Echo());
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> slow_entered{false};
  setup_.push_back([&](Proxy& p) {
    // The handler parks only for /slow, until the test sets release under the mutex.
    p.AddRequestHandler([&](Request& r, Context&) -> std::optional<Response> {
      if (r.path == "/slow") {
        slow_entered = true;
        std::unique_lock<std::mutex> lock(mu);
        cv.wait(lock, [&] { return release; });
      }
      return std::nullopt;
    });
  });
  ProxyOptions opts;
  Start(opts);
  RawClient slow(port_);
  slow.Send(ProxyGet(up.port(), "/slow"));
  // Waits until the slow handler is actually blocked before starting the other clients.
  ASSERT_TRUE(Eventually([&] { return slow_entered.load(); }));
  // With the slow handler parked, other requests on both I/O threads go on.
  for (int i = 0; i < 4; ++i) {
    RawClient fast(port_);
    fast.Send(ProxyGet(up.port(), "/fast"));
    auto r = fast.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "GET /fast\n");
  }
  {
    // release is set under the lock and then signalled, so the waiting predicate sees it.
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  auto r = slow.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "GET /slow\n");
}

TEST_F(EngineTest, PlainInterceptAndSyntheticConnectReplayBytes) {
  FakeUpstream up(FakeUpstream::Echo());
  setup_.push_back([](Proxy& p) {
    p.AddConnectHandler([](const Request&, Context&) -> std::optional<ConnectDecision> {
      // kHttpIntercept treats the connection's bytes as plain HTTP requests for the target,
      // without TLS.
      return ConnectDecision{ConnectAction::kHttpIntercept, "", nullptr};
    });
  });
  Start();
  // A connection accepted elsewhere, with the start of its request already read.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acc(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  RawClient c(acc.local_endpoint().port());
  boost::asio::ip::tcp::socket server_side(io);
  acc.accept(server_side);
  std::string target = "127.0.0.1:" + std::to_string(up.port());
  // ServeConnect takes a socket accepted outside the proxy, a target and the bytes already read
  // from it. The client sends the rest, so the upstream sees /replayed only if those bytes are
  // replayed ahead of the new ones.
  proxy_->ServeConnect(std::move(server_side), target, "GET /repl");
  c.Send("ayed HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  // No CONNECT answer went to this client: the first bytes are the response.
  EXPECT_EQ(r->head.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(r->body, "GET /replayed\n");
}

TEST_F(EngineTest, LinesCarrySessionNumberAndInfoOnlyWhenVerbose) {
  FakeUpstream up(FakeUpstream::Echo());
  Start();
  // Verbosity is lowered after start, so the setting applies to a running proxy.
  proxy_->SetVerbose(false);
  {
    RawClient c(port_);
    c.Send("CONNECT 127.0.0.1:" + std::to_string(up.port()) + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(c.ReadUntil("\r\n\r\n"));
  }
  // With verbose off, the accepted CONNECT logged no INFO line.
  EXPECT_FALSE(logger_->Has("INFO: "));
  {
    RawClient c(port_);
    c.Send("CONNECT 127.0.0.1:" + std::to_string(ClosedPort()) + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(c.ReadResponse());
  }
  // Warnings still appear, and each client connection gets its own session number, so the second
  // connection is 002.
  EXPECT_TRUE(logger_->Has(R"(^\[002\] WARN: Error dialing to )"));
}

TEST_F(EngineTest, ConnectionCapClosesExtraClients) {
  ProxyOptions opts;
  opts.max_connections = 2;
  Start(opts);
  RawClient a(port_), b(port_);
  // Both are served (a request proves they were accepted).
  a.Send("GET / HTTP/1.1\r\n\r\n");
  // Each of the first two gets an answer before the third connects, so both are open when the
  // extra one arrives.
  b.Send("GET / HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(a.ReadResponse());
  ASSERT_TRUE(b.ReadResponse());
  RawClient extra(port_);
  extra.Send("GET / HTTP/1.1\r\n\r\n");
  // The third client is closed without an answer.
  EXPECT_EQ(extra.ReadAll(), "");
}

TEST_F(EngineTest, PeersTheAcceptFilterRefusesAreClosedUnanswered) {
  // The filter sees each client's address; it refuses the first client and
  // lets the next one in.
  std::vector<std::string> seen;
  std::mutex mu;
  ProxyOptions opts;
  opts.accept_peer = [&](const boost::asio::ip::tcp::endpoint& peer) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(peer.address().to_string());
    // Returns false for the first peer only.
    return seen.size() > 1;
  };
  Start(opts);
  {
    RawClient refused(port_);
    refused.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(refused.ReadAll(), "");
  }
  RawClient served(port_);
  served.Send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
  auto r = served.ReadResponse();
  ASSERT_TRUE(r);
  // The admitted client sent a non-proxy request, hence the 500 answer.
  EXPECT_EQ(r->status, 500);
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"127.0.0.1", "127.0.0.1"}));
}

TEST_F(EngineTest, IdleClientIsClosedAfterTheTimeout) {
  ProxyOptions opts;
  opts.client_idle_timeout = std::chrono::seconds(1);
  Start(opts);
  RawClient c(port_);
  // The client waits up to 10 seconds, well past the proxy's 1-second idle limit, so an empty
  // ReadAll means the proxy closed first.
  c.SetTimeout(std::chrono::seconds(10));
  c.Send("GET http://a");  // never finished
  EXPECT_EQ(c.ReadAll(), "");
  EXPECT_TRUE(Eventually([&] { return proxy_->active_connections() == 0; }));
}

// A body longer than the hold limit: the handlers see its first bytes and
// its length where known; the upstream gets the whole body in its framing,
// and the client connection carries the next request.
TEST_F(EngineTest, BodyBeyondTheHoldLimitStreamsToTheUpstream) {
  FakeUpstream up(FakeUpstream::Echo());
  std::mutex mu;
  std::vector<std::string> seen;
  setup_.push_back([&](Proxy& p) {
    p.AddRequestHandler([&](Request& r, Context&) -> std::optional<Response> {
      std::lock_guard<std::mutex> lock(mu);
      // Records what the handler sees as "held bytes, whole or part, declared length or ?".
      seen.push_back(std::to_string(r.body.size()) + (r.body_complete ? " whole " : " part ") +
                     (r.body_length ? std::to_string(*r.body_length) : "?"));
      return std::nullopt;
    });
  });
  ProxyOptions opts;
  // The hold limit: at most this many body bytes are given to handlers before the rest streams on.
  opts.max_request_body = 1000;
  Start(opts);
  std::string body;
  for (int i = 0; body.size() < 5000; i++) body += "piece " + std::to_string(i) + ";";
  body.resize(5000);
  std::string chunked;
  // Frames the same 5000 bytes as seven 700-byte chunks and one of 100, sizes in hex (700 is 2bc,
  // 100 is 64), ended by the zero chunk.
  for (size_t at = 0; at < body.size(); at += 700) {
    std::string part = body.substr(at, 700);
    char size[16];
    std::snprintf(size, sizeof size, "%zx", part.size());
    chunked += std::string(size) + "\r\n" + part + "\r\n";
  }
  chunked += "0\r\n\r\n";
  std::string target = "http://127.0.0.1:" + std::to_string(up.port()) + "/upload";
  struct Case {
    const char* name;
    std::string request;
    const char* handler_saw;
    const char* upstream_framing;
  } cases[] = {
      {"with a length",
       "POST " + target + " HTTP/1.1\r\nHost: a\r\nContent-Length: 5000\r\n\r\n" + body,
       "1000 part 5000", "Content-Length"},
      {"chunked",
       "POST " + target + " HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked,
       "1000 part ?", "Transfer-Encoding"},
      {"within the limit",
       "POST " + target + " HTTP/1.1\r\nHost: a\r\nContent-Length: 1000\r\n\r\n" +
           body.substr(0, 1000),
       "1000 whole 1000", "Content-Length"},
  };
  RawClient c(port_);
  size_t n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    // All cases share one client connection, sent in 1500-byte pieces, so a streamed body must be
    // consumed exactly to its end for the next request to parse.
    ASSERT_TRUE(c.SendInPieces(k.request, 1500));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    // Only the last case has "1000" directly before the blank line, which selects the 1000-byte
    // expectation.
    std::string want =
        k.request.find("1000\r\n\r\n") != std::string::npos ? body.substr(0, 1000) : body;
    EXPECT_EQ(r->body, "POST /upload\n" + want);
    ASSERT_EQ(up.requests().size(), ++n);
    EXPECT_TRUE(up.requests().back().HasHeader(k.upstream_framing));
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(seen.size(), n);
    EXPECT_EQ(seen.back(), k.handler_saw);
  }
}

// A handler that answers a request whose body it holds only in part: the
// client gets the answer, the rest of the body goes nowhere and the
// connection is closed (it cannot carry another request).
TEST_F(EngineTest, AnswerToARequestBeyondTheHoldLimitClosesTheConnection) {
  FakeUpstream up(FakeUpstream::Echo());
  setup_.push_back([&](Proxy& p) {
    // Answers only when the body is held in part, as it is for 200000 bytes against a limit of
    // 1000.
    p.AddRequestHandler([&](Request& r, Context&) -> std::optional<Response> {
      if (r.body_complete) return std::nullopt;
      return Response::Make(401, "text/plain", "401 Unauthorized");
    });
  });
  ProxyOptions opts;
  opts.max_request_body = 1000;
  Start(opts);
  RawClient c(port_);
  ASSERT_TRUE(c.Send("POST http://127.0.0.1:" + std::to_string(up.port()) +
                     "/x HTTP/1.1\r\nHost: a\r\nContent-Length: 200000\r\n\r\n" +
                     std::string(200000, 'b')));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_EQ(r->body, "401 Unauthorized");
  // The answer says Connection: close, the proxy closes, and the rest of the body is never
  // forwarded.
  EXPECT_NE(r->head.find("Connection: close"), std::string::npos) << r->head;
  EXPECT_EQ(c.ReadAll(), "");
  EXPECT_EQ(up.requests().size(), 0u);
  EXPECT_TRUE(Eventually([&] { return proxy_->active_connections() == 0; }));
}

// A head must be whole within its time limit from its first byte, however
// steadily it trickles in (each byte well inside the inactivity limit).
TEST_F(EngineTest, HeadNotWholeWithinItsTimeLimitGets408) {
  ProxyOptions opts;
  opts.head_timeout = std::chrono::seconds(1);
  Start(opts);
  RawClient c(port_);
  // The head is 155 bytes; at one byte each 50 ms it would take about 7.75 seconds, so the
  // 1-second limit must end it after roughly 20 bytes.
  const std::string head =
      "GET http://127.0.0.1:1/ HTTP/1.1\r\nHost: a\r\nX-Slow: " + std::string(100, 's') +
      "\r\n\r\n";
  // Waits until the proxy has accepted this connection, so the loop's active count check starts
  // from one.
  ASSERT_TRUE(Eventually([&] { return proxy_->active_connections() == 1; }));
  size_t sent = 0;
  // Stops on the first failed send or once the proxy has dropped the connection.
  while (sent < head.size() && proxy_->active_connections() > 0) {
    if (!c.Send(head.substr(sent, 1))) break;
    sent++;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LT(sent, head.size());
  std::string answer = c.ReadAll();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 ")) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_TRUE(Eventually([&] { return proxy_->active_connections() == 0; }));

  // A connection waiting for its next head without a byte of it is not
  // held to the limit (only to the inactivity limit).
  FakeUpstream up(FakeUpstream::Echo());
  // This client connects and sends nothing for 1.5 seconds, past the head limit, and is still
  // served: the limit starts with a head's first byte.
  RawClient idle(port_);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_TRUE(idle.Send(ProxyGet(up.port(), "/late")));
  auto r = idle.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace halvoran::mitm
