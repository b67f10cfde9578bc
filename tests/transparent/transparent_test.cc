// Transparent mode through the real agent: TLS sent straight to the HTTPS
// listener (curl --connect-to, openssl s_client, raw sockets) and requests
// to a web server sent straight to the HTTP port, against the development
// cloud's sample rules and fake services and a fake upstream.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/agent.h"
#include "support/fake_upstream.h"
#include "support/run_command.h"

namespace halvoran::test {
namespace {

using namespace std::chrono_literals;

struct Transparent {
  std::unique_ptr<Agent> agent;
  uint16_t http_port = 0;   // the main listener
  uint16_t https_port = 0;  // the HTTPS listener
};

// Starts the agent with transparent mode on and both transparent ports set to 0. Failures are only
// recorded as test failures, so the returned value can have a null agent or an `https_port` of 0,
// and callers must check both before use.
Transparent StartTransparent() {
  AgentOptions o;
  o.extra_config =
      R"("transparent_mode":true,"transparent_proxy_port_http":0,"transparent_proxy_port_https":0)";
  Transparent t;
  Result<std::unique_ptr<Agent>> a = Agent::Start(std::move(o));
  EXPECT_TRUE(a.ok()) << a.error().message();
  if (!a.ok()) return t;
  t.agent = std::move(*a);
  t.http_port = t.agent->proxy_port();
  // The HTTPS port was configured as 0, so the test cannot know it in advance; it is read back
  // from the agent's log line instead.
  t.https_port = t.agent->LoggedPort("HTTPS listener listening");
  EXPECT_NE(t.https_port, 0) << t.agent->Log();
  // The two listeners must be separate sockets; equal ports would mean the lookup picked up the
  // wrong log line.
  EXPECT_NE(t.https_port, t.http_port);
  return t;
}

struct Answer {
  int exit_code = -1;
  int status = 0;
  std::string body;
  std::string err;
};

// curl with `args`, trusting only the agent's CA and never using a proxy of
// the environment (only one that `args` name); the status is taken from -w.
Answer Curl(const Agent& agent, std::vector<std::string> args) {
  // `-w` prints a newline and the status code after the body, so the last line of stdout is always
  // the status. The 20 s `--max-time` is shorter than the 30 s `RunCommand` limit, so curl gives
  // up and reports an error before it is killed.
  std::vector<std::string> argv = {
      "curl", "-sS", "--max-time", "20", "--cacert", agent.ca_cert_path(), "-w", "\n%{http_code}"};
  // `--noproxy *` is added only when the caller passes no `--proxy`, so proxy variables in the
  // environment cannot send the request through some other path.
  if (std::find(args.begin(), args.end(), "--proxy") == args.end()) {
    argv.push_back("--noproxy");
    argv.push_back("*");
  }
  argv.insert(argv.end(), args.begin(), args.end());
  Answer a;
  Result<CommandResult> r = RunCommand(argv, CommandOptions{"", 30s});
  EXPECT_TRUE(r.ok()) << r.error().message();
  if (!r.ok()) return a;
  a.exit_code = r->exit_code;
  a.err = r->err;
  // The output is split at the last newline. For example, "hello\n200" gives body "hello" and
  // status 200, and "\n400" gives an empty body and status 400. With no newline at all, `status`
  // stays 0 and `body` stays empty.
  size_t nl = r->out.rfind('\n');
  if (nl == std::string::npos) return a;
  a.body = r->out.substr(0, nl);
  a.status = std::atoi(r->out.c_str() + nl + 1);
  return a;
}

// TLS straight to the HTTPS listener for https://<host><path>, as a client
// whose connections are redirected there.
Answer FetchRedirected(const Transparent& t, const std::string& host, const std::string& path,
                       std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"--connect-to",
                                   host + ":443:127.0.0.1:" + std::to_string(t.https_port)};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("https://" + host + path);
  return Curl(*t.agent, args);
}

// openssl s_client's handshake with the HTTPS listener; `args` name the
// server name (or its absence) and what to verify.
CommandResult Handshake(const Transparent& t, std::vector<std::string> args) {
  std::vector<std::string> argv = {"openssl",  "s_client",
                                   "-connect", "127.0.0.1:" + std::to_string(t.https_port),
                                   "-CAfile",  t.agent->ca_cert_path()};
  argv.insert(argv.end(), args.begin(), args.end());
  Result<CommandResult> r = RunCommand(argv, CommandOptions{"", 30s});
  EXPECT_TRUE(r.ok()) << r.error().message();
  // If the command could not be run, this returns a default `CommandResult`, so the caller's
  // checks on `exit_code` and `out` fail instead of reading a missing value.
  return r.ok() ? *r : CommandResult{};
}

// A TCP connection to 127.0.0.1:port whose reads give up after 30 s.
class RawConnection {
 public:
  explicit RawConnection(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // With `SO_RCVTIMEO` set, `recv` returns -1 once 30 s pass with no data. `ReadToEnd` reports
    // that case as false.
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  void Send(const std::string& bytes) {
    // `MSG_NOSIGNAL` makes a send to a closed peer return an error instead of raising SIGPIPE and
    // killing the test binary. A short send fails the test.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Everything until the peer closes. False when the read gave up first.
  bool ReadToEnd(std::string* out) {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // A return of 0 is an orderly close by the peer.
      if (n == 0) return true;
      // A reset from the peer also counts as closed. Any other error, including the receive
      // timeout, returns false.
      if (n < 0) return errno == ECONNRESET;
      out->append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// Splits `services.log` into lines. A trailing newline adds no empty last entry, because the loop
// stops once `start` reaches the size. For example, "a\nb\n" gives {"a", "b"}, and an empty file
// gives an empty vector.
std::vector<std::string> ServicesLog(Agent& agent) {
  std::vector<std::string> out;
  std::string text = agent.cloud().dir().Read("services.log");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Matches `text` as a substring of any one line. Callers put a leading space in the pattern so it
// lines up with a field boundary.
bool ServicesLogHas(Agent& agent, const std::string& text) {
  for (const std::string& line : ServicesLog(agent)) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// `content` is pasted into the JSON without escaping, so it must not contain quotes or
// backslashes.
std::string ChatBody(const std::string& content) {
  return R"({"model":"orbit-2","messages":[{"role":"user","content":")" + content + R"("}]})";
}

// "uri" of each record that reached the cloud.
std::vector<std::string> RecordUris(const Agent& agent) {
  std::vector<std::string> out;
  for (const std::string& line : agent.CloudLogLines()) {
    Result<json::Value> doc = json::Parse(line);
    if (!doc.ok() || !doc->is_object()) continue;
    const json::Value* q = doc->Find("request");
    const json::Value* u = q != nullptr && q->is_object() ? q->Find("uri") : nullptr;
    std::string action;
    if (const json::Value* a = doc->Find("logAction"); a != nullptr && a->is_string()) {
      action = a->as_string();
    }
    if (u != nullptr && u->is_string()) out.push_back(action + " " + u->as_string());
  }
  return out;
}

TEST(TransparentE2ETest, HttpsListenerInterceptsByServerName) {
  Transparent t = StartTransparent();
  ASSERT_TRUE(t.agent && t.https_port != 0);
  Agent& agent = *t.agent;

  // A client that connects and sends nothing must be let go; it is checked
  // at the end, after the other cases have run.
  RawConnection silent(t.https_port);
  // This connection stays idle while the other cases run, so the listener must be able to drop it
  // without blocking them.
  ASSERT_TRUE(silent.connected());

  {
    SCOPED_TRACE("a host the rules do not name: its page through interception");
    // `plain.example.test` is not named in the rules, so the agent intercepts the connection and
    // forwards the request to the fake services under the server name.
    Answer a = FetchRedirected(t, "plain.example.test", "/some/page?q=1");
    EXPECT_EQ(a.exit_code, 0) << a.err;
    EXPECT_EQ(a.status, 200) << a.err;
    EXPECT_NE(a.body.find("<h1>plain.example.test</h1>"), std::string::npos) << a.body;
    // The upstream request went to the server name with the client's path.
    EXPECT_TRUE(ServicesLogHas(agent, " plain.example.test GET /some/page?q=1 200"))
        << agent.cloud().dir().Read("services.log");
  }
  {
    SCOPED_TRACE("a request the policy blocks: the request decision handler saw its URL");
    Answer a = FetchRedirected(t, "api.orbit-ai.test", "/v1/chat/completions",
                               {"-H", "Content-Type: application/json", "--data-binary",
                                ChatBody("hello through the HTTPS listener")});
    EXPECT_EQ(a.status, 200) << a.err;
    EXPECT_NE(a.body.find("Usage of Orbit API is blocked by your organisation."), std::string::npos)
        << a.body;
    // The policy answered the request itself, so nothing reached the fake services for that host.
    EXPECT_FALSE(ServicesLogHas(agent, "api.orbit-ai.test")) << "a blocked request is not sent";
  }

  // The certificate shown: for the server name, issued by the device CA
  // (the only CA s_client trusts here).
  struct CertCase {
    const char* name;
    std::vector<std::string> args;
    const char* common_name;  // "" for none
  };
  // The IPv6 case expects a certificate whose subject has no CN, so the subject check is inverted
  // for it.
  const CertCase certs[] = {
      {"DNS name",
       {"-servername", "chat.orbit-ai.test", "-verify_hostname", "chat.orbit-ai.test",
        "-verify_return_error"},
       "chat.orbit-ai.test"},
      {"name with colons (IPv6 literal): CONNECT target in brackets",
       {"-servername", "::1", "-verify_ip", "::1", "-verify_return_error"},
       ""},
  };
  // Returns the whole line that begins with `start` right after a newline. For example,
  // "...\nsubject=CN = x\n..." gives "subject=CN = x". A missing line gives "<missing>", which
  // makes the failure message show the absence.
  auto line_of = [](const std::string& out, const std::string& start) {
    size_t at = out.find("\n" + start);
    if (at == std::string::npos) return std::string("<missing>");
    return out.substr(at + 1, out.find('\n', at + 1) - at - 1);
  };
  for (const CertCase& c : certs) {
    SCOPED_TRACE(c.name);
    CommandResult r = Handshake(t, c.args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Verify return code: 0 (ok)"), std::string::npos) << r.out << r.err;
    std::string issuer = line_of(r.out, "issuer=");
    EXPECT_NE(issuer.find("CN = Halvoran Root CA"), std::string::npos) << issuer;
    std::string subject = line_of(r.out, "subject=");
    if (*c.common_name != '\0') {
      EXPECT_NE(subject.find(std::string("CN = ") + c.common_name), std::string::npos) << subject;
    } else {
      EXPECT_EQ(subject.find("CN = "), std::string::npos) << subject;
    }
  }
  // The agent logs the name it issued a certificate for, which confirms the IP-literal case went
  // through signing.
  EXPECT_TRUE(agent.WaitForLog("signing for ::1")) << agent.Log();

  {
    SCOPED_TRACE("no server name");
    // Without SNI the agent has no name to sign for, so the handshake must fail before any
    // certificate is sent.
    CommandResult r = Handshake(t, {"-noservername"});
    EXPECT_NE(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out.find("BEGIN CERTIFICATE"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Server certificate"), std::string::npos) << r.out;
    EXPECT_TRUE(agent.WaitForLog(R"(level=ERROR msg="Cannot support non-SNI enabled clients")"))
        << agent.Log();
  }
  {
    SCOPED_TRACE("bytes that are not TLS: a proxy request");
    RawConnection c(t.https_port);
    ASSERT_TRUE(c.connected());
    // A plain-text proxy request on the TLS port: the agent's TLS layer rejects it. The connection
    // is closed with no reply, and the error is logged with a "tls: " prefix.
    c.Send("GET http://plain.example.test/ HTTP/1.1\r\nHost: plain.example.test\r\n\r\n");
    std::string got;
    EXPECT_TRUE(c.ReadToEnd(&got));
    EXPECT_EQ(got, "") << "closed without an answer";
    EXPECT_TRUE(agent.WaitForLog(R"(level=ERROR msg="Error accepting new connection" err="tls: )"))
        << agent.Log();
  }
  {
    SCOPED_TRACE("a client that sends nothing");
    std::string got;
    // True here means the agent closed the idle connection within the 30 s read timeout.
    EXPECT_TRUE(silent.ReadToEnd(&got)) << "still open";
    EXPECT_EQ(got, "");
    EXPECT_TRUE(
        agent.WaitForLog(R"(msg="Error accepting new connection" err="tls: no ClientHello)"))
        << agent.Log();
  }

  // The blocked request was recorded with the URL made of the server name
  // and the path.
  ASSERT_TRUE(agent.WaitForCloudLogLines(1)) << agent.Log();
  // Exactly one record carries a uri: the blocked request, rebuilt from the server name and path
  // with the https scheme.
  EXPECT_EQ(RecordUris(agent),
            (std::vector<std::string>{"blocked https://api.orbit-ai.test/v1/chat/completions"}));
}

TEST(TransparentE2ETest, HttpPortServesRequestsToWebServersAndInterceptsEveryConnect) {
  Transparent t = StartTransparent();
  ASSERT_TRUE(t.agent);
  Agent& agent = *t.agent;
  // The echo upstream replies with the method and target it received, as the first case's expected
  // body shows.
  FakeUpstream upstream(FakeUpstream::Echo());
  // Requests go straight to the HTTP port, and only the Host header names the destination.
  const std::string direct = "http://127.0.0.1:" + std::to_string(t.http_port);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string body;  // the whole body expected
  };
  // Only the first case names a reachable host. The other two check what happens when Host is
  // empty or absent, under HTTP/1.0 and HTTP/1.1.
  const Case cases[] = {
      {"Host with a port: forwarded there with the same path",
       {"-H", "Host: 127.0.0.1:" + std::to_string(upstream.port()), direct + "/echo/path?x=1"},
       200,
       "GET /echo/path?x=1\n"},
      {"HTTP/1.0 without Host: an empty 200", {"--http1.0", "-H", "Host:", direct + "/"}, 200, ""},
      {"HTTP/1.1 without Host: 400",
       {"-H", "Host:", direct + "/"},
       400,
       "400 Bad Request: missing required Host header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Curl(agent, c.args);
    EXPECT_EQ(a.status, c.status) << a.err;
    EXPECT_EQ(a.body, c.body);
  }
  // Only the Host-with-port case was forwarded, and with its target and Host header unchanged.
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(upstream.requests()[0].target, "/echo/path?x=1");
  EXPECT_EQ(upstream.requests()[0].Header("Host"), "127.0.0.1:" + std::to_string(upstream.port()));
  EXPECT_TRUE(agent.WaitForLog("Cannot handle requests without Host header, e.g., HTTP 1.0"))
      << agent.Log();

  {
    SCOPED_TRACE("a request to a web server passes the request decision handler");
    // The connection goes to loopback while Host names the AI service, so the decision handler has
    // to build the URL from the Host header.
    Answer a = Curl(agent, {"-H", "Host: api.orbit-ai.test", "-H", "Content-Type: application/json",
                            "--data-binary", ChatBody("hello over plain http"),
                            direct + "/v1/chat/completions"});
    EXPECT_EQ(a.status, 200) << a.err;
    EXPECT_NE(a.body.find("Usage of Orbit API is blocked by your organisation."), std::string::npos)
        << a.body;
  }
  {
    SCOPED_TRACE("a real CONNECT for a host the rules do not name is intercepted");
    // Only the agent's CA is trusted: a tunnel would show the fake
    // service's own certificate and fail.
    Answer a = Curl(agent, {"--proxy", direct, "https://unnamed.example.test/connect/path"});
    // A tunnel would show the fake service's own certificate, which curl does not trust here, so
    // success means the agent intercepted the CONNECT.
    EXPECT_EQ(a.exit_code, 0) << a.err;
    EXPECT_EQ(a.status, 200) << a.err;
    EXPECT_NE(a.body.find("<h1>unnamed.example.test</h1>"), std::string::npos) << a.body;
    EXPECT_TRUE(agent.WaitForLog("signing for unnamed.example.test")) << agent.Log();
    EXPECT_TRUE(ServicesLogHas(agent, " unnamed.example.test GET /connect/path 200"))
        << agent.cloud().dir().Read("services.log");
  }

  ASSERT_TRUE(agent.WaitForCloudLogLines(1)) << agent.Log();
  // The record uses the http scheme because the request arrived on the plain HTTP port.
  EXPECT_EQ(RecordUris(agent),
            (std::vector<std::string>{"blocked http://api.orbit-ai.test/v1/chat/completions"}));
}

}  // namespace
}  // namespace halvoran::test
