// The libcurl cloud client against real servers on loopback: the
// development cloud (for statuses, faults and TLS) and a small counting
// server (for connection reuse).
#include "base/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <thread>

#include "support/devcloud.h"

namespace halvoran {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using ::testing::HasSubstr;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Proxy variables of the environment the tests run in must not interfere.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                          "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      env_.push_back(std::make_unique<ScopedEnv>(v, std::nullopt));
    }
  }

  std::unique_ptr<test::DevCloud> Cloud(std::vector<std::string> args = {}) {
    auto c = test::DevCloud::Start(args);
    EXPECT_TRUE(c.ok()) << c.error().message();
    if (!c.ok()) return nullptr;
    (*c)->dir().Write("rules.json", R"({"PATTERNS":[]})");
    return std::move(*c);
  }

  static HttpRequest Get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    return r;
  }

  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::shared_ptr<HttpClient> client_ = NewHttpClient();
};

// A keep-alive HTTP server that counts the connections it accepts and
// echoes each request's method, headers and body back as text.
class CountingServer {
 public:
  CountingServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] { Run(); });
  }
  ~CountingServer() {
    stop_ = true;
    beast::error_code ec;
    // Wake the accept call with one last connection.
    asio::ip::tcp::socket s(io_);
    s.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    {
      // Sessions wait on connections the client keeps for reuse; end them.
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : sessions_) t.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  int connections() const { return connections_; }

 private:
  void Run() {
    while (!stop_) {
      asio::ip::tcp::socket socket(io_);
      beast::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec || stop_) return;
      ++connections_;
      {
        std::lock_guard<std::mutex> lock(mu_);
        fds_.push_back(socket.native_handle());
      }
      sessions_.emplace_back([s = std::move(socket)]() mutable { Serve(std::move(s)); });
    }
  }
  static void Serve(asio::ip::tcp::socket socket) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      beast::error_code ec;
      http::read(socket, buffer, req, ec);
      if (ec) return;
      std::string echo = std::string(req.method_string()) + "\n";
      for (const auto& f : req) {
        echo += std::string(f.name_string()) + "=" + std::string(f.value()) + "\n";
      }
      echo += "\n" + req.body();
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "text/plain");
      res.set("X-Multi", "one");
      res.insert("X-Multi", "two");
      res.body() = echo;
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(socket, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
  std::vector<std::thread> sessions_;
  std::mutex mu_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  CountingServer server;
  HttpRequest req;
  req.method = "POST";
  req.url = server.url() + "/echo";
  req.headers = {{"Content-Type", "application/json"}, {"x-hv-app-key", ""}, {"X-One", "1"}};
  req.body = R"({"a":1})";
  auto r = client_->Do(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(r->Header("content-type"), "text/plain");
  EXPECT_EQ(r->Header("x-multi"), "one");
  int multi = 0;
  for (const auto& [k, v] : r->headers) multi += k == "X-Multi";
  EXPECT_EQ(multi, 2);
  EXPECT_THAT(r->body, ::testing::StartsWith("POST\n"));
  EXPECT_THAT(r->body, HasSubstr("Content-Type=application/json\n"));
  // An empty value is still sent.
  EXPECT_THAT(r->body, HasSubstr("x-hv-app-key=\n"));
  EXPECT_THAT(r->body, HasSubstr("X-One=1\n"));
  EXPECT_THAT(r->body, ::testing::EndsWith("\n\n{\"a\":1}"));
  EXPECT_THAT(r->body, ::testing::Not(HasSubstr("Expect")));
}

TEST_F(HttpClientTest, PostWithoutContentTypeGetsNoneAdded) {
  CountingServer server;
  HttpRequest req;
  req.method = "POST";
  req.url = server.url();
  req.body = "x";
  auto r = client_->Do(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_THAT(r->body, ::testing::Not(HasSubstr("Content-Type")));
}

TEST_F(HttpClientTest, ReusesConnectionsBetweenCalls) {
  CountingServer server;
  for (int i = 0; i < 5; ++i) {
    auto r = client_->Do(Get(server.url() + "/n" + std::to_string(i)));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(server.connections(), 1);
}

TEST_F(HttpClientTest, RejectsHeadersThatWouldSplitTheRequest) {
  CountingServer server;
  HttpRequest req = Get(server.url());
  req.headers = {{"X-Evil", "a\r\nInjected: yes"}};
  auto r = client_->Do(req);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("invalid request header"));
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpClientTest, RefusedConnectionIsAnError) {
  // A port that was just free and has no listener.
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  int port = a.local_endpoint().port();
  a.close();
  auto r = client_->Do(Get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("Couldn't connect to server"));
  EXPECT_THAT(r.error().message(), HasSubstr("Failed to connect to 127.0.0.1 port"));
}

TEST_F(HttpClientTest, NonSuccessStatusesAreResponses) {
  auto cloud = Cloud();
  ASSERT_NE(cloud, nullptr);
  const std::pair<int, const char*> cases[] = {
      {201, "HTTP/1.1 201 Created"},
      {403, "HTTP/1.1 403 Forbidden"},
      {500, "HTTP/1.1 500 Internal Server Error"},
      {503, "HTTP/1.1 503 Service Unavailable"},
  };
  for (const auto& [status, line] : cases) {
    cloud->dir().Write("faults.json",
                       R"({"rules": {"status": )" + std::to_string(status) + R"(, "body": "b"}})");
    auto r = client_->Do(Get(cloud->url() + "/config/config.json"));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->status_line, line);
    EXPECT_EQ(r->body, "b");
  }
}

TEST_F(HttpClientTest, OverallTimeLimit) {
  auto cloud = Cloud();
  ASSERT_NE(cloud, nullptr);
  cloud->dir().Write("faults.json", R"({"rules": {"delay_ms": 10000}})");
  HttpRequest req = Get(cloud->url() + "/config/config.json");
  req.timeout = std::chrono::milliseconds(150);
  auto r = client_->Do(req);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("Timeout was reached"));
}

TEST_F(HttpClientTest, DroppedConnectionIsAnError) {
  auto cloud = Cloud();
  ASSERT_NE(cloud, nullptr);
  cloud->dir().Write("faults.json", R"({"rules": {"drop": true, "count": 1}})");
  auto r = client_->Do(Get(cloud->url() + "/config/config.json"));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("Server returned nothing"));
  // The next call works again.
  auto again = client_->Do(Get(cloud->url() + "/config/config.json"));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->status, 200);
}

TEST_F(HttpClientTest, TlsTrustFollowsSslCertFileAndSslCertDir) {
  auto cloud = Cloud({"--tls"});
  ASSERT_NE(cloud, nullptr);
  const std::string url = cloud->url() + "/config/config.json";
  const std::string ca = cloud->dir().File("devcloud-ca.pem");

  // Untrusted: the system roots do not know the devcloud's CA.
  auto untrusted = client_->Do(Get(url));
  ASSERT_FALSE(untrusted.ok());
  EXPECT_THAT(untrusted.error().message(), HasSubstr("SSL peer certificate or SSH remote key"));
  EXPECT_THAT(untrusted.error().message(), HasSubstr("SSL certificate problem"));

  {
    ScopedEnv file("SSL_CERT_FILE", ca);
    auto r = client_->Do(Get(url));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
  }
  {
    // A hashed certificate directory, as c_rehash lays it out.
    test::TempDir certs;
    ASSERT_EQ(
        system(("openssl rehash " + certs.path().string() + " >/dev/null 2>&1; cp " + ca + " " +
                certs.File("devcloud.pem") + " && openssl rehash " + certs.path().string())
                   .c_str()),
        0);
    ScopedEnv dir("SSL_CERT_DIR", certs.path().string());
    auto r = client_->Do(Get(url));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
  }
  // Trust is not remembered once the variable is gone.
  EXPECT_FALSE(client_->Do(Get(url)).ok());
}

TEST_F(HttpClientTest, ProxyVariablesAndNoProxy) {
  auto cloud = Cloud({"--services", "127.0.0.1:0"});
  ASSERT_NE(cloud, nullptr);
  const std::string url = cloud->url() + "/ip";
  {
    // Through the proxy: the services proxy answers instead of the cloud.
    ScopedEnv proxy("http_proxy", cloud->services_url());
    auto via = client_->Do(Get(url));
    ASSERT_TRUE(via.ok()) << via.error().message();
    EXPECT_EQ(via->Header("server"), "halvoran-devcloud-services");
    // NO_PROXY sends it straight to the cloud.
    ScopedEnv no_proxy("NO_PROXY", "localhost,127.0.0.1");
    auto direct = client_->Do(Get(url));
    ASSERT_TRUE(direct.ok()) << direct.error().message();
    EXPECT_EQ(direct->Header("server"), "halvoran-devcloud");
    EXPECT_EQ(direct->body, R"({"ip":"127.0.0.1"})");
  }
  // The proxy saw exactly the one proxied request.
  EXPECT_THAT(
      cloud->dir().Read("services.log"),
      ::testing::MatchesRegex("[^\n]* 127\\.0\\.0\\.1 GET http://127\\.0\\.0\\.1:[0-9]+/ip 200\n"));
}

TEST_F(HttpClientTest, SafeForConcurrentUse) {
  auto cloud = Cloud();
  ASSERT_NE(cloud, nullptr);
  constexpr int kThreads = 6, kCalls = 20;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        HttpRequest req;
        req.method = "POST";
        req.url = cloud->url() + "/logs/browser/bulk";
        req.headers = {{"Content-Type", "application/x-ndjson"}};
        req.body = "{\"n\":" + std::to_string(i) + "}\n";
        auto r = client_->Do(req);
        if (r.ok() && r->status == 200) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, kThreads * kCalls);
  std::string logs = cloud->dir().Read("logs.ndjson");
  EXPECT_EQ(std::count(logs.begin(), logs.end(), '\n'), kThreads * kCalls);
}

}  // namespace
}  // namespace halvoran
