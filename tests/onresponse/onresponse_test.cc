// The response handler in the real proxy engine, with curl as the client,
// fake upstreams on loopback, and the batcher shipping to an in-process
// stand-in of the log intake.
#include "onresponse/onresponse.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "logging/log.h"
#include "mitm/proxy.h"
#include "mitm/tls.h"
#include "support/fake_http_client.h"
#include "support/fake_upstream.h"
#include "support/process.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace halvoran::onresponse {
namespace {

using namespace std::chrono_literals;
using test::FakeHttpClient;
using test::FakeRequest;
using test::FakeResponse;
using test::FakeUpstream;

// Time limit for every wait on the batcher or on curl's output; Curl's --max-time uses the same 20
// seconds.
constexpr auto kLimit = std::chrono::seconds(20);
// Body the request handler answers with for paths under /blocked; tests compare both the client
// output and the recorded body to it.
constexpr char kBlockPage[] = "<html><body>Blocked by your organisation</body></html>";

// Walks members by a dotted path; null when one is missing.
const json::Value* At(const json::Value& v, std::string_view path) {
  // Each segment before a dot is looked up in the current object: "response.headers.X-Trace" finds
  // response, then headers, then X-Trace. A missing segment makes `cur` null and stops the loop,
  // and an empty path returns `v` itself. A member whose name holds a dot cannot be reached.
  const json::Value* cur = &v;
  while (cur && !path.empty()) {
    size_t dot = path.find('.');
    cur = cur->Find(path.substr(0, dot));
    path = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  }
  return cur;
}
std::string Str(const json::Value& v, std::string_view path) {
  const json::Value* p = At(v, path);
  // A missing or non-string value yields a sentinel naming the path, so a failed comparison shows
  // which member was absent.
  return p && p->is_string() ? p->as_string() : "<missing " + std::string(path) + ">";
}
std::vector<std::string> Values(const json::Value& v, std::string_view path) {
  // Collects the strings of an array member; a missing member, or one that is not an array, gives
  // an empty list.
  std::vector<std::string> out;
  const json::Value* p = At(v, path);
  if (p && p->is_array()) {
    for (const json::Value& s : p->items()) out.push_back(s.as_string());
  }
  return out;
}

class OnResponseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Region and token are set before GetLoggingURL so the intake URL is built from them; the fake
    // client serves only that URL.
    cfg_.Region = "eu-west-1";
    cfg_.HalvoranProjectToken = "token";
    url_ = cfg_.GetLoggingURL();
    http_->Handle(url_, [this](const HttpRequest& r) -> Result<HttpResponse> {
      std::unique_lock<std::mutex> lock(mu_);
      // Each intake request blocks here until intake_open_ is true. This lets a test hold every
      // batch in flight with CloseIntake and release them with OpenIntake.
      cv_.wait(lock, [&] { return intake_open_; });
      return FakeHttpClient::Response(200, "");
    });
    curl_ = test::FindProgram("curl");
    ASSERT_TRUE(curl_) << "curl is needed";
  }
  void TearDown() override {
    // The intake is opened first so that any send still blocked in the handler returns. The proxy
    // is then destroyed before the batcher is stopped with a five-second limit.
    OpenIntake();
    proxy_.reset();
    if (handler_.logBatcher) handler_.logBatcher->Stop(5s);
  }

  // Starts the proxy. Requests whose path begins with /rec get an entry, as
  // the request decision handler leaves one; /blocked also gets the block
  // page instead of the upstream's answer.
  void Start(size_t max_body = kMaxRecordedBody, bool intercept = false) {
    batching::BatchLimits limits{1 << 20, 1, 600s};
    // The batcher sends through the fake HTTP client, so every batch lands in http_->Requests(),
    // where Entries reads it; the limits lambda returns the same values on every call.
    handler_.logBatcher = std::make_shared<batching::LogBatcher>(
        cfg_, [limits] { return limits; }, batching::Options{http_, nullptr});
    // The response handler feeds the batcher, and `max_body` caps how much of a response body goes
    // into an entry.
    handler_.handler = NewResponseHandler(handler_.logBatcher, SystemClock::Shared(), max_body);

    mitm::ProxyOptions opts;
    opts.io_threads = 2;
    opts.worker_threads = 2;
    proxy_ = std::make_unique<mitm::Proxy>(opts);
    // Interception needs a CA for the per-host certificates and a connect handler that chooses
    // kIntercept for every CONNECT.
    if (intercept) {
      ca_ = std::make_unique<test::TestCa>("Recording Test CA", test::TestCa::KeyType::kEcdsa);
      auto ca = mitm::CertificateAuthority::FromPem(ca_->cert_pem(), ca_->key_pem());
      ASSERT_TRUE(ca.ok()) << ca.error().message();
      proxy_->SetCA(*ca);
      proxy_->AddConnectHandler(
          [](const mitm::Request&, mitm::Context&) -> std::optional<mitm::ConnectDecision> {
            return mitm::ConnectDecision{mitm::ConnectAction::kIntercept, "", nullptr};
          });
    }
    proxy_->AddRequestHandler(
        [](mitm::Request& req, mitm::Context& ctx) -> std::optional<mitm::Response> {
          bool blocked = req.path.starts_with("/blocked");
          if (!blocked && !req.path.starts_with("/rec")) return std::nullopt;
          logging::HTTPRequest in;
          in.Method = req.method;
          in.URL = req.Url();
          // Version 10 is recorded as HTTP/1.0; every other version is recorded as HTTP/1.1.
          in.Proto = req.version == 10 ? "HTTP/1.0" : "HTTP/1.1";
          for (const auto& f : req.headers.fields()) in.Headers.emplace_back(f.name, f.value);
          in.Body = req.body;
          // The registered response handler completes the entry left in ctx.user_data with the
          // answer; requests that leave no entry produce none.
          ctx.user_data = logging::CreateLogEntry(
              in, logging::kSourceWindowsEndpointProxy, "user", "device", "AI", "chat", "m", "",
              req.body, blocked ? logging::kLogActionBlocked : logging::kLogActionInformed, "Linux",
              "1.2.3.4");
          // Returning a response here answers the client at once, so a blocked request never
          // reaches the upstream.
          if (blocked) return mitm::Response::Make(200, "text/html", kBlockPage);
          return std::nullopt;
        },
        {}, mitm::RunOn::kIoThread);
    handler_.Register(*proxy_);
    // Port 0 lets the system choose a free port, and Listen returns the one it bound.
    auto port = proxy_->Listen("127.0.0.1", 0);
    ASSERT_TRUE(port.ok()) << port.error().message();
    proxy_url_ = "http://127.0.0.1:" + std::to_string(*port);
  }

  test::CommandResult Curl(std::vector<std::string> args) {
    // Every curl run is silent, capped at 20 seconds and sent through this proxy; the test's own
    // arguments follow.
    std::vector<std::string> argv = {*curl_, "-s", "--max-time", "20", "-x", proxy_url_};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = test::RunCommand(argv);
    EXPECT_TRUE(r.ok()) << r.error().message();
    // A failed run records a test failure and returns an empty result, so callers can still
    // compare its fields.
    return r.ok() ? *r : test::CommandResult{};
  }

  // The entries the intake has accepted so far, once there are `n`.
  std::vector<json::Value> Entries(size_t n) {
    // Waits until the batcher has sent at least `n` entries, then parses every body the intake
    // received, one JSON document per newline-separated line, in request order. It returns all
    // entries seen, so a count above `n` shows up in the callers' size checks.
    EXPECT_TRUE(handler_.logBatcher->WaitForStats(
        [n](const batching::Stats& s) { return s.sent_entries >= n; }, kLimit));
    std::vector<json::Value> out;
    for (const HttpRequest& r : http_->Requests()) {
      size_t start = 0;
      while (start < r.body.size()) {
        size_t nl = r.body.find('\n', start);
        Result<json::Value> v = json::Parse(r.body.substr(start, nl - start));
        EXPECT_TRUE(v.ok());
        if (v.ok()) out.push_back(std::move(*v));
        start = nl + 1;
      }
    }
    return out;
  }

  void OpenIntake() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      intake_open_ = true;
    }
    // Notifying after the lock is released wakes every blocked intake call.
    cv_.notify_all();
  }
  // No notify is needed here, since waiters only wait for the intake to open.
  void CloseIntake() {
    std::lock_guard<std::mutex> lock(mu_);
    intake_open_ = false;
  }

  static std::string Up(const FakeUpstream& up, const std::string& path) {
    // curl is given this plain URL and sends it to the proxy, which forwards it to the fake
    // upstream.
    return "http://127.0.0.1:" + std::to_string(up.port()) + path;
  }

  config::Config cfg_;
  std::string url_;
  std::shared_ptr<FakeHttpClient> http_ = std::make_shared<FakeHttpClient>();
  std::mutex mu_;
  std::condition_variable cv_;
  // Starts open, so sends complete unless a test calls CloseIntake.
  bool intake_open_ = true;
  std::optional<std::string> curl_;
  std::unique_ptr<test::TestCa> ca_;
  OnResponseHandler handler_;
  std::unique_ptr<mitm::Proxy> proxy_;
  std::string proxy_url_;
};

TEST_F(OnResponseTest, ResponseIsRecordedWithoutCredentialHeaders) {
  // X-Trace is sent twice in different case, and Set-Cookie and request credentials are present,
  // to check header grouping and stripping in the entry.
  FakeUpstream up([](const FakeRequest&) {
    FakeResponse r;
    r.headers = {{"Content-Type", "application/json"},
                 {"Set-Cookie", "sid=1"},
                 {"x-trace", "a"},
                 {"X-Trace", "b"}};
    r.body = R"({"answer":"<b>42</b>"})";
    return r;
  });
  Start();
  test::CommandResult r =
      Curl({"-D", "-", "-H", "Authorization: Bearer sk-live", "-H", "Cookie: c=1", "--data",
            R"({"q":"hi"})", "-H", "Content-Type: application/json", Up(up, "/rec/chat?x=1")});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The client still gets Set-Cookie; only the record omits it.
  EXPECT_NE(r.out.find("Set-Cookie: sid=1\r\n"), std::string::npos) << "the client gets it";
  EXPECT_NE(r.out.find("\r\n\r\n{\"answer\":\"<b>42</b>\"}"), std::string::npos) << r.out;

  std::vector<json::Value> entries = Entries(1);
  ASSERT_EQ(entries.size(), 1u);
  const json::Value& e = entries[0];
  EXPECT_EQ(Str(e, "logAction"), "informed");
  EXPECT_EQ(At(e, "response.statusCode")->as_int(), 200);
  EXPECT_EQ(Str(e, "response.body"), R"({"answer":"<b>42</b>"})");
  // Header names that differ only in case are grouped under one key, with their values in arrival
  // order.
  EXPECT_EQ(Values(e, "response.headers.X-Trace"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(Values(e, "response.headers.Content-Type"),
            std::vector<std::string>{"application/json"});
  EXPECT_EQ(At(e, "response.headers.Set-Cookie"), nullptr);
  EXPECT_EQ(At(e, "request.headers.Authorization"), nullptr);
  EXPECT_EQ(At(e, "request.headers.Cookie"), nullptr);
  EXPECT_EQ(Str(e, "request.body"), R"({"q":"hi"})");
  const json::Value* t = At(e, "executionTime");
  ASSERT_TRUE(t && t->is_number());
  EXPECT_GE(t->as_double(), 0);
  // The execution time must be a whole number of milliseconds.
  EXPECT_EQ(t->as_double(), std::floor(t->as_double())) << "whole milliseconds";
  // The upstream saw the request unchanged.
  ASSERT_EQ(up.requests().size(), 1u);
  // Stripping applies only to the record; the upstream still receives the Authorization header.
  EXPECT_EQ(up.requests()[0].Header("Authorization"), "Bearer sk-live");
}

TEST_F(OnResponseTest, OnlyRecordedRequestsMakeEntries) {
  FakeUpstream up(FakeUpstream::Echo());
  Start();
  // /plain falls outside /rec and /blocked, so it is forwarded but leaves no entry;
  // GetStats().received below confirms that only one entry reached the batcher.
  test::CommandResult a = Curl({Up(up, "/plain")});
  EXPECT_EQ(a.out, "GET /plain\n");
  test::CommandResult b = Curl({Up(up, "/rec/one")});
  EXPECT_EQ(b.out, "GET /rec/one\n");
  std::vector<json::Value> entries = Entries(1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(Str(entries[0], "request.resource"), "/rec/one");
  EXPECT_EQ(Str(entries[0], "response.body"), "GET /rec/one\n");
  EXPECT_EQ(handler_.logBatcher->GetStats().received, 1u);
}

TEST_F(OnResponseTest, AnswersOfTheAgentAndBodilessAnswersAreRecorded) {
  FakeUpstream up([](const FakeRequest& req) {
    FakeResponse r;
    if (req.target == "/rec/none") {
      r.status = 204;
      r.reason = "No Content";
    } else {
      r.body = "upstream answer";
    }
    return r;
  });
  Start();
  // -w appends the status code to the body, so the output is the block page followed by 200.
  test::CommandResult blocked = Curl({"-w", "%{http_code}", Up(up, "/blocked/x")});
  EXPECT_EQ(blocked.out, std::string(kBlockPage) + "200");
  test::CommandResult none = Curl({"-w", "%{http_code}", Up(up, "/rec/none")});
  EXPECT_EQ(none.out, "204");
  std::vector<json::Value> entries = Entries(2);
  ASSERT_EQ(entries.size(), 2u);
  // Entries follow request order, and the blocked request was sent first.
  EXPECT_EQ(Str(entries[0], "logAction"), "blocked");
  EXPECT_EQ(At(entries[0], "response.statusCode")->as_int(), 200);
  EXPECT_EQ(Values(entries[0], "response.headers.Content-Type"),
            std::vector<std::string>{"text/html"});
  EXPECT_EQ(Str(entries[0], "response.body"), kBlockPage);
  EXPECT_EQ(At(entries[1], "response.statusCode")->as_int(), 204);
  // A 204 answer is recorded with an empty body.
  EXPECT_EQ(Str(entries[1], "response.body"), "");
  EXPECT_EQ(up.requests().size(), 1u) << "the blocked request never left";
}

TEST_F(OnResponseTest, FailedUpstreamExchangeMakesNoEntry) {
  FakeUpstream up(FakeUpstream::Echo());
  uint16_t closed;
  {
    // The upstream is destroyed at the end of this scope, leaving its port with no server, so the
    // proxy answers 502.
    FakeUpstream gone(FakeUpstream::Echo());
    closed = gone.port();
  }
  Start();
  test::CommandResult r =
      Curl({"-w", "%{http_code}", "http://127.0.0.1:" + std::to_string(closed) + "/rec/lost"});
  EXPECT_NE(r.out.find("502"), std::string::npos) << r.out;
  Curl({Up(up, "/rec/ok")});
  // Only the entry for /rec/ok arrives, because the exchange that failed upstream gave none.
  std::vector<json::Value> entries = Entries(1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(Str(entries[0], "request.resource"), "/rec/ok");
}

TEST_F(OnResponseTest, BodyFailingMidwayIsRecordedWithWhatArrived) {
  FakeUpstream up([](const FakeRequest&) {
    FakeResponse r;
    // The head promises 100 body bytes but only 13 follow, so the body ends early.
    r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial-bytes";
    return r;
  });
  Start();
  test::CommandResult r = Curl({Up(up, "/rec/cut")});
  EXPECT_NE(r.exit_code, 0) << "the client sees the body end early";
  std::vector<json::Value> entries = Entries(1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(At(entries[0], "response.statusCode")->as_int(), 200);
  EXPECT_EQ(Str(entries[0], "response.body"), "partial-bytes");
}

TEST_F(OnResponseTest, LongBodyReachesTheClientWholeAndTheRecordCut) {
  std::string body;
  // Builds "0,1,2,..." until the text reaches at least 5000 bytes.
  for (int i = 0; body.size() < 5000; ++i) body += std::to_string(i) + ",";
  FakeUpstream up([body](const FakeRequest&) {
    FakeResponse r;
    // The two chunks split at byte 700, so the 1024-byte cut falls inside the second chunk.
    r.chunks = {body.substr(0, 700), body.substr(700)};
    return r;
  });
  Start(/*max_body=*/1024);
  test::CommandResult r = Curl({Up(up, "/rec/long")});
  EXPECT_EQ(r.out, body);
  std::vector<json::Value> entries = Entries(1);
  ASSERT_EQ(entries.size(), 1u);
  // The record keeps the first 1024 bytes, followed by the marker naming 1024 and the full length.
  EXPECT_EQ(Str(entries[0], "response.body"),
            body.substr(0, 1024) + TruncationMarker(1024, body.size()));
}

// An event stream through an intercepted connection: each event reaches the
// client while the upstream is still sending; the entry holds them all.
TEST_F(OnResponseTest, EventStreamReachesTheClientEventByEventAndIsRecordedWhole) {
  test::TestCa upstream_ca("Upstream CA", test::TestCa::KeyType::kEcdsa);
  test::TempDir dir;
  std::string roots = dir.Write("roots.pem", upstream_ca.cert_pem());
  // SSL_CERT_FILE names the file that OpenSSL's default verify paths load; here it holds only the
  // upstream CA, whose server certificate covers localhost.
  setenv("SSL_CERT_FILE", roots.c_str(), 1);
  auto issued = upstream_ca.IssueServer({"localhost"});
  const std::vector<std::string> events = {"data: one\n\n", "data: two\n\n", "data: three\n\n"};
  FakeUpstream up(
      [&events](const FakeRequest&) {
        FakeResponse r;
        r.headers = {{"Content-Type", "text/event-stream"}};
        r.chunks = events;
        // The upstream sends the first event and then holds the rest until Release.
        r.hold_after = 1;
        return r;
      },
      issued.cert_pem, issued.key_pem);
  Start(kMaxRecordedBody, /*intercept=*/true);
  std::string ca_file = dir.Write("proxy-ca.pem", ca_->cert_pem());
  // -N turns off curl's output buffering so each event line can be read as it arrives; --cacert
  // makes curl trust the proxy's CA for the intercepted certificate.
  auto curl = test::Process::Start({*curl_, "-sN", "--max-time", "20", "--cacert", ca_file, "-x",
                                    proxy_url_,
                                    "https://localhost:" + std::to_string(up.port()) + "/rec/sse"});
  ASSERT_TRUE(curl.ok()) << curl.error().message();

  Result<std::string> first = (*curl)->ReadLine(kLimit);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(*first, "data: one");
  // The upstream holds the rest: nothing can have been handed off yet.
  batching::Stats s = handler_.logBatcher->GetStats();
  // The response is still open, so the batcher has neither received nor handed off an entry.
  EXPECT_EQ(s.received + s.handoff_entries, 0u);

  up.Release();
  std::vector<std::string> rest;
  // Each event ends in a blank line, so the five further lines are the blank after the first event
  // and the remaining two events, each with its blank.
  for (int i = 0; i < 5; ++i) {
    Result<std::string> line = (*curl)->ReadLine(kLimit);
    ASSERT_TRUE(line.ok()) << line.error().message();
    rest.push_back(*line);
  }
  EXPECT_EQ(rest, (std::vector<std::string>{"", "data: two", "", "data: three", ""}));
  EXPECT_EQ((*curl)->Wait(kLimit), std::optional<int>(0));

  std::vector<json::Value> entries = Entries(1);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(Str(entries[0], "response.body"), events[0] + events[1] + events[2]);
  EXPECT_EQ(Values(entries[0], "response.headers.Content-Type"),
            std::vector<std::string>{"text/event-stream"});
  // The entry keeps the full https URL of the intercepted request.
  EXPECT_EQ(Str(entries[0], "request.uri"),
            "https://localhost:" + std::to_string(up.port()) + "/rec/sse");
  unsetenv("SSL_CERT_FILE");
}

// With the intake hanging, more than a hundred recorded answers still reach
// the client; their entries wait in the batcher and arrive, in order, once
// the intake answers again.
TEST_F(OnResponseTest, ClientsAreAnsweredWhileTheIntakeHangs) {
  FakeUpstream up(FakeUpstream::Echo());
  Start();
  CloseIntake();
  constexpr int kRequests = 120;
  std::vector<std::string> args;
  std::string want;
  // All 120 URLs go to one curl run, which fetches them in order; `want` is the echo of each in
  // turn.
  for (int i = 0; i < kRequests; ++i) {
    args.push_back(Up(up, "/rec/" + std::to_string(i)));
    want += "GET /rec/" + std::to_string(i) + "\n";
  }
  test::CommandResult r = Curl(args);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, want);
  // Every entry has reached the batcher while none was sent, because the intake blocks each send.
  ASSERT_TRUE(handler_.logBatcher->WaitForStats(
      [](const batching::Stats& st) { return st.received == kRequests; }, kLimit));
  EXPECT_EQ(handler_.logBatcher->GetStats().sent_entries, 0u);

  OpenIntake();
  std::vector<json::Value> entries = Entries(kRequests);
  ASSERT_EQ(entries.size(), static_cast<size_t>(kRequests));
  // Entries arrive in the order the requests were made.
  for (int i = 0; i < kRequests; ++i) {
    EXPECT_EQ(Str(entries[i], "request.resource"), "/rec/" + std::to_string(i));
  }
}

// The two markers of a body recorded in part have one shape; a request body
// whose whole length was not known names what was held instead.
TEST(TruncationMarkerTest, ResponseAndRequestMarkers) {
  EXPECT_EQ(TruncationMarker(8, 100), "\n[response body truncated: 8 of 100 bytes recorded]");
  // The third argument appears in the text only when the whole length is unknown.
  EXPECT_EQ(RequestTruncationMarker(8, 100, 64),
            "\n[request body truncated: 8 of 100 bytes recorded]");
  EXPECT_EQ(RequestTruncationMarker(8, std::nullopt, 64),
            "\n[request body truncated: 8 of more than 64 bytes recorded]");
}

}  // namespace
}  // namespace halvoran::onresponse
