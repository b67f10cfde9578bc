// The agent binary end to end: start-up against the development cloud,
// interception versus tunnelling, the proxy's own answers, and the fatal
// exits at start.
#include "support/agent.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "support/fake_upstream.h"
#include "support/run_command.h"

namespace halvoran::test {
namespace {

using namespace std::chrono_literals;

// Subject and issuer of the certificate a TLS client is shown through the
// proxy for `host`.
struct SeenCert {
  // text keeps the whole s_client output for failure messages; subject and issuer stay empty when
  // no certificate could be read.
  std::string subject, issuer, text;
};
// Runs openssl s_client through the proxy with SNI set to host and parses the first PEM block in
// its output, the leaf shown for that host. If the command fails, no PEM appears or parsing fails,
// it returns an empty SeenCert; EXPECT_TRUE records a failure without aborting the caller.
SeenCert CertThroughProxy(const Agent& agent, const std::string& host) {
  // openssl s_client speaks to the proxy with its own CONNECT.
  Result<CommandResult> r = RunCommand(
      {"openssl", "s_client", "-proxy", "127.0.0.1:" + std::to_string(agent.proxy_port()),
       "-connect", host + ":443", "-servername", host, "-showcerts"},
      CommandOptions{"", 20s});
  EXPECT_TRUE(r.ok());
  std::string out = r.ok() ? r->out : "";
  size_t b = out.find("-----BEGIN CERTIFICATE-----");
  SeenCert c;
  if (b == std::string::npos) return c;
  std::string pem = out.substr(b);
  // PEM_read_bio_X509 reads only the first certificate from the remaining text.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (x == nullptr) return c;
  // X509_NAME_oneline gives the "/…/CN=…" form, cut to the buffer's 512 bytes; the tests search it
  // for "CN=" substrings.
  char buf[512];
  X509_NAME_oneline(X509_get_subject_name(x), buf, sizeof(buf));
  c.subject = buf;
  X509_NAME_oneline(X509_get_issuer_name(x), buf, sizeof(buf));
  c.issuer = buf;
  X509_free(x);
  c.text = out;
  return c;
}

TEST(AgentE2ETest, StartsAgainstTheCloudInOrderAndServes) {
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  std::string log = agent->Log();
  // Service records first, then the run sequence.
  size_t starting = log.find("msg=\"HalvoranAgent service starting\"");
  size_t running = log.find("msg=\"HalvoranAgent service running\"");
  ASSERT_NE(starting, std::string::npos);
  ASSERT_NE(running, std::string::npos);
  EXPECT_LT(starting, running);
  EXPECT_NE(log.find("msg=\"Loaded device config\""), std::string::npos);
  // The project token from the configuration must not appear anywhere in the log.
  EXPECT_EQ(log.find("e2e-project-token"), std::string::npos) << "the token is never logged";

  // The cloud saw the public IP, the policies and the rules, in that order.
  std::string requests = agent->cloud().dir().Read("requests.log");
  // find returns first occurrences, so this checks the order of the first IP, policy and rules
  // requests.
  size_t ip = requests.find("GET /ip");
  size_t policy = requests.find("POST /policy-engine/device/policy");
  size_t rules = requests.find("GET /config/config.json");
  ASSERT_NE(ip, std::string::npos) << requests;
  ASSERT_NE(policy, std::string::npos) << requests;
  ASSERT_NE(rules, std::string::npos) << requests;
  EXPECT_LT(ip, policy);
  EXPECT_LT(policy, rules);

  // A host the rules name is intercepted with a certificate of the device
  // CA; the services proxy answers behind it.
  CommandResult r = Curl({"--proxy", agent->proxy_url(), "--cacert", agent->ca_cert_path(),
                          "https://code.quill-ai.test/v2/complete", "-H",
                          "Content-Type: application/json", "-d", R"({"prompt":"x"})"});
  // curl trusts only the device CA through --cacert, so exit code 0 shows the intercepted leaf
  // chains to that CA.
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("code.quill-ai.test"), std::string::npos) << r.out;
}

TEST(AgentE2ETest, InterceptsNamedHostsAndTunnelsTheRest) {
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  SeenCert named = CertThroughProxy(*agent, "chat.orbit-ai.test");
  EXPECT_NE(named.subject.find("CN=chat.orbit-ai.test"), std::string::npos) << named.text;
  EXPECT_NE(named.issuer.find("CN=Halvoran Root CA"), std::string::npos) << named.issuer;

  SeenCert www = CertThroughProxy(*agent, "www.chat.orbit-ai.test");
  EXPECT_NE(www.issuer.find("CN=Halvoran Root CA"), std::string::npos) << "www. is ignored";

  // A sub-domain is not named: tunnelled to the services proxy, whose own
  // certificate (issued by the development cloud's CA) the client sees.
  SeenCert sub = CertThroughProxy(*agent, "eu.chat.orbit-ai.test");
  EXPECT_EQ(sub.issuer.find("CN=Halvoran Root CA"), std::string::npos) << sub.text;
  // A non-empty subject shows a certificate was read, so the missing device-CA issuer is not just
  // a failed handshake.
  EXPECT_NE(sub.subject, "");
}

// The per-user proxy setting of one profile in the file-backed registry.
// (white space dropped).
std::string ProfileValues(const std::string& data_dir, const std::string& sid) {
  // The registry is mirrored as files under the data directory, one values.json per user key.
  std::string v =
      ReadFile(data_dir + "/registry/HKEY_USERS/" + sid +
               "/Software/Microsoft/Windows/CurrentVersion/Internet Settings/values.json");
  // Whitespace is removed so the substring checks below do not depend on how the JSON is
  // formatted.
  std::erase_if(v, [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; });
  return v;
}

TEST(AgentE2ETest, RegistersTheSystemProxyAndRemovesItOnInterrupt) {
  const std::vector<std::string> sids = {"S-1-5-21-1000", "S-1-5-21-1001"};
  AgentOptions o;
  // Runs before the agent starts and creates the Internet Settings key for both user profiles.
  o.prepare_data = [&](const std::string& dir) {
    for (const std::string& sid : sids) {
      std::filesystem::create_directories(
          dir + "/registry/HKEY_USERS/" + sid +
          "/Software/Microsoft/Windows/CurrentVersion/Internet Settings");
    }
  };
  auto agent = StartAgent(o);
  ASSERT_TRUE(agent);
  ASSERT_TRUE(agent->WaitForLog("Running startup configuration steps..."));
  std::string server = "127.0.0.1:" + std::to_string(agent->proxy_port());
  for (const std::string& sid : sids) {
    std::string v;
    // Polls up to 200 times at 20ms, about 4s, until the proxy address appears in the profile.
    for (int i = 0; i < 200 && v.find(server) == std::string::npos; i++) {
      std::this_thread::sleep_for(20ms);
      v = ProfileValues(agent->data_dir(), sid);
    }
    EXPECT_NE(v.find(server), std::string::npos) << v;
    EXPECT_NE(v.find(R"("ProxyEnable":{"type":"REG_DWORD","data":1})"), std::string::npos) << v;
  }
  // An interrupt in the console stops the agent: the setting goes off and
  // the process keeps running.
  agent->process().Signal(SIGINT);
  ASSERT_TRUE(agent->WaitForLog("msg=\"HalvoranAgent service stopped\""));
  for (const std::string& sid : sids) {
    std::string v = ProfileValues(agent->data_dir(), sid);
    EXPECT_NE(v.find(R"("ProxyEnable":{"type":"REG_DWORD","data":0})"), std::string::npos) << v;
    // Only ProxyEnable is switched to 0; the proxy server value written at start stays.
    EXPECT_NE(v.find(server), std::string::npos) << "other values stay: " << v;
  }
  // A Wait that returns no exit code means the process has not exited.
  EXPECT_FALSE(agent->process().Wait(200ms).has_value());
}

TEST(AgentE2ETest, AnswersNonProxyRequestsWith500) {
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  // -w appends a newline and the status code, so the body and the 500 are compared in one string.
  CommandResult r = Curl({"-w", "\n%{http_code}", agent->proxy_url() + "/"});
  EXPECT_EQ(r.out, "This is a proxy server. Does not respond to non-proxy requests.\n500");
}

// The second agent is given the first one's proxy port through extra_config and never becomes
// ready, so wait_ready is off; it must exit with code 1 and log "already in use".
TEST(AgentE2ETest, SecondAgentOnTheSamePortExitsWithOne) {
  auto first = StartAgent();
  ASSERT_TRUE(first);
  AgentOptions o;
  o.wait_ready = false;
  o.extra_config = "\"proxy_port\":" + std::to_string(first->proxy_port());
  auto second = StartAgent(o);
  ASSERT_TRUE(second);
  std::optional<int> code = second->process().Wait(30s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  EXPECT_NE(second->Log().find("already in use"), std::string::npos) << second->Log();
}

// faults.json in the development cloud's directory makes the policy or rules endpoint fail or
// return malformed JSON; each case must end the agent with code 1 and its own message.
TEST(AgentE2ETest, FatalStartsWithTheirMessages) {
  struct Case {
    const char* name;
    const char* faults;
    const char* message;
  } cases[] = {
      {"policy endpoint failing", R"({"policy":{"status":500,"body":"down"}})",
       "Status 500 Internal Server Error from API"},
      {"rules endpoint failing", R"({"rules":{"status":500,"body":"down"}})",
       "Failed to fetch rules from Halvoran"},
      {"rules not JSON", R"({"rules":{"malformed":true}})", "Failed to fetch rules from Halvoran"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentOptions o;
    o.wait_ready = false;
    std::string faults = c.faults;
    o.prepare = [faults](DevCloud& cloud) { cloud.dir().Write("faults.json", faults); };
    auto agent = StartAgent(o);
    ASSERT_TRUE(agent);
    std::optional<int> code = agent->process().Wait(60s);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 1);
    EXPECT_NE(agent->Log().find(c.message), std::string::npos) << agent->Log();
  }
}

// The CA certificate and key files are swapped on an existing data directory, and a fresh agent
// started on them must exit with code 1.
TEST(AgentE2ETest, BrokenCAMaterialIsFatal) {
  AgentOptions o;
  o.wait_ready = false;
  auto agent = StartAgent(o);
  ASSERT_TRUE(agent);
  // Starting over on the same data directory with the files swapped.
  agent->process().Kill();
  std::string cert = ReadFile(agent->ca_cert_path());
  std::string key = ReadFile(agent->data_dir() + "/ca-key.pem");
  std::ofstream(agent->ca_cert_path()) << key;
  std::ofstream(agent->data_dir() + "/ca-key.pem") << cert;
  ProcessOptions po;
  // ProgramData points at the data directory's parent, so the new process uses the same data
  // directory and its swapped files.
  po.env = {{"ProgramData", std::filesystem::path(agent->data_dir()).parent_path().string()}};
  auto p = Process::Start({BinPath("halvoran-agent")}, po);
  ASSERT_TRUE(p.ok());
  std::optional<int> code = (*p)->Wait(60s);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 1);
  // The log is read through the first agent's handle, which shares the data directory with the
  // second process.
  EXPECT_NE(agent->Log().find("msg=\"Failed to load CA Cert\""), std::string::npos);
}

// Each case writes a faulty config.json, or none, runs the agent binary directly, and expects a
// non-zero exit with the cause on stderr and no "service starting" record.
TEST(AgentE2ETest, BadConfigurationEndsBeforeAnyServiceRecord) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    const char* stderr_text;
  } cases[] = {
      {"missing", std::nullopt, "config.json"},
      {"empty", "", "unexpected end of JSON input"},
      {"byte-order mark", "\xEF\xBB\xBF{}", "byte-order mark"},
      {"wrong type", R"({"api_port":"8085"})", "api_port"},
      {"cloud_url not loopback over http", R"({"cloud_url":"http://example.com"})", "cloud_url"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir pd;
    std::filesystem::create_directories(pd.File("Halvoran"));
    // The "missing" case writes no file, leaving only the empty Halvoran directory.
    if (c.content) pd.Write("Halvoran/config.json", *c.content);
    ProcessOptions po;
    po.env = {{"ProgramData", pd.path().string()}};
    po.stderr_path = pd.File("stderr");
    auto p = Process::Start({BinPath("halvoran-agent")}, po);
    ASSERT_TRUE(p.ok());
    std::optional<int> code = (*p)->Wait(20s);
    ASSERT_TRUE(code.has_value());
    EXPECT_NE(*code, 0);
    EXPECT_NE(pd.Read("stderr").find(c.stderr_text), std::string::npos) << pd.Read("stderr");
    EXPECT_EQ(pd.Read("Halvoran/agent-service.log").find("service starting"), std::string::npos);
  }
}

}  // namespace
}  // namespace halvoran::test
