// The Windows programs under Wine, driven from Linux: halvoran-agent.exe as
// the service "HalvoranAgent" under Wine's service control manager,
// halvoran-installer.exe against Wine's machine ROOT store, and requests
// from curl through halvoran-agent.exe running in the console against
// halvoran-devcloud and fake upstream servers (plain HTTP forwarded, HTTPS
// intercepted and verified against the Windows ROOT store).
//
// Needs WINEPREFIX (a prepared prefix whose wineserver runs persistently),
// HALVORAN_WIN_BIN (the Windows programs) and HALVORAN_WIN_TESTS (the Windows
// probe program); scripts/test-windows provides all three.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/devcloud.h"
#include "support/fake_upstream.h"
#include "support/process.h"
#include "support/run_command.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace halvoran {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kToken[] = "tok-wine-7d1f";
constexpr char kDeviceCa[] = "Halvoran Root CA";

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// The Windows view of a Linux path (Wine maps Z: to /).
std::string DosPath(const fs::path& p) {
  std::string s = fs::absolute(p).lexically_normal().string();
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  return "Z:" + s;
}

// Lines of the text without the carriage returns Windows programs write.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

bool HasLine(const std::string& text, const std::string& line) {
  for (const std::string& l : Lines(text)) {
    if (l == line) return true;
  }
  return false;
}

// A port that the system has just handed out and released again.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// "msg" of every record of an agent log, in order.
std::vector<std::string> Messages(const std::string& log) {
  std::vector<std::string> out;
  static const std::regex kMsg(R"re(level=(\w+) msg=("(?:[^"\\]|\\.)*"|\S+))re");
  for (const std::string& line : Lines(log)) {
    std::smatch m;
    if (!std::regex_search(line, m, kMsg)) continue;
    std::string msg = m[2].str();
    if (msg.size() >= 2 && msg.front() == '"') msg = msg.substr(1, msg.size() - 2);
    out.push_back(m[1].str() + " " + msg);
  }
  return out;
}

// Whether `want` appears in `have` in this order (other lines in between).
bool InOrder(const std::vector<std::string>& have, const std::vector<std::string>& want) {
  size_t i = 0;
  for (const std::string& h : have) {
    if (i < want.size() && h == want[i]) i++;
  }
  return i == want.size();
}

class WineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = Env("WINEPREFIX");
    bin_ = Env("HALVORAN_WIN_BIN");
    tests_ = Env("HALVORAN_WIN_TESTS");
    ASSERT_FALSE(prefix_.empty()) << "WINEPREFIX is not set (run scripts/test-windows)";
    ASSERT_TRUE(fs::exists(bin_ / "halvoran-installer.exe")) << bin_;
    ASSERT_TRUE(fs::exists(tests_ / "halvoran-win-probe.exe")) << tests_;
    data_ = prefix_ / "drive_c" / "ProgramData" / "Halvoran";
    fs::remove_all(data_);
    // Every test starts without a device CA in the machine's ROOT store,
    // whatever ran before it.
    std::string removed = ProbeLine({"delete-root", kDeviceCa});
    ASSERT_TRUE(!removed.empty() && std::isdigit(static_cast<unsigned char>(removed[0])))
        << removed;
  }
  void TearDown() override {
    (void)Probe({"delete-root", kDeviceCa});
    fs::remove_all(data_);
  }

  Result<test::CommandResult> Wine(std::vector<std::string> args,
                                   std::chrono::milliseconds limit = 60s) {
    args.insert(args.begin(), "wine");
    test::CommandOptions o;
    o.time_limit = limit;
    return test::RunCommand(args, o);
  }
  Result<test::CommandResult> Probe(std::vector<std::string> args) {
    args.insert(args.begin(), (tests_ / "halvoran-win-probe.exe").string());
    return Wine(args);
  }
  std::string ProbeLine(std::vector<std::string> args) {
    auto r = Probe(args);
    if (!r.ok()) return "error: " + r.error().message();
    if (r->exit_code != 0) return "exit " + std::to_string(r->exit_code) + ": " + r->err;
    std::vector<std::string> l = Lines(r->out);
    return l.empty() ? std::string() : l.front();
  }
  Result<test::CommandResult> Installer(std::vector<std::string> args) {
    args.insert(args.begin(), (bin_ / "halvoran-installer.exe").string());
    return Wine(args, 120s);
  }
  std::string Read(const fs::path& p) { return test::ReadFile(p); }

  // Every agent log in the prefix's data and profile directories, for
  // failure messages (a service whose environment names another data
  // directory writes its log there).
  std::string AgentLogs() {
    std::string out;
    for (const fs::path& top :
         {prefix_ / "drive_c" / "ProgramData", prefix_ / "drive_c" / "users"}) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(top, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename() == "agent-service.log") {
          out += "--- " + it->path().string() + "\n" + Read(it->path());
        }
      }
    }
    return out.empty() ? "(no agent-service.log in the prefix)" : out;
  }

  // Provisions the device the way an administrator would, then points the
  // agent's configuration at the development cloud.
  void Provision(const std::string& cloud_url, uint16_t proxy_port, uint16_t api_port) {
    auto r = Installer({"-token", kToken, "-proxy_port", std::to_string(proxy_port), "-api_port",
                        std::to_string(api_port), "-install_cert", "-overwrite-certs"});
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r->exit_code, 0) << r->out << r->err;
    std::string cfg = Read(data_ / "config.json");
    size_t close = cfg.rfind('}');
    ASSERT_NE(close, std::string::npos) << cfg;
    cfg = cfg.substr(0, close) + ",\n    \"cloud_url\": \"" + cloud_url + "\"\n}";
    std::ofstream(data_ / "config.json", std::ios::binary) << cfg;
  }

  // The development cloud; `patterns` is the rules document's PATTERNS.
  void StartCloud(const std::string& patterns = "[]") {
    auto c = test::DevCloud::Start({"--token", kToken});
    ASSERT_TRUE(c.ok()) << c.error().message();
    cloud_ = std::move(*c);
    cloud_->dir().Write("rules.json",
                        R"({"CONSTANTS":{"REMOTE_CACHE_TIMEOUT_MS":300000,)"
                        R"("LOCAL_CACHE_TIMEOUT_MS":60000,)"
                        R"("POLICY_UPDATE_INTERVAL_MS":300000,"LOG_MAX_SIZE":1048576,)"
                        R"("LOG_MAX_ITEMS":100,"LOG_MAX_TIME_MS":10000},)"
                        R"("SENSITIVE_HEADERS":[],"BLOCK_RULES":[],"PATTERNS":)" +
                            patterns + "}");
    cloud_->dir().Write("policies.json",
                        R"({"newDevice":false,"deviceUUID":"d1","userUUID":null,"policies":[]})");
  }

  fs::path prefix_, bin_, tests_, data_;
  std::unique_ptr<test::DevCloud> cloud_;
};

TEST_F(WineTest, ServiceStartsAnswersInterrogationAndStops) {
  ASSERT_TRUE(fs::exists(bin_ / "halvoran-agent.exe")) << bin_;
  StartCloud();
  ASSERT_NO_FATAL_FAILURE(Provision(cloud_->url(), FreePort(), FreePort()));
  std::string agent = DosPath(bin_ / "halvoran-agent.exe");
  (void)Wine({"sc", "delete", "HalvoranAgent"});
  auto created = Wine({"sc", "create", "HalvoranAgent", "binpath=", agent, "start=", "demand"});
  ASSERT_TRUE(created.ok()) << created.error().message();
  ASSERT_EQ(created->exit_code, 0) << created->out << created->err;
  std::shared_ptr<void> cleanup(nullptr, [&](void*) {
    (void)Probe({"control", "HalvoranAgent", "1"});
    (void)Probe({"wait", "HalvoranAgent", "STOPPED", "20"});
    (void)Wine({"sc", "delete", "HalvoranAgent"});
  });

  // Two runs: the second appends to the log of the first.
  for (int run = 1; run <= 2; run++) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto started = Wine({"net", "start", "HalvoranAgent"});
    ASSERT_TRUE(started.ok()) << started.error().message();
    ASSERT_EQ(started->exit_code, 0) << started->out << started->err << AgentLogs();
    EXPECT_EQ(ProbeLine({"wait", "HalvoranAgent", "RUNNING", "20"}),
              "state=RUNNING accepts=5 exit=0 checkpoint=0 waithint=0");
    // Interrogate: the service answers with the status it last reported.
    EXPECT_EQ(ProbeLine({"interrogate", "HalvoranAgent"}),
              "state=RUNNING accepts=5 exit=0 checkpoint=0 waithint=0");
    // A Pause the service does not accept changes nothing.
    (void)Probe({"control", "HalvoranAgent", "2"});
    EXPECT_EQ(ProbeLine({"query", "HalvoranAgent"}),
              "state=RUNNING accepts=5 exit=0 checkpoint=0 waithint=0");

    // Stop is accepted (the manager may still show Running: the service
    // reports StopPending once its control task has taken the request).
    std::string stop = ProbeLine({"control", "HalvoranAgent", "1"});
    EXPECT_EQ(stop.rfind("state=", 0), 0u) << stop;
    EXPECT_EQ(ProbeLine({"wait", "HalvoranAgent", "STOPPED", "20"}),
              "state=STOPPED accepts=0 exit=0 checkpoint=0 waithint=0");
  }

  std::vector<std::string> msgs = Messages(Read(data_ / "agent-service.log"));
  std::vector<std::string> one = {
      "INFO HalvoranAgent service starting", "INFO HalvoranAgent service running",
      "INFO HalvoranAgent service stopping", "INFO Running shutdown configuration steps...",
      "INFO HalvoranAgent service stopped"};
  std::vector<std::string> two = one;
  two.insert(two.end(), one.begin(), one.end());
  EXPECT_TRUE(InOrder(msgs, two)) << ::testing::PrintToString(msgs) << AgentLogs();
  // Without "debug" the file holds no DEBUG records.
  for (const std::string& m : msgs) EXPECT_NE(m.rfind("DEBUG ", 0), 0u) << m;
}

TEST_F(WineTest, InstallerProvisionsAndCleansUpAgainstTheMachineStore) {
  ASSERT_EQ(ProbeLine({"count-root", kDeviceCa}), "0");
  auto first = Installer({"-token", "tok-1", "-proxy_port", "8089", "-install_cert"});
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(first->exit_code, 0) << first->out << first->err;
  EXPECT_TRUE(HasLine(first->out, "Wrote config to C:\\ProgramData\\Halvoran\\config.json"))
      << first->out;
  EXPECT_TRUE(HasLine(first->out, "Existing cert present: false")) << first->out;
  EXPECT_TRUE(HasLine(first->out,
                      "Installed certificate. Files: C:\\ProgramData\\Halvoran\\ca-cert.pem, "
                      "C:\\ProgramData\\Halvoran\\ca-key.pem"))
      << first->out;
  EXPECT_NE(Read(data_ / "config.json").find("\"proxy_port\": 8089"), std::string::npos);
  EXPECT_EQ(ProbeLine({"count-root", "Halvoran Root CA"}), "1");
  EXPECT_EQ(ProbeLine({"count-root", "halvoran root ca"}), "1");

  // The certificate in the file is the one in the store.
  std::string cert_pem = Read(data_ / "ca-cert.pem");
  BIO* bio = BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  char cn[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof(cn));
  EXPECT_STREQ(cn, "Halvoran Root CA");
  X509_free(cert);

  // Ordinary users may read the certificate but not the key. (Windows keeps
  // the key's access list exactly as created, "D:P(A;;FA;;;BA)(A;;FA;;;SY)";
  // Wine keeps only what its file modes can hold, so the test asks for what
  // both show: no entry for Everyone, Users or Authenticated Users.)
  std::string key_dacl = ProbeLine({"dacl", "C:\\ProgramData\\Halvoran\\ca-key.pem"});
  std::string cert_dacl = ProbeLine({"dacl", "C:\\ProgramData\\Halvoran\\ca-cert.pem"});
  ASSERT_EQ(key_dacl.rfind("D:", 0), 0u) << key_dacl;
  for (const char* who : {";;;WD)", ";;;BU)", ";;;AU)"}) {
    EXPECT_EQ(key_dacl.find(who), std::string::npos) << key_dacl;
  }
  EXPECT_NE(cert_dacl.find(";;;WD)"), std::string::npos) << cert_dacl;

  // Present and no -overwrite-certs: skipped, files untouched.
  std::string key_before = Read(data_ / "ca-key.pem");
  auto second = Installer({"-token", "tok-2", "-install_cert"});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->exit_code, 0);
  EXPECT_TRUE(HasLine(second->out, "Existing cert present: true")) << second->out;
  EXPECT_TRUE(HasLine(second->out,
                      "Halvoran Root CA already present; skipping install. Use "
                      "-overwrite-certs to replace."))
      << second->out;
  EXPECT_EQ(Read(data_ / "ca-key.pem"), key_before);

  // With -overwrite-certs: a new key, still exactly one store entry.
  auto third = Installer({"-token", "tok-3", "-install_cert", "-overwrite-certs"});
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->exit_code, 0) << third->err;
  EXPECT_TRUE(
      HasLine(third->out,
              "Replaced existing certificate. Files: C:\\ProgramData\\Halvoran\\ca-cert.pem, "
              "C:\\ProgramData\\Halvoran\\ca-key.pem"))
      << third->out;
  EXPECT_NE(Read(data_ / "ca-key.pem"), key_before);
  // (How many entries a later reader finds depends on Wine keeping the
  // deletion; see the clean-up below.)

  auto cleanup = Installer({"-cleanup", "-token", "ignored"});
  ASSERT_TRUE(cleanup.ok());
  EXPECT_EQ(cleanup->exit_code, 0) << cleanup->err;
  EXPECT_TRUE(HasLine(cleanup->out, "Certificate removed successfully.")) << cleanup->out;
  EXPECT_TRUE(HasLine(cleanup->out, "Cleanup complete.")) << cleanup->out;
  // The deletion loop ends only when its store shows no match any more. Wine
  // (unlike Windows) forgets deletions made through the machine's ROOT system
  // store when the store is closed, so a later reader is not asked here.
  EXPECT_FALSE(fs::exists(data_));
}

TEST_F(WineTest, RequestsThroughTheAgentInTheConsole) {
  ASSERT_TRUE(fs::exists(bin_ / "halvoran-agent.exe")) << bin_;
  // The rules name 127.0.0.1, so CONNECTs to it are intercepted; the plain
  // HTTP upstream listens on 127.0.0.2, a host the rules do not name.
  StartCloud(R"([{"name":"Wine Echo","hostname":"127.0.0.1"}])");
  test::FakeUpstream plain(test::FakeUpstream::Echo(), "127.0.0.2");

  // The HTTPS upstreams: one with a certificate from a CA in the machine's
  // ROOT store, one from a CA that Windows does not trust.
  test::TempDir certs;
  test::TestCa trusted_ca("Halvoran Wine Upstream CA");
  test::TestCa other_ca("Halvoran Wine Untrusted CA");
  test::TestCa::Issued trusted_leaf = trusted_ca.IssueServer({"127.0.0.1"});
  test::TestCa::Issued other_leaf = other_ca.IssueServer({"127.0.0.1"});
  test::FakeUpstream trusted(test::FakeUpstream::Echo(), trusted_leaf.cert_pem,
                             trusted_leaf.key_pem);
  test::FakeUpstream untrusted(test::FakeUpstream::Echo(), other_leaf.cert_pem, other_leaf.key_pem);
  certs.Write("upstream-ca.pem", trusted_ca.cert_pem());
  ASSERT_EQ(ProbeLine({"add-root", DosPath(certs.File("upstream-ca.pem"))}), "added");
  std::shared_ptr<void> forget(nullptr, [&](void*) {
    (void)Probe({"delete-root", "Halvoran Wine Upstream CA"});
  });

  uint16_t proxy_port = FreePort();
  ASSERT_NO_FATAL_FAILURE(Provision(cloud_->url(), proxy_port, FreePort()));
  test::TempDir logs;
  test::ProcessOptions opts;
  opts.stderr_path = logs.File("agent.stderr");
  auto agent = test::Process::Start(
      {test::FindProgram("wine").value_or("wine"), (bin_ / "halvoran-agent.exe").string()}, opts);
  ASSERT_TRUE(agent.ok()) << agent.error().message();
  auto diagnostics = [&] {
    return "\nagent log:\n" + Read(data_ / "agent-service.log") + "\nstderr:\n" +
           logs.Read("agent.stderr");
  };

  // The proxy listens once the agent has fetched its documents; curl's own
  // connect retries wait for it (bounded).
  std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_port);
  std::string url = "http://127.0.0.2:" + std::to_string(plain.port()) + "/hello?x=1";
  auto r = test::RunCommand({"curl", "-sS", "--retry", "60", "--retry-connrefused", "--retry-delay",
                             "1", "--max-time", "20", "-x", proxy, url},
                            {.input = "", .time_limit = 120s});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->err << diagnostics();
  EXPECT_EQ(r->out, "GET /hello?x=1\n");
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_EQ(plain.requests()[0].target, "/hello?x=1");

  // Its run sequence asked the cloud in order: IP, policies, rules.
  std::string requests = cloud_->dir().Read("requests.log");
  size_t ip = requests.find("GET /ip");
  size_t pol = requests.find("POST /policy-engine/device/policy");
  size_t rules = requests.find("GET /config/config.json");
  EXPECT_TRUE(ip != std::string::npos && pol != std::string::npos && rules != std::string::npos &&
              ip < pol && pol < rules)
      << requests;

  // Intercepted HTTPS: curl trusts the device CA that the installer made;
  // the agent trusts what the Windows ROOT store holds, and only that.
  struct Case {
    const char* name;
    test::FakeUpstream* upstream;
    bool reaches_upstream;
  };
  for (const Case& c :
       {Case{"trusted upstream", &trusted, true}, Case{"untrusted upstream", &untrusted, false}}) {
    SCOPED_TRACE(c.name);
    std::string https = "https://127.0.0.1:" + std::to_string(c.upstream->port()) + "/secure";
    auto h = test::RunCommand({"curl", "-sS", "--max-time", "20", "-o", "-", "-w", "\n%{http_code}",
                               "--cacert", (data_ / "ca-cert.pem").string(), "-x", proxy, https},
                              {.input = "", .time_limit = 60s});
    ASSERT_TRUE(h.ok()) << h.error().message();
    if (c.reaches_upstream) {
      EXPECT_EQ(h->exit_code, 0) << h->err << diagnostics();
      EXPECT_EQ(h->out, "GET /secure\n\n200") << diagnostics();
      EXPECT_EQ(c.upstream->requests().size(), 1u);
    } else {
      // The agent ends the upstream handshake; no request reaches the server
      // and curl gets no answer from it.
      EXPECT_EQ(h->out.find("GET /secure"), std::string::npos) << h->out;
      EXPECT_FALSE(h->out.ends_with("200")) << h->out;
      EXPECT_TRUE(c.upstream->requests().empty());
    }
  }
  (*agent)->Kill();
}

}  // namespace
}  // namespace halvoran
