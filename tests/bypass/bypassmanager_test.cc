/*
 * Exercises BypassManager's local HTTP API end to end. Each fixture starts a manager on an
 * OS-chosen port with a FakeClock, a browser hook that records URLs and a collector of
 * connection-end reasons. Tests drive the manager through the real curl binary, through RawClient
 * for stalled or malformed traffic, or by calling HandleAPIRequest directly, and read answers
 * through Answer and ParseCurlOutput. Coverage runs from route errors, bypass marks, CORS origin
 * checks and single-use page tokens to rate-limited browser offers, loopback-only listening,
 * listen failures, time-outs and size limits. Start must run before URL() or port_ are used.
 */
#include "bypass/bypassmanager.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "base/log.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace halvoran::bypass {
namespace {

using namespace std::chrono_literals;

// ---- Clients ----------------------------------------------------------------

struct Answer {
  // Kept whole so a test can check an interim 100 Continue answer, which the parsed fields below
  // skip.
  std::string raw;  // everything curl received, interim answers included
  // Stays 0 when curl failed or printed no complete header block.
  int status = 0;
  HeaderList headers;
  std::string body;

  // Values of a header, letter case ignored.
  std::vector<std::string> Values(std::string_view name) const {
    // Every matching header is returned in the order received, so an empty vector means the header
    // was absent and a size above one shows duplicates.
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      // Lengths are compared first; the unsigned char casts keep std::tolower defined for bytes
      // above 127.
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) ==
                   std::tolower(static_cast<unsigned char>(b));
          })) {
        out.push_back(v);
      }
    }
    return out;
  }
  // The "<absent>" marker makes a missing header show up plainly in an EXPECT_EQ message instead
  // of matching an empty expected value.
  std::string Header(std::string_view name) const {
    auto v = Values(name);
    return v.empty() ? "<absent>" : v[0];
  }
};

// Parses curl's -i output: status line, header lines, blank line, body
// (interim 1xx answers skipped).
Answer ParseCurlOutput(std::string_view out) {
  // Each pass of the loop takes one header block ending in a blank line; 1xx blocks are dropped
  // whole, so "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n...\r\n\r\nbody" yields status 200
  // and body "body". With no further block, the answer keeps only raw and the last status seen.
  Answer a;
  a.raw = std::string(out);
  for (;;) {
    size_t end = out.find("\r\n\r\n");
    if (end == std::string_view::npos) return a;
    std::string_view head = out.substr(0, end);
    out.remove_prefix(end + 4);
    size_t sp = head.find(' ');
    // The status is the three characters after the first space: "HTTP/1.1 404 Not Found" has its
    // space at 8, so "404" is read; non-digits make atoi return 0.
    a.status =
        sp == std::string_view::npos ? 0 : std::atoi(std::string(head.substr(sp + 1, 3)).c_str());
    if (a.status >= 100 && a.status < 200) continue;
    // The first line is the status line, so each step moves past a CRLF before reading a header;
    // the last line has no CRLF and substr with npos takes the rest.
    size_t line_end = head.find("\r\n");
    while (line_end != std::string_view::npos) {
      head.remove_prefix(line_end + 2);
      line_end = head.find("\r\n");
      std::string_view line = head.substr(0, line_end);
      size_t colon = line.find(':');
      // Lines without a colon are skipped rather than ending the parse.
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      a.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    a.body = std::string(out);
    return a;
  }
}

// One request with the real curl.
Answer Curl(const std::string& method, const std::string& url,
            const std::vector<std::string>& headers = {},
            const std::optional<std::string>& body = std::nullopt) {
  // -i puts the headers in the output for ParseCurlOutput, --http1.1 keeps HTTP/1.1 framing, and
  // -X sends the method verbatim, which lets the lowercase "post" case reach the server.
  std::vector<std::string> argv = {"curl",       "-s", "-i", "--http1.1",
                                   "--max-time", "20", "-X", method};
  for (const std::string& h : headers) {
    argv.push_back("-H");
    argv.push_back(h);
  }
  test::CommandOptions opts;
  // The body goes through stdin with --data-binary so its bytes arrive unchanged; an empty string
  // still sends an empty body, while nullopt sends none, a difference ErrorTable relies on.
  if (body) {
    argv.push_back("--data-binary");
    argv.push_back("@-");
    opts.input = *body;
  }
  argv.push_back("--globoff");
  argv.push_back(url);
  auto r = test::RunCommand(argv, opts);
  // A failed launch records a test failure and returns an empty Answer (status 0), so callers'
  // checks fail instead of reading a missing result.
  if (!r.ok()) {
    ADD_FAILURE() << r.error().message();
    return {};
  }
  // A non-zero exit, such as curl's own time-out, is reported with its stderr, but whatever was
  // received is still parsed.
  EXPECT_EQ(r->exit_code, 0) << r->err;
  return ParseCurlOutput(r->out);
}

// A plain TCP client for what curl will not do (half-sent requests,
// pipelining without reading).
class RawClient {
 public:
  // Connects to `ip`:`port`; errno_ tells why when it could not.
  RawClient(const std::string& ip, uint16_t port, int rcvbuf = 0) {
    bool v6 = ip.find(':') != std::string::npos;
    fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    // A small receive buffer, set before connect so it applies to this connection, makes the
    // server's writes back up sooner when the test does not read.
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
    timeval tv{30, 0};  // a bound on a broken test, not a timing check
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    int rc;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr);
      rc = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
      rc = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
    // errno is captured at once because later calls can overwrite it; 0 means connected.
    errno_ = rc == 0 ? 0 : errno;
  }
  ~RawClient() { close(fd_); }
  bool connected() const { return errno_ == 0; }
  int error() const { return errno_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      // send may write only part of the data, hence the loop; MSG_NOSIGNAL turns a write to a
      // closed peer into an error return instead of SIGPIPE ending the test process.
      ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Everything until the server closes (or resets) the connection.
  // `closed` tells whether it did within the safety bound.
  std::string ReadToEnd(bool& closed) {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof(buf), 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      // An orderly close (0) or a reset counts as closed; a recv that fails on the 30 s
      // SO_RCVTIMEO leaves closed false with whatever arrived before.
      closed = n == 0 || errno == ECONNRESET;
      return out;
    }
  }

 private:
  int fd_ = -1;
  int errno_ = 0;
};

// ---- Fixture ------------------------------------------------------------------

class RecordingBrowser final : public BrowserOpener {
 public:
  // Reports support so the manager takes its open path, and records each URL instead of launching
  // anything.
  bool Supported() const override { return true; }
  std::string_view OSName() const override { return "test"; }
  Status Open(std::string_view url) override {
    std::lock_guard<std::mutex> lock(mu_);
    urls_.emplace_back(url);
    return Status::Ok();
  }
  // Returns a copy taken under the lock, so callers inspect it without holding mu_.
  std::vector<std::string> urls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return urls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> urls_;
};

// Collects the reasons connections ended, and lets a test wait for one.
class ConnectionEnds {
 public:
  void Add(std::string_view reason) {
    std::lock_guard<std::mutex> lock(mu_);
    // Reasons accumulate and are never cleared, so a reason recorded by any earlier connection in
    // the same test also satisfies WaitFor.
    reasons_.emplace_back(reason);
    cv_.notify_all();
  }
  // Waits (bounded) until `reason` has been seen.
  bool WaitFor(std::string_view reason) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate is checked before the first wait, so a reason already recorded returns true at
    // once; false means 30 s passed without it.
    return cv_.wait_for(lock, 30s, [&] {
      return std::find(reasons_.begin(), reasons_.end(), reason) != reasons_.end();
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> reasons_;
};

bool ServedHost(std::string_view host) {
  // The suffix needs the leading dot: "sub.chat.example" is served, while "notchat.example" and
  // "chat.example.evil.example" are not.
  return host == "chat.example" || host.ends_with(".chat.example");
}

class BypassManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }

  void Start(ServerOptions server) {
    // The previous manager is destroyed first, so a second Start in one fixture begins with a
    // fresh clock, browser, collector and listener.
    manager_.reset();
    clock_ = std::make_shared<FakeClock>();
    browser_ = std::make_shared<RecordingBrowser>();
    ends_ = std::make_shared<ConnectionEnds>();
    BypassManagerOptions opts;
    opts.clock = clock_;
    opts.browser = browser_;
    opts.is_served_host = ServedHost;
    opts.server = std::move(server);
    auto ends = ends_;
    // Any on_connection_end in the passed ServerOptions is replaced; the callback holds its own
    // shared_ptr so the collector outlives the fixture members it was copied from.
    opts.server.on_connection_end = [ends](std::string_view r) { ends->Add(r); };
    // Port 0 lets the OS choose a free port, which APIPort() then reports for URL().
    auto m = BypassManager::Start(0, std::move(opts));
    ASSERT_TRUE(m.ok()) << m.error().message();
    manager_ = std::move(*m);
    port_ = static_cast<uint16_t>(manager_->APIPort());
    ASSERT_NE(port_, 0);
  }

  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

  std::shared_ptr<FakeClock> clock_;
  std::shared_ptr<RecordingBrowser> browser_;
  std::shared_ptr<ConnectionEnds> ends_;
  std::unique_ptr<BypassManager> manager_;
  uint16_t port_ = 0;
};

// "*" is the value expected when the request carried no Origin header; requests from an allowed
// origin expect that origin echoed back.
void ExpectCORS(const Answer& a, const std::string& origin = "*") {
  EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), origin);
  EXPECT_EQ(a.Header("Access-Control-Allow-Methods"), "POST, OPTIONS");
  EXPECT_EQ(a.Header("Access-Control-Allow-Headers"), "Content-Type");
}

// ---- Routes -----------------------------------------------------------------

TEST_F(BypassManagerTest, ErrorTable) {
  struct Case {
    std::string method;
    std::string path;
    std::optional<std::string> body;
    int status;
    std::string message;
    // /bypass answers carry CORS headers even on errors, while /bypasspage and unknown paths carry
    // none.
    bool cors;
  };
  // "null" and "{}" parse but lack a name, so they get the required-name message, while "[1]" and
  // a string-typed "bypassed" are Invalid JSON; methods match case-sensitively and paths exactly,
  // so "post" gets 405 and "/bypass/" gets 404.
  const Case cases[] = {
      {"POST", "/bypass", "", 400, "Invalid JSON", true},
      {"POST", "/bypass", "{", 400, "Invalid JSON", true},
      {"POST", "/bypass", R"({"consumption_name":"x","bypassed":"yes"})", 400, "Invalid JSON",
       true},
      {"POST", "/bypass", R"({"consumption_name":["x"]})", 400, "Invalid JSON", true},
      {"POST", "/bypass", "[1]", 400, "Invalid JSON", true},
      {"POST", "/bypass", "null", 400, "consumption_name is required", true},
      {"POST", "/bypass", "{}", 400, "consumption_name is required", true},
      {"POST", "/bypass", R"({"consumption_name":"","bypassed":true})", 400,
       "consumption_name is required", true},
      {"GET", "/bypass", std::nullopt, 405, "Method not allowed", true},
      {"PUT", "/bypass", R"({"consumption_name":"x"})", 405, "Method not allowed", true},
      {"post", "/bypass", R"({"consumption_name":"x"})", 405, "Method not allowed", true},
      {"DELETE", "/bypasspage?token=x", std::nullopt, 405, "Method not allowed", false},
      {"POST", "/bypasspage?token=x", "", 405, "Method not allowed", false},
      {"GET", "/bypasspage", std::nullopt, 400, "Token is required", false},
      {"GET", "/bypasspage?token=", std::nullopt, 400, "Token is required", false},
      {"GET", "/bypasspage?other=1", std::nullopt, 400, "Token is required", false},
      {"GET", "/bypasspage?token=00000000-0000-4000-8000-000000000000", std::nullopt, 400,
       "Invalid or expired token", false},
      {"GET", "/bypass/", std::nullopt, 404, "404 page not found", false},
      {"POST", "/bypass//", R"({"consumption_name":"x"})", 404, "404 page not found", false},
      {"GET", "/bypasspage/?token=x", std::nullopt, 404, "404 page not found", false},
      {"GET", "/", std::nullopt, 404, "404 page not found", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " " + c.body.value_or("<no body>"));
    Answer a = Curl(c.method, URL(c.path), {}, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.message + "\n");
    EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
    if (c.cors) {
      ExpectCORS(a);
    } else {
      EXPECT_TRUE(a.Values("Access-Control-Allow-Origin").empty());
    }
  }
  // No case may change state, including PUT and lowercase post, which carried a valid body naming
  // "x".
  EXPECT_FALSE(manager_->IsBypassed("x"));
}

TEST_F(BypassManagerTest, PostSetsAndClearsTheMark) {
  struct Step {
    std::string body;
    bool want_state;
  };
  // Steps run in order on one manager, each checked against the state its request leaves: a
  // missing "bypassed" sets true, false clears, a repeated false stays false, null counts as
  // missing and trailing text after the object is accepted, and keys match without regard to case
  // while unknown keys are ignored.
  const Step steps[] = {
      {R"({"consumption_name":"Chat<GPT> & \"co\""})", true},
      {R"({"consumption_name":"Chat<GPT> & \"co\"","bypassed":false})", false},
      {R"({"consumption_name":"Chat<GPT> & \"co\"","bypassed":false})", false},
      {R"({"consumption_name":"Chat<GPT> & \"co\"","bypassed":null} and more)", true},
      {R"({"Consumption_Name":"Chat<GPT> & \"co\"","BYPASSED":true,"extra":[1]})", true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.body);
    Answer a = Curl("POST", URL("/bypass"), {"Content-Type: application/json"}, s.body);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("Content-Type"), "application/json");
    ExpectCORS(a);
    EXPECT_EQ(a.body, std::string(R"({"bypassed":)") + (s.want_state ? "true" : "false") +
                          R"(,"consumption_name":"Chat\u003cGPT\u003e \u0026 \"co\"",)"
                          R"("message":"Consumption type bypass set successfully",)"
                          R"("success":true})"
                          "\n");
    EXPECT_EQ(manager_->IsBypassed("Chat<GPT> & \"co\""), s.want_state);
  }
  EXPECT_FALSE(manager_->IsBypassed("Other"));
}

TEST_F(BypassManagerTest, PreflightAnswersWithCORSHeadersAndNoBody) {
  // Even without an Origin header the pre-flight answers "*" and still sends Vary: Origin.
  Answer a = Curl("OPTIONS", URL("/bypass"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.Header("Content-Length"), "0");
  ExpectCORS(a);
  EXPECT_EQ(a.Header("Vary"), "Origin");

  // A browser's pre-flight from an intercepted page, private network included.
  Answer b = Curl("OPTIONS", URL("/bypass"),
                  {"Origin: https://chat.example", "Access-Control-Request-Method: POST",
                   "Access-Control-Request-Headers: content-type",
                   "Access-Control-Request-Private-Network: true"});
  EXPECT_EQ(b.status, 200);
  ExpectCORS(b, "https://chat.example");
  EXPECT_EQ(b.Header("Access-Control-Allow-Private-Network"), "true");
  EXPECT_EQ(b.Header("Vary"), "Origin");
}

TEST_F(BypassManagerTest, OnlyOriginsThatShowTheBypassPageMayCallIt) {
  const std::string port = std::to_string(port_);
  // Allowed are https on a served host or subdomain with any port, and http on any of three
  // loopback spellings only with this manager's own port.
  const std::string allowed[] = {"https://chat.example", "https://sub.chat.example:8443",
                                 "http://localhost:" + port, "http://127.0.0.1:" + port,
                                 "http://[::1]:" + port};
  for (const std::string& origin : allowed) {
    SCOPED_TRACE(origin);
    Answer a =
        Curl("POST", URL("/bypass"), {"Origin: " + origin}, R"({"consumption_name":"Allowed"})");
    EXPECT_EQ(a.status, 200);
    ExpectCORS(a, origin);
    EXPECT_EQ(a.Header("Vary"), "Origin");
    EXPECT_TRUE(manager_->IsBypassed("Allowed"));
    // Cleared after each origin so the next iteration proves its own POST set the mark.
    manager_->SetBypass("Allowed", false);
  }
  // Refused: http for a served host, a served name used as a prefix, loopback without or with
  // another port, "null", an origin with a path, and two Origin headers even when the first is
  // allowed.
  const std::vector<std::string> refused[] = {
      {"Origin: https://evil.example"},
      {"Origin: http://chat.example"},
      {"Origin: https://chat.example.evil.example"},
      {"Origin: https://notchat.example"},
      {"Origin: http://localhost"},
      {"Origin: http://localhost:" + std::to_string(port_ + 1)},
      {"Origin: null"},
      {"Origin: https://chat.example/page"},
      {"Origin: https://chat.example", "Origin: https://evil.example"},
  };
  // "Kept" is set first; a refused request that tries to clear it must leave it set, showing the
  // origin check comes before the body is acted on.
  manager_->SetBypass("Kept", true);
  for (const auto& headers : refused) {
    SCOPED_TRACE(headers.back());
    for (const char* body :
         {R"({"consumption_name":"Refused"})", R"({"consumption_name":"Kept","bypassed":false})"}) {
      Answer a = Curl("POST", URL("/bypass"), headers, std::string(body));
      EXPECT_EQ(a.status, 403);
      EXPECT_EQ(a.body, "Origin not allowed\n");
      EXPECT_EQ(a.Header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_TRUE(a.Values("Access-Control-Allow-Origin").empty());
    }
    Answer pre = Curl("OPTIONS", URL("/bypass"), headers);
    EXPECT_EQ(pre.status, 403);
    EXPECT_TRUE(pre.Values("Access-Control-Allow-Origin").empty());
  }
  EXPECT_FALSE(manager_->IsBypassed("Refused"));
  EXPECT_TRUE(manager_->IsBypassed("Kept"));
}

TEST_F(BypassManagerTest, BypassPageIsServedOncePerToken) {
  // The quote in the name, the markup in the message and the quote in the URL test the page's HTML
  // and script escaping.
  std::string token = manager_->CreatePendingBypassToken(
      "Chat'GPT", "api", "Policy <b>says</b> \"ask\"", "https://api.chat.example/v1?q=it's");
  EXPECT_TRUE(
      std::regex_match(token, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                         "[0-9a-f]{12}")))
      << token;
  Answer a = Curl("GET", URL("/bypasspage?token=" + token));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Content-Type"), "text/html");
  EXPECT_TRUE(a.Values("Access-Control-Allow-Origin").empty());
  EXPECT_NE(a.body.find("<p>Policy &lt;b&gt;says&lt;/b&gt; &#34;ask&#34;</p>"), std::string::npos);
  EXPECT_NE(a.body.find("var onExit = 'close';"), std::string::npos);
  EXPECT_NE(a.body.find("var consumptionName = 'Chat\\u0027GPT';"), std::string::npos);
  // The page posts back to localhost on the manager's own port, an origin the CORS check allows.
  EXPECT_NE(a.body.find("'http://localhost:" + std::to_string(port_) + "/bypass'"),
            std::string::npos);
  EXPECT_TRUE(a.body.ends_with("</html>\r\n"));

  // Serving the page uses up the token, so the second request is refused.
  Answer again = Curl("GET", URL("/bypasspage?token=" + token));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, "Invalid or expired token\n");
}

TEST_F(BypassManagerTest, ConcurrentRequestsForOneTokenGetThePageOnce) {
  // Real clients: one curl running many transfers at once.
  std::string token = manager_->CreatePendingBypassToken("A", "api", "m", "https://x/");
  test::TempDir dir;
  std::vector<std::string> argv = {
      "curl",           "-s", "--http1.1", "--parallel",    "--parallel-immediate",
      "--parallel-max", "24", "-w",        "%{http_code}\n"};
  const int kClients = 24;
  for (int i = 0; i < kClients; i++) {
    argv.push_back("-o");
    argv.push_back(dir.File("out" + std::to_string(i)));
    argv.push_back(URL("/bypasspage?token=" + token));
  }
  auto r = test::RunCommand(argv);
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::map<std::string, int> codes;
  std::istringstream lines(r->out);
  for (std::string line; std::getline(lines, line);) codes[line]++;
  // Exactly one of the 24 concurrent transfers may get the page.
  EXPECT_EQ(codes["200"], 1) << r->out;
  EXPECT_EQ(codes["400"], kClients - 1) << r->out;

  // And many threads taking many tokens through the handler at once.
  std::vector<std::string> tokens;
  for (int i = 0; i < 64; i++)
    tokens.push_back(manager_->CreatePendingBypassToken("B", "t", "m", "d"));
  std::set<std::string> distinct(tokens.begin(), tokens.end());
  // All 64 tokens must be distinct, otherwise the served count below would be off.
  EXPECT_EQ(distinct.size(), tokens.size());
  std::atomic<int> served{0}, refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; t++) {
    // Eight threads each try all 64 tokens directly through the handler; each token serves once
    // across all threads, so 64 of the 512 calls succeed and 7 × 64 = 448 are refused.
    threads.emplace_back([&] {
      for (const std::string& tok : tokens) {
        ApiResponse res = manager_->HandleAPIRequest({"GET", "/bypasspage?token=" + tok, {}, ""});
        (res.status == 200 ? served : refused)++;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(served.load(), 64);
  EXPECT_EQ(refused.load(), 7 * 64);
}

// ---- Offering the page ----------------------------------------------------------

TEST_F(BypassManagerTest, OffersThePageAtMostOnceIn30SecondsPerService) {
  // Timeline: A is offered at 0 s; at 10 s A is held back while B, a different service, is
  // offered; A is still held at 29 s and offered again at 31 s. A held-back call does not restart
  // the window, since 31 s is only 21 s after the held call at 10 s.
  manager_->OpenBypassPageInDefaultBrowser("A", "api", "msg A", "https://a.example/1");
  clock_->Advance(10s);
  manager_->OpenBypassPageInDefaultBrowser("A", "api", "msg A", "https://a.example/2");
  manager_->OpenBypassPageInDefaultBrowser("B", "api", "msg B", "https://b.example/");
  EXPECT_EQ(browser_->urls().size(), 2u);
  clock_->Advance(19s);  // 29 s after the first offer
  manager_->OpenBypassPageInDefaultBrowser("A", "api", "msg A", "https://a.example/3");
  EXPECT_EQ(browser_->urls().size(), 2u);
  clock_->Advance(2s);  // 31 s
  manager_->OpenBypassPageInDefaultBrowser("A", "api", "msg A2", "https://a.example/4");
  std::vector<std::string> urls = browser_->urls();
  ASSERT_EQ(urls.size(), 3u);
  // Every offered address points at localhost on the API port with a 36-character token.
  const std::regex form("http://localhost:" + std::to_string(port_) +
                        "/bypasspage\\?token=[0-9a-f-]{36}");
  for (const std::string& u : urls) EXPECT_TRUE(std::regex_match(u, form)) << u;
  // Each offered address shows its own request's page, once.
  std::string path3 = urls[2].substr(urls[2].find("/bypasspage"));
  Answer a = Curl("GET", URL(path3));
  EXPECT_EQ(a.status, 200);
  EXPECT_NE(a.body.find("<p>msg A2</p>"), std::string::npos);
  // The destination URL appears in the page with its slashes written as \/.
  EXPECT_NE(a.body.find("https:\\/\\/a.example\\/4"), std::string::npos);
  EXPECT_EQ(Curl("GET", URL(path3)).status, 400);
  // B's token is still unused and shows B's own message, so each offer has its own token.
  std::string path2 = urls[1].substr(urls[1].find("/bypasspage"));
  EXPECT_NE(Curl("GET", URL(path2)).body.find("<p>msg B</p>"), std::string::npos);
}

TEST(BypassManagerPlatformTest, UnsupportedPlatformWarnsWithoutTheAddress) {
  std::vector<std::string> records;
  std::mutex mu;
  log::SetSink([&](std::string_view rec) {
    std::lock_guard<std::mutex> lock(mu);
    records.emplace_back(rec);
  });
  {
    // Without a browser in the options the manager uses the platform's own hook, which on this
    // test platform reports itself unsupported.
    BypassManagerOptions opts;  // the platform's own browser hook
    auto m = BypassManager::Start(0, std::move(opts));
    ASSERT_TRUE(m.ok()) << m.error().message();
    (*m)->OpenBypassPageInDefaultBrowser("A", "api", "m", "https://secret.example/path");
  }
  // The inner block destroys the manager before the sink is reset, so its records all reach the
  // sink; mu is still taken because the sink wrote under it.
  log::ResetToStderr();
  std::lock_guard<std::mutex> lock(mu);
  int warns = 0;
  for (const std::string& r : records) {
    if (r.find("Unsupported platform for opening browser") == std::string::npos) continue;
    warns++;
    EXPECT_NE(r.find("level=WARN"), std::string::npos) << r;
    EXPECT_NE(r.find(" os=linux"), std::string::npos) << r;
  }
  // Exactly one warning, at WARN with the OS name, and no record may contain the page path or its
  // token.
  EXPECT_EQ(warns, 1);
  for (const std::string& r : records) {
    EXPECT_EQ(r.find("bypasspage"), std::string::npos) << r;
    EXPECT_EQ(r.find("token"), std::string::npos) << r;
  }
}

// ---- Listening --------------------------------------------------------------------

TEST_F(BypassManagerTest, AnswersOnBothLoopbackAddressesOnly) {
  std::string port = std::to_string(port_);
  EXPECT_EQ(Curl("GET", "http://127.0.0.1:" + port + "/none").status, 404);
  EXPECT_EQ(Curl("GET", "http://[::1]:" + port + "/none").status, 404);
  // localhost may resolve to either loopback address, and both must answer.
  EXPECT_EQ(Curl("GET", "http://localhost:" + port + "/none").status, 404);

  // The machine's other addresses get no answer.
  ifaddrs* ifs = nullptr;
  ASSERT_EQ(getifaddrs(&ifs), 0);
  std::vector<std::string> others;
  for (ifaddrs* i = ifs; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      if ((ntohl(a->sin_addr.s_addr) >> 24) == 127) continue;
      inet_ntop(AF_INET, &a->sin_addr, buf, sizeof(buf));
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr)) continue;
      inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof(buf));
    } else {
      continue;
    }
    others.emplace_back(buf);
  }
  freeifaddrs(ifs);
  // A machine with only loopback addresses has nothing to try.
  if (others.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
  for (const std::string& ip : others) {
    RawClient c(ip, port_);
    EXPECT_FALSE(c.connected()) << ip;
    // A refused connection shows that nothing listens on that address at this port.
    EXPECT_EQ(c.error(), ECONNREFUSED) << ip;
  }
}

TEST(BypassManagerListenTest, TakenPortIsAnError) {
  auto first = BypassManager::Start(0);
  ASSERT_TRUE(first.ok()) << first.error().message();
  int64_t port = (*first)->APIPort();
  // The first manager still holds the port, so the second must fail with the listen error text.
  auto second = BypassManager::Start(port);
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.error().message().find("listen tcp"), std::string::npos)
      << second.error().message();
  // 70000 is above the 16-bit port range, so Start must reject it.
  EXPECT_FALSE(BypassManager::Start(70000).ok());
}

TEST(BypassManagerListenDeathTest, NewBypassManagerEndsTheProcessWhenItCannotListen) {
  // In threadsafe style the child re-runs the test from the start, so it opens its own first
  // manager, then calls NewBypassManager on the port the parent's first manager still holds.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto first = BypassManager::Start(0);
  ASSERT_TRUE(first.ok());
  int64_t port = (*first)->APIPort();
  // The child must exit with code 1 and print the listen failure on stderr.
  EXPECT_EXIT(NewBypassManager(port), ::testing::ExitedWithCode(1), "local API server failed");
}

// ---- Time-outs and limits ------------------------------------------------------------

class BypassManagerTimeoutTest : public BypassManagerTest {
 protected:
  void SetUp() override {
    ServerOptions s;
    // Short server time-outs make stalled connections end quickly; RawClient's 30 s bounds are far
    // longer, so a close seen by the client comes from the server.
    s.read_timeout = 300ms;
    s.write_timeout = 300ms;
    Start(std::move(s));
  }
};

TEST_F(BypassManagerTimeoutTest, ClientThatNeverFinishesItsHeadIsCutOff) {
  RawClient c("127.0.0.1", port_);
  ASSERT_TRUE(c.connected());
  // The head lacks its final blank line, so the server never has a request and closes without
  // writing anything.
  ASSERT_TRUE(c.Send("GET /bypasspage?token=x HTTP/1.1\r\nHost: localhost\r\n"));
  bool closed = false;
  std::string got = c.ReadToEnd(closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");
  EXPECT_TRUE(ends_->WaitFor("read timeout"));
}

TEST_F(BypassManagerTimeoutTest, ClientThatNeverFinishesItsBodyIsCutOff) {
  // Uses the IPv6 loopback, and sends fewer body bytes than Content-Length declares.
  RawClient c("::1", port_);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(
      c.Send("POST /bypass HTTP/1.1\r\nHost: localhost\r\nContent-Length: 100\r\n\r\n"
             "{\"consumption_name\":"));
  bool closed = false;
  std::string got = c.ReadToEnd(closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(got, "");
  EXPECT_TRUE(ends_->WaitFor("read timeout"));
}

TEST_F(BypassManagerTimeoutTest, IdleKeptConnectionIsClosedAfterItsAnswer) {
  RawClient c("127.0.0.1", port_);
  ASSERT_TRUE(c.connected());
  // The connection stays open after the answer; with no next request the read time-out closes it,
  // so ReadToEnd sees the 200 followed by end of stream.
  ASSERT_TRUE(c.Send("OPTIONS /bypass HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  bool closed = false;
  std::string got = c.ReadToEnd(closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
  EXPECT_TRUE(ends_->WaitFor("read timeout"));
}

TEST_F(BypassManagerTimeoutTest, ClientThatDoesNotReadIsCutOff) {
  // Many pages asked for at once, none read: the answers fill the socket
  // buffers and the server gives up writing.
  const int kPages = 400;
  std::string requests;
  for (int i = 0; i < kPages; i++) {
    std::string token = manager_->CreatePendingBypassToken("A", "api", "m", "https://x/");
    requests += "GET /bypasspage?token=" + token + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
  }
  RawClient c("127.0.0.1", port_, /*rcvbuf=*/4096);
  ASSERT_TRUE(c.connected());
  ASSERT_TRUE(c.Send(requests));
  // The test waits for the write time-out before reading anything, so the client cannot drain its
  // buffer first.
  ASSERT_TRUE(ends_->WaitFor("write timeout"));
  bool closed = false;
  std::string got = c.ReadToEnd(closed);
  EXPECT_TRUE(closed);
  size_t answers = 0;
  for (size_t at = got.find("HTTP/1.1 200 OK"); at != std::string::npos;
       at = got.find("HTTP/1.1 200 OK", at + 1)) {
    answers++;
  }
  // Fewer than 400 answers show the server stopped writing once the time-out fired.
  EXPECT_LT(answers, static_cast<size_t>(kPages));
}

TEST_F(BypassManagerTest, OversizedHeadIsRefused) {
  RawClient c("127.0.0.1", port_);
  ASSERT_TRUE(c.connected());
  std::string big(1 << 20, 'a');
  c.Send("GET /bypasspage HTTP/1.1\r\nHost: localhost\r\nX-Big: " + big + "\r\n\r\n");
  bool closed = false;
  std::string got = c.ReadToEnd(closed);
  // A 1 MiB header exceeds the head limit and gets 431.
  EXPECT_TRUE(got.starts_with("HTTP/1.1 431 ")) << got.substr(0, 100);

  // A large head within the limit is served.
  RawClient ok("127.0.0.1", port_);
  ASSERT_TRUE(ok.connected());
  // A 900 KiB header passes the head limit and reaches routing, which answers 400 for the missing
  // token; Connection: close ends the stream right after the answer instead of waiting for an idle
  // time-out.
  ok.Send("GET /bypasspage HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\nX-Big: " +
          std::string(900 * 1024, 'a') + "\r\n\r\n");
  got = ok.ReadToEnd(closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got.substr(0, 100);
  EXPECT_TRUE(got.ends_with("\r\n\r\nToken is required\n")) << got;
}

TEST_F(BypassManagerTest, ClientsWaitingForContinueAreAnswered) {
  Answer a =
      Curl("POST", URL("/bypass"), {"Expect: 100-continue", "Content-Type: application/json"},
           R"({"consumption_name":"Waiting"})");
  // curl waits for the interim answer, which must come first; ParseCurlOutput then skips it and
  // reads the 200.
  EXPECT_TRUE(a.raw.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) << a.raw;
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(manager_->IsBypassed("Waiting"));
}

TEST_F(BypassManagerTest, OversizedBodyIsRefused) {
  RawClient c("127.0.0.1", port_);
  ASSERT_TRUE(c.connected());
  const size_t size = (1 << 20) + 1;
  std::string body = R"({"consumption_name":"Big","pad":")";
  // The 33-byte prefix plus 1048542 padding bytes plus the closing two bytes make 1048577, one
  // byte over 1 MiB.
  body.append(size - body.size() - 2, 'x');
  body += "\"}";
  ASSERT_EQ(body.size(), size);
  c.Send("POST /bypass HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(size) +
         "\r\n\r\n" + body);
  bool closed = false;
  std::string got = c.ReadToEnd(closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 413 ")) << got.substr(0, 100);
  // The oversized body is refused whole, so its valid name is never set.
  EXPECT_FALSE(manager_->IsBypassed("Big"));
}

TEST_F(BypassManagerTest, MalformedRequestGets400) {
  RawClient c("127.0.0.1", port_);
  ASSERT_TRUE(c.connected());
  // The header line lacks a colon, which makes the request malformed.
  c.Send("GET /bypass HTTP/1.1\r\nHost localhost\r\n\r\n");
  bool closed = false;
  std::string got = c.ReadToEnd(closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request\r\n")) << got;
}

}  // namespace
}  // namespace halvoran::bypass
