// Runs the real halvoran-agent for an end-to-end test: a development cloud
// (by default with its fake AI services and the sample documents of
// examples/cloud), a data directory with a test root CA and a config.json
// pointing at the cloud, proxy and local API on system-chosen ports.
//
//   auto agent = test::Agent::Start();
//   std::string out = RunCommand({"curl", "--proxy", agent->proxy_url(),
//                                 "--cacert", agent->ca_cert_path(), ...});
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "support/devcloud.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace halvoran::test {

struct AgentOptions {
  std::vector<std::string> devcloud_args = {"--services", "127.0.0.1:0"};
  // Copy examples/cloud into the cloud's directory before the agent starts.
  bool sample_cloud = true;
  // Runs after the cloud is up and before the agent starts (write documents,
  // faults, ...).
  std::function<void(DevCloud&)> prepare;
  // Extra members of config.json, as JSON text without braces
  // ("\"user_identifier\":\"u1\"").
  std::string extra_config;
  bool debug = true;
  // Route the agent's upstream traffic through the cloud's services proxy.
  bool use_services_proxy = true;
  // Further environment of the agent (SSL_CERT_FILE is set to a bundle of
  // the system roots, the cloud's CA and `extra_trusted_pem`).
  std::vector<std::pair<std::string, std::string>> env;
  std::string extra_trusted_pem;
  // Runs once the data directory exists, before the agent starts.
  std::function<void(const std::string& data_dir)> prepare_data;
  // Wait for the proxy to listen (false for tests of failing starts).
  bool wait_ready = true;
};

class Agent;
// Agent::Start; a failure to start fails the test and gives null.
std::unique_ptr<Agent> StartAgent(AgentOptions options = {});

class Agent {
 public:
  static Result<std::unique_ptr<Agent>> Start(AgentOptions options = {});
  ~Agent();

  DevCloud& cloud() { return *cloud_; }
  Process& process() { return *process_; }
  // The agent's data directory ($ProgramData/Halvoran).
  std::string data_dir() const;
  std::string ca_cert_path() const { return data_dir() + "/ca-cert.pem"; }
  const TestCa& ca() const { return *ca_; }
  uint16_t proxy_port() const { return proxy_port_; }
  uint16_t api_port() const { return api_port_; }
  std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(proxy_port_); }
  // The whole agent-service.log so far.
  std::string Log() const;
  // The port of the "address" attribute of the first log record with the
  // message `msg` (a listener's start record); 0 when there is none yet.
  uint16_t LoggedPort(const std::string& msg) const;
  // Waits until the log holds `text`; false after `limit`.
  bool WaitForLog(const std::string& text,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Lines of the cloud's logs.ndjson so far.
  std::vector<std::string> CloudLogLines() const;
  // Waits until logs.ndjson holds at least `n` lines.
  bool WaitForCloudLogLines(size_t n,
                            std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  Agent() = default;
  std::unique_ptr<DevCloud> cloud_;
  std::unique_ptr<TempDir> program_data_;
  std::unique_ptr<TestCa> ca_;
  std::unique_ptr<Process> process_;
  uint16_t proxy_port_ = 0;
  uint16_t api_port_ = 0;
};

}  // namespace halvoran::test
