// The agent under hostile conditions: a failing cloud (at start and while
// running), misbehaving clients and upstream servers, and checks that the
// agent keeps its secrets and its ports to itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include "support/agent.h"
#include "support/fake_upstream.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace halvoran::test {
namespace {

using namespace std::chrono_literals;

// An intercepted request that the sample cloud lets through unrecorded.
CommandResult CodeCompletion(const Agent& agent) {
  return Curl({"--proxy", agent.proxy_url(), "--cacert", agent.ca_cert_path(), "-w",
               "\n%{http_code}", "https://code.quill-ai.test/v2/complete", "-H",
               "Content-Type: application/json", "-d", R"({"prompt":"x"})"});
}

void ExpectServed(const Agent& agent) {
  CommandResult r = CodeCompletion(agent);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("\n200")) << r.out;
  EXPECT_NE(r.out.find("code.quill-ai.test"), std::string::npos) << r.out;
}

// A request the sample cloud records (Quill Code chat, "inform"); returns
// the status the client got.
std::string RecordedChat(const Agent& agent, const std::string& prompt) {
  CommandResult r = Curl({"--proxy", agent.proxy_url(), "--cacert", agent.ca_cert_path(), "-o",
                          "/dev/null", "-w", "%{http_code}", "https://code.quill-ai.test/v2/chat",
                          "-H", "Content-Type: application/json", "-d",
                          R"({"model":"quill-1","prompt":")" + prompt + R"("})"});
  return r.out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + what.size())) {
    n++;
  }
  return n;
}

bool PollUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

// Lines of the cloud's requests.log that name `target` with `status`.
size_t CloudRequests(Agent& agent, const std::string& target, const std::string& status) {
  std::istringstream in(agent.cloud().dir().Read("requests.log"));
  size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(" " + target + " ") != std::string::npos && line.ends_with(" " + status)) n++;
  }
  return n;
}

// A blocking TCP connection to 127.0.0.1:port; -1 on failure.
int Dial(uint16_t port, const std::string& address = "127.0.0.1") {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = address.find(':') == std::string::npos ? AF_INET : AF_INET6;
  if (family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &sin->sin_addr);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    inet_pton(AF_INET6, address.c_str(), &sin6->sin6_addr);
    len = sizeof(sockaddr_in6);
  }
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes, `until` appears, or `limit` passes.
std::string ReadSome(int fd, std::chrono::milliseconds limit, const std::string& until = "") {
  std::string out;
  auto end = std::chrono::steady_clock::now() + limit;
  char buf[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (!until.empty() && out.find(until) != std::string::npos) break;
  }
  return out;
}

// A memory figure of `pid` in KiB from /proc ("VmRSS:", "VmHWM:").
long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(field.size()));
  }
  return -1;
}

// Resident set size of `pid` in KiB.
long RssKiB(pid_t pid) { return StatusKiB(pid, "VmRSS:"); }
// The highest resident set size `pid` has had since it started or since the
// last ResetPeakRss, in KiB.
long PeakRssKiB(pid_t pid) { return StatusKiB(pid, "VmHWM:"); }
bool ResetPeakRss(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  out.flush();
  return out.good();
}

int OpenFds(pid_t pid) {
  int n = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    n++;
  }
  return n;
}

// Raises this process's descriptor limit (inherited by the agent it starts)
// to hold `n` connections on each side; false when the hard limit is lower.
bool EnsureDescriptors(rlim_t n) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  rlim_t want = 2 * n + 256;
  if (rl.rlim_cur >= want) return true;
  if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) return false;
  rl.rlim_cur = want;
  return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

bool Alive(Agent& agent) { return !agent.process().Wait(0ms).has_value(); }

// ---------------------------------------------------------------------------
// Cloud faults

TEST(CloudFaultTest, FailedPolicyRefreshKeepsServingAndRecovers) {
  AgentOptions o;
  o.extra_config = "\"cache_ttl_override_milliseconds\":300";
  auto agent = StartAgent(o);
  ASSERT_TRUE(agent);
  const std::string kFailed = "Failed to refresh policies from Halvoran";
  const char* faults[] = {
      R"({"policy":{"status":500,"body":"down"}})",
      R"({"policy":{"status":403,"body":"forbidden"}})",
      R"({"policy":{"malformed":true}})",
      R"({"policy":{"drop":true}})",
  };
  for (const char* fault : faults) {
    SCOPED_TRACE(fault);
    size_t failed_before = Count(agent->Log(), kFailed);
    agent->cloud().dir().Write("faults.json", fault);
    ASSERT_TRUE(PollUntil([&] { return Count(agent->Log(), kFailed) > failed_before; }, 20s))
        << agent->Log();
    // The document held before the fault still applies: a request of a
    // recorded host passes, a blocked one is still blocked.
    ExpectServed(*agent);
    CommandResult blocked = Curl(
        {"--proxy", agent->proxy_url(), "--cacert", agent->ca_cert_path(), "-w", "%{http_code}",
         "https://api.orbit-ai.test/v1/chat/completions", "-H", "Content-Type: application/json",
         "-d", R"({"model":"orbit-2","messages":[{"role":"user","content":"hi"}]})"});
    EXPECT_NE(blocked.out, "200") << "the enforce policy held before the fault still applies"
                                  << blocked.out;
    EXPECT_NE(blocked.out, "") << blocked.err;
    ASSERT_TRUE(Alive(*agent));

    // The cloud recovers: refreshes succeed again.
    size_t ok_before = CloudRequests(*agent, "/policy-engine/device/policy", "200");
    agent->cloud().dir().Write("faults.json", "{}");
    EXPECT_TRUE(PollUntil(
        [&] { return CloudRequests(*agent, "/policy-engine/device/policy", "200") > ok_before; },
        20s))
        << agent->cloud().dir().Read("requests.log");
  }
  EXPECT_EQ(agent->Log().find("e2e-project-token"), std::string::npos);
}

// The rules and the public IP are fetched again while the agent runs; a
// failing fetch keeps what was held and the next one after recovery succeeds.
TEST(CloudFaultTest, FailingRulesAndIpEndpointsWhileRunning) {
  AgentOptions o;
  o.extra_config = "\"cache_ttl_override_milliseconds\":300";
  auto agent = StartAgent(o);
  ASSERT_TRUE(agent);
  struct Case {
    const char* faults;
    const char* target;
    const char* failed_status;
  } cases[] = {
      {R"({"rules":{"status":500,"body":"down"}})", "/config/config.json", "500"},
      {R"({"rules":{"malformed":true}})", "/config/config.json", "200"},
      {R"({"rules":{"drop":true}})", "/config/config.json", "dropped"},
      {R"({"ip":{"status":503,"body":"down"}})", "/ip", "503"},
      {R"({"ip":{"drop":true}})", "/ip", "dropped"},
  };
  size_t recorded = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    size_t failed_before = CloudRequests(*agent, c.target, c.failed_status);
    agent->cloud().dir().Write("faults.json", c.faults);
    // Requests through the agent are what make it look at its rules again.
    ASSERT_TRUE(PollUntil(
        [&] {
          ExpectServed(*agent);
          EXPECT_EQ(RecordedChat(*agent, "during a fault"), "200");
          recorded++;
          return CloudRequests(*agent, c.target, c.failed_status) > failed_before;
        },
        20s))
        << agent->cloud().dir().Read("requests.log");
    ExpectServed(*agent);
    ExpectServed(*agent);
    ASSERT_TRUE(Alive(*agent));
    size_t ok_before = CloudRequests(*agent, c.target, "200");
    agent->cloud().dir().Write("faults.json", "{}");
    EXPECT_TRUE(PollUntil(
        [&] {
          EXPECT_EQ(RecordedChat(*agent, "after a fault"), "200");
          recorded++;
          return CloudRequests(*agent, c.target, "200") > ok_before;
        },
        20s))
        << agent->cloud().dir().Read("requests.log");
  }
  // Every recorded request, made during a fault or after it, arrives once.
  EXPECT_TRUE(agent->WaitForCloudLogLines(recorded, 30s));
  EXPECT_EQ(agent->CloudLogLines().size(), recorded);
}

// A guardrail service that stalls must hold only the requests that wait for
// its verdict, not the agent: requests of other services go on being served.
// Each waiting request occupies one of the agent's worker threads, which also
// sign the leaf certificates of new intercepted connections; sixteen stalled
// checks must leave enough of them.
TEST(CloudFaultTest, StalledGuardrailServiceDoesNotHoldOtherRequests) {
  AgentOptions o;
  o.prepare = [](DevCloud& cloud) {
    cloud.dir().Write("faults.json", R"({"guardrail":{"delay_ms":25000}})");
  };
  auto agent = StartAgent(o);
  ASSERT_TRUE(agent);
  std::vector<std::thread> waiting;
  for (int i = 0; i < 16; i++) {
    waiting.emplace_back([&agent] {
      (void)RunCommand({"curl", "-sS", "--max-time", "40", "--proxy", agent->proxy_url(),
                        "--cacert", agent->ca_cert_path(), "-o", "/dev/null",
                        "https://chat.orbit-ai.test/backend/conversation", "-H",
                        "Content-Type: application/json", "-d",
                        R"({"model":"orbit-2","messages":[{"content":"hello"}]})"},
                       CommandOptions{"", 45s});
    });
  }
  // Wait until the agent has taken them in.
  EXPECT_TRUE(
      PollUntil([&] { return Count(agent->Log(), "signing for chat.orbit-ai.test") >= 8; }, 15s));
  auto start = std::chrono::steady_clock::now();
  CommandResult r =
      Curl({"--max-time", "10", "--proxy", agent->proxy_url(), "--cacert", agent->ca_cert_path(),
            "-w", "\n%{http_code}", "https://code.quill-ai.test/v2/complete", "-d", "{}"});
  EXPECT_TRUE(r.out.ends_with("\n200")) << r.out << r.err;
  std::cout << "served in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
                   .count()
            << " ms while guardrail calls stall\n";
  for (std::thread& t : waiting) t.join();
  EXPECT_TRUE(Alive(*agent));
}

class LoggingFaultTest : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(LoggingFaultTest, RecordsArriveOnceTheLoggingEndpointRecovers) {
  const std::string fault = GetParam().first;
  const std::string refused = GetParam().second;  // as requests.log shows it
  AgentOptions o;
  o.prepare = [fault](DevCloud& cloud) { cloud.dir().Write("faults.json", fault); };
  auto agent = StartAgent(o);
  ASSERT_TRUE(agent);
  const int kRecords = 3;
  for (int i = 0; i < kRecords; i++) {
    CommandResult r =
        Curl({"--proxy", agent->proxy_url(), "--cacert", agent->ca_cert_path(), "-o", "/dev/null",
              "-w", "%{http_code}", "https://code.quill-ai.test/v2/chat", "-H",
              "Content-Type: application/json", "-d",
              R"({"model":"quill-1","prompt":"record )" + std::to_string(i) + R"("})"});
    EXPECT_EQ(r.out, "200") << r.err;
  }
  // The batch is offered and refused at least once.
  ASSERT_TRUE(PollUntil(
      [&] {
        std::string req = agent->cloud().dir().Read("requests.log");
        std::istringstream in(req);
        for (std::string line; std::getline(in, line);) {
          if (line.find("POST /log") != std::string::npos && line.ends_with(" " + refused)) {
            return true;
          }
        }
        return false;
      },
      30s))
      << agent->cloud().dir().Read("requests.log") << agent->Log();
  EXPECT_TRUE(agent->CloudLogLines().empty());
  agent->cloud().dir().Write("faults.json", "{}");
  ASSERT_TRUE(agent->WaitForCloudLogLines(kRecords, 45s))
      << agent->cloud().dir().Read("requests.log") << agent->Log();
  std::vector<std::string> lines = agent->CloudLogLines();
  for (int i = 0; i < kRecords; i++) {
    std::string prompt = "record " + std::to_string(i);
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(),
                      [&](const std::string& l) { return l.find(prompt) != std::string::npos; }),
        1)
        << prompt;
  }
  EXPECT_TRUE(Alive(*agent));
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LoggingFaultTest,
    ::testing::Values(std::pair{R"({"logging":{"status":500,"body":"down"}})", "500"},
                      std::pair{R"({"logging":{"status":429,"body":"slow down"}})", "429"},
                      std::pair{R"({"logging":{"drop":true}})", "dropped"}));

TEST(CloudFaultTest, FaultsAtStartAreFatal) {
  struct Case {
    const char* name;
    const char* faults;
    const char* message;
  } cases[] = {
      {"policy forbidden", R"({"policy":{"status":403,"body":"no"}})",
       "Status 403 Forbidden from API"},
      {"policy dropped", R"({"policy":{"drop":true}})", "Error making request:"},
      {"policy not JSON", R"({"policy":{"malformed":true}})", "Error parsing policies response:"},
      {"rules dropped", R"({"rules":{"drop":true}})", "Failed to fetch rules from Halvoran"},
      {"rules forbidden", R"({"rules":{"status":403}})", "Failed to fetch rules from Halvoran"},
      {"rules slower than their time limit", R"({"rules":{"delay_ms":12000}})",
       "Failed to fetch rules from Halvoran"},
      {"cloud refusing connections", nullptr, "Error making request:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentOptions o;
    o.wait_ready = false;
    if (c.faults != nullptr) {
      std::string faults = c.faults;
      o.prepare = [faults](DevCloud& cloud) { cloud.dir().Write("faults.json", faults); };
    } else {
      // The cloud is gone before the agent starts: its port refuses.
      o.prepare = [](DevCloud& cloud) { cloud.process().Kill(); };
    }
    auto agent = StartAgent(o);
    ASSERT_TRUE(agent);
    std::optional<int> code = agent->process().Wait(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    std::string log = agent->Log();
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
    EXPECT_EQ(log.find("e2e-project-token"), std::string::npos);
  }
}

// ---------------------------------------------------------------------------
// Client faults

// 2,000 connections that never send a byte. Each costs the agent a socket and
// a suspended read; 2,000 of them must stay well under 64 MiB (about 32 KiB
// each, counting buffers and coroutine frames generously), and the agent
// must go on serving everyone else.
TEST(ClientFaultTest, TwoThousandIdleConnections) {
  if (!EnsureDescriptors(2000)) GTEST_SKIP() << "descriptor limit too low";
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  ExpectServed(*agent);
  pid_t pid = agent->process().pid();
  long before = RssKiB(pid);
  ASSERT_GT(before, 0);
  std::vector<int> fds;
  for (int i = 0; i < 2000; i++) {
    int fd = Dial(agent->proxy_port());
    ASSERT_GE(fd, 0) << "connection " << i << ": " << strerror(errno);
    fds.push_back(fd);
  }
  // The agent has taken them all (one descriptor each).
  EXPECT_TRUE(PollUntil([&] { return OpenFds(pid) >= 2000; }, 20s)) << OpenFds(pid);
  ExpectServed(*agent);
  long during = RssKiB(pid);
  std::cout << "RSS before " << before << " KiB, with 2000 idle connections " << during << " KiB\n";
  EXPECT_LT(during - before, 64 * 1024)
      << "RSS before " << before << " KiB, with 2000 idle " << during << " KiB";
  EXPECT_TRUE(Alive(*agent));
  for (int fd : fds) close(fd);
  // Closed by the clients: the agent lets go of them.
  EXPECT_TRUE(PollUntil([&] { return OpenFds(pid) < 500; }, 20s)) << OpenFds(pid);
  ExpectServed(*agent);
}

// True when the peer closes (or resets) the connection within `limit`
// without sending anything.
bool ClosedWithin(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  ssize_t n = recv(fd, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Beyond the cap of concurrent client connections (4096) a new connection is
// closed at once; when clients leave, the agent serves again.
TEST(ClientFaultTest, ConnectionsBeyondTheCapAreClosed) {
  if (!EnsureDescriptors(4100)) GTEST_SKIP() << "descriptor limit too low";
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  pid_t pid = agent->process().pid();
  int base_fds = OpenFds(pid);
  std::vector<int> fds;
  for (int i = 0; i < 4096; i++) {
    int fd = Dial(agent->proxy_port());
    ASSERT_GE(fd, 0) << "connection " << i << ": " << strerror(errno);
    fds.push_back(fd);
  }
  ASSERT_TRUE(PollUntil([&] { return OpenFds(pid) >= base_fds + 4096; }, 30s)) << OpenFds(pid);
  int extra = Dial(agent->proxy_port());
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(ClosedWithin(extra, 10s));
  close(extra);
  EXPECT_TRUE(Alive(*agent));
  for (int i = 0; i < 100; i++) close(fds[i]);
  EXPECT_TRUE(PollUntil([&] { return OpenFds(pid) < base_fds + 4096 - 50; }, 20s));
  ExpectServed(*agent);
  for (size_t i = 100; i < fds.size(); i++) close(fds[i]);
}

// A request head dribbled one byte at a time holds one connection, not the
// agent: others are served meanwhile, and the head is answered once whole.
TEST(ClientFaultTest, HeadSentByteByByte) {
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  std::vector<int> slow;
  for (int i = 0; i < 20; i++) {
    int fd = Dial(agent->proxy_port());
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  const std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  for (size_t i = 0; i < head.size(); i++) {
    for (int fd : slow) ASSERT_TRUE(SendAll(fd, head.substr(i, 1)));
    if (i % 10 == 0) ExpectServed(*agent);
  }
  ExpectServed(*agent);
  // The connections are still the agent's and get a proper answer at the end.
  for (int fd : slow) ASSERT_TRUE(SendAll(fd, "1\r\n\r\n"));
  for (int fd : slow) {
    std::string answer = ReadSome(fd, 10s, "\r\n\r\n");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 500")) << answer;
    close(fd);
  }
}

// A head that trickles in more slowly than its time limit (30 s from its
// first byte) is cut off with 408 before it is whole, however steadily the
// bytes come, and others are served meanwhile. (A head that is whole in time
// is served: HeadSentByteByByte.)
TEST(ClientFaultTest, HeadSlowerThanItsTimeLimitIsCutOff) {
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  int fd = Dial(agent->proxy_port());
  ASSERT_GE(fd, 0);
  // At one byte a second this head would be whole after about two minutes.
  const std::string head =
      "GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\nX-Slow: " + std::string(60, 's') +
      "\r\n\r\n";
  auto start = std::chrono::steady_clock::now();
  std::string answer;
  size_t sent = 0;
  while (sent < head.size() && answer.empty()) {
    if (!SendAll(fd, head.substr(sent, 1))) break;  // closed by the agent
    sent++;
    answer = ReadSome(fd, 1000ms);  // closes the gap to a byte a second
    if (sent % 10 == 0) ExpectServed(*agent);
  }
  if (answer.empty()) answer = ReadSome(fd, 5s);
  std::cout << "cut off after " << sent << " of " << head.size() << " bytes, "
            << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                start)
                   .count()
            << " s\n";
  EXPECT_LT(sent, head.size());
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 408 ")) << answer;
  EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  EXPECT_TRUE(answer.empty() || ClosedWithin(fd, 5s));
  close(fd);
  EXPECT_TRUE(Alive(*agent));
  ExpectServed(*agent);
}

TEST(ClientFaultTest, ConnectFlood) {
  // A target that answers, and one that refuses.
  FakeUpstream up(FakeUpstream::Echo());
  int closed_fd = Dial(up.port());  // reserve nothing; pick a port known to refuse below
  if (closed_fd >= 0) close(closed_fd);
  AgentOptions o;
  o.use_services_proxy = false;
  auto agent = StartAgent(o);
  ASSERT_TRUE(agent);
  pid_t pid = agent->process().pid();
  long before = RssKiB(pid);
  std::vector<int> fds;
  const int kFlood = 500;
  for (int i = 0; i < kFlood; i++) {
    int fd = Dial(agent->proxy_port());
    ASSERT_GE(fd, 0);
    std::string target = i % 2 == 0 ? "127.0.0.1:" + std::to_string(up.port()) : "127.0.0.1:1";
    ASSERT_TRUE(SendAll(fd, "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n"));
    fds.push_back(fd);
  }
  int established = 0, refused = 0;
  for (size_t i = 0; i < fds.size(); i++) {
    std::string answer = ReadSome(fds[i], 20s, "\r\n\r\n");
    if (answer.find(" 200 ") != std::string::npos) established++;
    if (answer.find(" 502 ") != std::string::npos) refused++;
  }
  EXPECT_EQ(established, kFlood / 2);
  EXPECT_EQ(refused, kFlood / 2);
  // The tunnels carry traffic.
  ASSERT_TRUE(SendAll(fds[0], "GET /through HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(ReadSome(fds[0], 10s, "/through").find("GET /through"), std::string::npos);
  EXPECT_LT(RssKiB(pid) - before, 64 * 1024);
  for (int fd : fds) close(fd);
  EXPECT_TRUE(PollUntil([&] { return OpenFds(pid) < 200; }, 20s)) << OpenFds(pid);
  EXPECT_TRUE(Alive(*agent));
}

TEST(ClientFaultTest, OversizedHeadsAreRefused) {
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  struct Case {
    const char* name;
    std::string head;
    const char* status;
  } cases[] = {
      {"one header of 1 MiB",
       "GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\nX-Big: " +
           std::string(1 << 20, 'a') + "\r\n\r\n",
       "431"},
      {"many small headers",
       [] {
         std::string h = "GET http://example.test/ HTTP/1.1\r\nHost: example.test\r\n";
         for (int i = 0; i < 5000; i++) h += "X-" + std::to_string(i) + ": v\r\n";
         return h + "\r\n";
       }(),
       "4"},
      {"CONNECT with a huge target",
       "CONNECT " + std::string(200000, 'h') + ":443 HTTP/1.1\r\n\r\n", "4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = Dial(agent->proxy_port());
    ASSERT_GE(fd, 0);
    SendAll(fd, c.head);  // the agent may close before taking it all
    std::string answer = ReadSome(fd, 15s, "\r\n\r\n");
    close(fd);
    EXPECT_TRUE(answer.starts_with(std::string("HTTP/1.1 ") + c.status)) << answer.substr(0, 200);
    EXPECT_TRUE(Alive(*agent));
    ExpectServed(*agent);
  }
}

// ---------------------------------------------------------------------------
// Upstream faults

// Routes the agent straight to local servers: "localhost" takes the place
// of the recorded host code.quill-ai.test in the sample rules and policies.
AgentOptions LocalUpstream(const TestCa& upstream_ca) {
  AgentOptions o;
  o.use_services_proxy = false;
  o.extra_trusted_pem = upstream_ca.cert_pem();
  o.prepare = [](DevCloud& cloud) {
    for (const char* f : {"rules.json", "policies.json"}) {
      std::string doc = cloud.dir().Read(f);
      for (size_t p; (p = doc.find("code.quill-ai.test")) != std::string::npos;) {
        doc.replace(p, std::string("code.quill-ai.test").size(), "localhost");
      }
      cloud.dir().Write(f, doc);
    }
  };
  return o;
}

CommandResult CurlLocal(const Agent& agent, uint16_t port, const std::string& path,
                        std::vector<std::string> more = {}) {
  std::vector<std::string> args = {"--proxy",
                                   agent.proxy_url(),
                                   "--cacert",
                                   agent.ca_cert_path(),
                                   "-w",
                                   "\n%{http_code}",
                                   "https://localhost:" + std::to_string(port) + path};
  args.insert(args.end(), more.begin(), more.end());
  return Curl(args);
}

// FNV-1a, 64 bits.
uint64_t Fnv1a(std::string_view data, uint64_t h = 14695981039346656037ull) {
  for (unsigned char ch : data) {
    h ^= ch;
    h *= 1099511628211ull;
  }
  return h;
}

// A request body longer than the agent holds (64 MiB) for a recorded host
// streams on to the upstream whole, framed by length or chunked as it came;
// the record keeps the first 8 MiB with a marker saying how long the body was
// (or, chunked, that it was longer than what was held). A guardrail
// consumption cannot be checked on part of its content: such a request is
// refused and recorded. The agent's memory grows by what it holds, not by the
// body: no more than for a body of exactly the held size.
TEST(ClientFaultTest, BodyBeyondTheHoldLimitStreamsToTheUpstream) {
  TestCa upstream_ca("Upstream Test CA");
  TestCa::Issued good = upstream_ca.IssueServer({"localhost", "127.0.0.1"});
  FakeUpstream up(
      [](const FakeRequest& req) {
        FakeResponse r;
        r.body = "got " + std::to_string(req.body.size()) + " " + std::to_string(Fnv1a(req.body)) +
                 (req.HasHeader("Transfer-Encoding") ? " chunked"
                                                     : " length " + req.Header("Content-Length"));
        return r;
      },
      good.cert_pem, good.key_pem);
  auto agent = StartAgent(LocalUpstream(upstream_ca));
  ASSERT_TRUE(agent);

  // JSON cut by the hold limit: classification finds no model or prompt.
  TempDir scratch;
  const size_t kHeld = 64 << 20;
  std::string held_path = scratch.File("held.json");
  std::string body_path = scratch.File("body.json");
  size_t size = 0;
  uint64_t sum = Fnv1a(""), held_sum = 0;
  {
    std::ofstream held(held_path, std::ios::binary);
    std::ofstream out(body_path, std::ios::binary);
    auto put = [&](std::string_view text) {
      if (size < kHeld) {
        std::string_view part = text.substr(0, kHeld - size);
        held << part;
        held_sum = Fnv1a(part, size == 0 ? Fnv1a("") : held_sum);
      }
      out << text;
      size += text.size();
      sum = Fnv1a(text, sum);
    };
    put(R"({"model":"quill-1","prompt":")");
    for (int i = 0; i < 80; i++) put(std::string(1 << 20, static_cast<char>('a' + i % 26)));
    put(R"("})");
  }
  ASSERT_GT(size, 80u << 20);
  const std::string whole = "got " + std::to_string(size) + " " + std::to_string(sum);
  const std::string recorded = "[request body truncated: " + std::to_string(8 << 20) + " of ";
  pid_t pid = agent->process().pid();
  const std::string url = "https://localhost:" + std::to_string(up.port()) + "/v2/chat";

  struct Case {
    const char* name;
    std::string url;
    std::string file;
    std::vector<std::string> more;
    std::string answer;  // what the client gets
    std::string marker;  // in the record
  } cases[] = {
      // The measure for the others: a body as long as the agent holds.
      {"64 MiB, held whole",
       url,
       held_path,
       {},
       "got " + std::to_string(kHeld) + " " + std::to_string(held_sum) + " length " +
           std::to_string(kHeld) + "\n200",
       recorded + std::to_string(kHeld) + " bytes recorded]"},
      {"with a length",
       url,
       body_path,
       {},
       whole + " length " + std::to_string(size) + "\n200",
       recorded + std::to_string(size) + " bytes recorded]"},
      {"chunked",
       url,
       body_path,
       {"-H", "Transfer-Encoding: chunked"},
       whole + " chunked\n200",
       recorded + "more than " + std::to_string(kHeld) + " bytes recorded]"},
      {"guardrail consumption",
       "https://chat.orbit-ai.test/backend/conversation",
       body_path,
       {},
       "401 Unauthorized\n401",
       recorded + std::to_string(size) + " bytes recorded]"},
  };
  long held_growth = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    long before = RssKiB(pid);
    ASSERT_TRUE(ResetPeakRss(pid));
    std::vector<std::string> args = {"--proxy",
                                     agent->proxy_url(),
                                     "--cacert",
                                     agent->ca_cert_path(),
                                     "-w",
                                     "\n%{http_code}",
                                     c.url,
                                     "-H",
                                     "Content-Type: application/json",
                                     "--data-binary",
                                     "@" + c.file};
    args.insert(args.end(), c.more.begin(), c.more.end());
    CommandResult r = Curl(args);
    EXPECT_EQ(r.out, c.answer) << r.err;
    long after = RssKiB(pid);
    long growth = PeakRssKiB(pid) - before;
    std::cout << c.name << ": RSS before " << before << " KiB, peak +" << growth << " KiB, after "
              << after << " KiB\n";
    if (c.file == held_path) {
      held_growth = growth;
    } else {
      // What the held part costs, plus room for the streaming copy, the
      // recorded prefix and, for a chunked body whose length is not known in
      // advance, the moment its doubling buffer holds the old half beside the
      // new whole (32 MiB). That the engine holds no more than the limit is
      // checked by the engine's own tests.
      EXPECT_LT(growth, held_growth + 96 * 1024);
    }
    EXPECT_LT(after - before, 128 * 1024);
    EXPECT_TRUE(Alive(*agent));
  }
  ASSERT_TRUE(agent->WaitForCloudLogLines(std::size(cases), 60s));
  std::vector<std::string> lines = agent->CloudLogLines();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = c.url.substr(c.url.find('/', 8));
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& l) {
                              return l.find(path) != std::string::npos &&
                                     l.find(c.marker) != std::string::npos;
                            }),
              1)
        << c.marker;
  }
  // Each record keeps 8 MiB of the body, not the 64 MiB held.
  for (const std::string& l : lines) EXPECT_LT(l.size(), 9u << 20);
  CommandResult small = CurlLocal(*agent, up.port(), "/v2/chat", {"-d", R"({"prompt":"x"})"});
  EXPECT_TRUE(small.out.ends_with(" length 14\n200")) << small.out << small.err;
}

TEST(UpstreamFaultTest, BrokenUpstreamsGetAnErrorAndTheAgentGoesOn) {
  TestCa upstream_ca("Upstream Test CA");
  TestCa::Issued good = upstream_ca.IssueServer({"localhost", "127.0.0.1"});
  TestCa::Issued wrong_host = upstream_ca.IssueServer({"elsewhere.test"});
  TestCa::Issued expired = upstream_ca.IssueServer({"localhost", "127.0.0.1"}, 0);
  TestCa stranger("Unknown CA");
  TestCa::Issued untrusted = stranger.IssueServer({"localhost", "127.0.0.1"});

  auto handler = [](const FakeRequest& req) {
    FakeResponse r;
    if (req.target == "/reset") {
      r.raw = "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(5000, 'x');
    } else if (req.target == "/huge-header") {
      r.raw = "HTTP/1.1 200 OK\r\nX-Huge: " + std::string(1 << 20, 'h') +
              "\r\nContent-Length: 2\r\n\r\nok";
    } else {
      r.body = "fine " + req.target;
    }
    return r;
  };
  FakeUpstream ok(handler, good.cert_pem, good.key_pem);
  FakeUpstream bad_name(handler, wrong_host.cert_pem, wrong_host.key_pem);
  FakeUpstream old(handler, expired.cert_pem, expired.key_pem);
  FakeUpstream unknown(handler, untrusted.cert_pem, untrusted.key_pem);

  auto agent = StartAgent(LocalUpstream(upstream_ca));
  ASSERT_TRUE(agent);
  CommandResult fine = CurlLocal(*agent, ok.port(), "/fine");
  EXPECT_EQ(fine.out, "fine /fine\n200") << fine.err;

  struct Case {
    const char* name;
    uint16_t port;
    const char* path;
    bool expect_502;
  } cases[] = {
      {"reset in the middle of the body", ok.port(), "/reset", false},
      {"gigantic response header", ok.port(), "/huge-header", true},
      {"certificate for another host", bad_name.port(), "/x", true},
      {"expired certificate", old.port(), "/x", true},
      {"certificate of an unknown CA", unknown.port(), "/x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandResult r = CurlLocal(*agent, c.port, c.path);
    std::cout << c.name << ": curl exit " << r.exit_code << ", status "
              << r.out.substr(r.out.size() < 3 ? 0 : r.out.size() - 3) << "\n";
    // Never a whole, successful answer.
    EXPECT_FALSE(r.exit_code == 0 && r.out.ends_with("\n200")) << r.out.substr(0, 300);
    if (c.expect_502) {
      EXPECT_TRUE(r.out.ends_with("\n502")) << r.out.substr(0, 300) << r.err;
    }
    EXPECT_TRUE(Alive(*agent));
    CommandResult again = CurlLocal(*agent, ok.port(), "/after");
    EXPECT_EQ(again.out, "fine /after\n200") << again.err;
  }
}

TEST(UpstreamFaultTest, SilentUpstreamDoesNotHoldOthersUp) {
  // A server that accepts and never answers.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof(sin)), 0);
  ASSERT_EQ(listen(listener, 64), 0);
  socklen_t len = sizeof(sin);
  getsockname(listener, reinterpret_cast<sockaddr*>(&sin), &len);
  uint16_t silent_port = ntohs(sin.sin_port);

  TestCa upstream_ca("Upstream Test CA");
  TestCa::Issued good = upstream_ca.IssueServer({"localhost", "127.0.0.1"});
  FakeUpstream ok(FakeUpstream::Echo(), good.cert_pem, good.key_pem);
  auto agent = StartAgent(LocalUpstream(upstream_ca));
  ASSERT_TRUE(agent);

  // Ten clients wait on the silent server (plain HTTP through the proxy)...
  std::vector<int> waiting;
  for (int i = 0; i < 10; i++) {
    int fd = Dial(agent->proxy_port());
    ASSERT_GE(fd, 0);
    std::string target = "http://127.0.0.1:" + std::to_string(silent_port) + "/";
    ASSERT_TRUE(SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    waiting.push_back(fd);
  }
  // ...while everybody else is served.
  for (int i = 0; i < 3; i++) {
    CommandResult r = CurlLocal(*agent, ok.port(), "/v2/complete", {"-d", "{}"});
    EXPECT_TRUE(r.out.ends_with("\n200")) << r.out << r.err;
  }
  // The waiting clients may leave; the agent drops their upstream sides.
  for (int fd : waiting) close(fd);
  EXPECT_TRUE(Alive(*agent));
  close(listener);
  CommandResult r = CurlLocal(*agent, ok.port(), "/v2/complete", {"-d", "{}"});
  EXPECT_TRUE(r.out.ends_with("\n200")) << r.out << r.err;
}

// ---------------------------------------------------------------------------
// Security

TEST(SecurityTest, ProjectTokenAndCredentialsNeverLogged) {
  auto agent = StartAgent();  // debug logging: every level is written
  ASSERT_TRUE(agent);
  const std::string secret = "sk-live-0123456789abcdef";
  CommandResult r = Curl(
      {"--proxy", agent->proxy_url(), "--cacert", agent->ca_cert_path(), "-o", "/dev/null", "-w",
       "%{http_code}", "https://code.quill-ai.test/v2/chat", "-H", "Content-Type: application/json",
       "-H", "Authorization: Bearer " + secret, "-H", "Cookie: session=" + secret, "-H",
       "X-Api-Key: " + secret, "-d", R"({"model":"quill-1","prompt":"hello"})"});
  EXPECT_EQ(r.out, "200") << r.err;
  ASSERT_TRUE(agent->WaitForCloudLogLines(1, 30s));
  std::string log = agent->Log();
  EXPECT_NE(log.find("level=DEBUG"), std::string::npos) << "debug records are written";
  EXPECT_EQ(log.find("e2e-project-token"), std::string::npos);
  EXPECT_EQ(log.find(secret), std::string::npos);
}

// The installer writes the CA key for the agent's account alone.
TEST(SecurityTest, InstallerWritesThePrivateKeyForItsOwnerOnly) {
  TempDir scratch;
  std::filesystem::create_directories(scratch.File("pd"));
  std::filesystem::create_directories(scratch.File("store"));
  Result<CommandResult> r = RunCommand(
      {"/usr/bin/env", "ProgramData=" + scratch.File("pd"),
       "HALVORAN_CA_STORE_DIR=" + scratch.File("store"), "HALVORAN_CA_UPDATE_COMMAND=/bin/true",
       BinPath("halvoran-installer"), "-token", "e2e-project-token", "-install_cert"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r->exit_code, 0) << r->out << r->err;
  std::string key = scratch.File("pd/Halvoran/ca-key.pem");
  struct stat st {};
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
  if (geteuid() == 0) {
    // Another account cannot read it.
    Result<CommandResult> other = RunCommand({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                              "--clear-groups", "--", "/bin/cat", key});
    ASSERT_TRUE(other.ok());
    EXPECT_NE(other->exit_code, 0);
    EXPECT_EQ(other->out.find("PRIVATE KEY"), std::string::npos);
  }
  EXPECT_EQ(r->out.find("e2e-project-token"), std::string::npos);
  EXPECT_EQ(r->err.find("e2e-project-token"), std::string::npos);
}

// Only the agent's own pages (the local API's origin, or an intercepted host
// the bypass page is shown on) may switch a bypass on from a browser.
TEST(SecurityTest, BypassHonoursOnlyTrustedOrigins) {
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  const std::string api = "http://127.0.0.1:" + std::to_string(agent->api_port());
  const std::string kNotice = "after you confirm that you have read the AI usage guideline";
  auto chat_page = [&] {
    return Curl({"--proxy", agent->proxy_url(), "--cacert", agent->ca_cert_path(),
                 "https://chat.orbit-ai.test/"})
        .out;
  };
  ASSERT_NE(chat_page().find(kNotice), std::string::npos) << "the bypass page is shown first";

  struct Case {
    std::vector<std::string> origins;
    const char* status;
  } refused[] = {
      {{"https://evil.test"}, "403"},
      {{"https://chat.orbit-ai.test.evil.test"}, "403"},
      {{"http://chat.orbit-ai.test"}, "403"},
      {{"http://127.0.0.1:1"}, "403"},
      {{"null"}, "403"},
      {{"https://chat.orbit-ai.test", "https://evil.test"}, "403"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.origins[0]);
    std::vector<std::string> args = {"-D", "-", "-o", "/dev/null", "-w", "%{http_code}"};
    for (const std::string& o : c.origins) {
      args.push_back("-H");
      args.push_back("Origin: " + o);
    }
    args.insert(args.end(),
                {"-H", "Content-Type: application/json", "-d",
                 R"({"consumption_name":"Orbit Chat","bypassed":true})", api + "/bypass"});
    CommandResult r = Curl(args);
    EXPECT_TRUE(r.out.ends_with(c.status)) << r.out;
    EXPECT_EQ(r.out.find("Access-Control-Allow-Origin: https://evil"), std::string::npos) << r.out;
  }
  EXPECT_NE(chat_page().find(kNotice), std::string::npos) << "no refused call took effect";

  // The page's own origin may.
  CommandResult ok =
      Curl({"-o", "/dev/null", "-w", "%{http_code}", "-H", "Origin: https://chat.orbit-ai.test",
            "-H", "Content-Type: application/json", "-d",
            R"({"consumption_name":"Orbit Chat","bypassed":true})", api + "/bypass"});
  EXPECT_EQ(ok.out, "200") << ok.err;
  EXPECT_EQ(chat_page().find(kNotice), std::string::npos) << "bypassed now";
}

// Addresses of this machine that are not loopback.
std::vector<std::string> OutsideAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;
      inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof(buf));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ifa_addr);
      if (IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&sin6->sin6_addr)) {
        continue;
      }
      inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof(buf));
    } else {
      continue;
    }
    out.push_back(buf);
  }
  freeifaddrs(list);
  return out;
}

TEST(SecurityTest, ProxyAndLocalApiListenOnLoopbackOnly) {
  std::vector<std::string> outside = OutsideAddresses();
  if (outside.empty()) GTEST_SKIP() << "this machine has no address besides loopback";
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  for (uint16_t port : {agent->proxy_port(), agent->api_port()}) {
    int fd = Dial(port, "127.0.0.1");
    EXPECT_GE(fd, 0) << "port " << port << " answers on loopback";
    if (fd >= 0) close(fd);
    for (const std::string& address : outside) {
      SCOPED_TRACE(address + " port " + std::to_string(port));
      errno = 0;
      int out_fd = Dial(port, address);
      int err = errno;
      if (out_fd >= 0) close(out_fd);
      EXPECT_LT(out_fd, 0);
      EXPECT_EQ(err, ECONNREFUSED) << strerror(err);
    }
  }
}

}  // namespace
}  // namespace halvoran::test
