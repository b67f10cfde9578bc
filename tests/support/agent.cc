/*
 * Starts a halvoran-agent process for end-to-end tests, each with its own devcloud. The cloud
 * comes up first; its URL goes into a generated config.json under a temporary ProgramData
 * directory that also holds a test CA, and the agent runs with a trust bundle that adds the
 * devcloud's CA and with proxy variables cleared. Start then polls the agent's log file until both
 * listener ports are logged, since the config asks for port 0. The other helpers read the agent
 * log or the cloud's logs.ndjson and poll until a text or a line count appears.
 */
#include "support/agent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace halvoran::test {

namespace {

// The port of "address=127.0.0.1:PORT" (or 0.0.0.0, for listeners on all
// addresses) of the first record with `msg`.
uint16_t PortFromLog(const std::string& log, const std::string& msg) {
  size_t at = log.find("msg=\"" + msg + "\"");
  if (at == std::string::npos) return 0;
  size_t addr = log.find("address=", at);
  size_t eol = log.find('\n', at);
  // The address must lie on the record's own line; when the record is on the last line eol is
  // npos, so any later address passes.
  if (addr == std::string::npos || addr > eol) return 0;
  addr += 8;
  for (const char* prefix : {"127.0.0.1:", "0.0.0.0:"}) {
    if (log.compare(addr, std::string(prefix).size(), prefix) == 0) {
      return static_cast<uint16_t>(std::stoi(log.substr(addr + std::string(prefix).size())));
    }
  }
  return 0;
}

// Copies only the top-level regular files, replacing files of the same name already in the cloud
// directory.
void CopyDir(const std::filesystem::path& from, const std::filesystem::path& to) {
  for (const auto& e : std::filesystem::directory_iterator(from)) {
    if (e.is_regular_file()) {
      std::filesystem::copy_file(e.path(), to / e.path().filename(),
                                 std::filesystem::copy_options::overwrite_existing);
    }
  }
}

}  // namespace

std::unique_ptr<Agent> StartAgent(AgentOptions options) {
  Result<std::unique_ptr<Agent>> a = Agent::Start(std::move(options));
  EXPECT_TRUE(a.ok()) << a.error().message();
  return a.ok() ? std::move(*a) : nullptr;
}

Result<std::unique_ptr<Agent>> Agent::Start(AgentOptions options) {
  std::unique_ptr<Agent> a(new Agent());
  Result<std::unique_ptr<DevCloud>> cloud = DevCloud::Start(options.devcloud_args);
  if (!cloud) return cloud.error();
  a->cloud_ = std::move(*cloud);
  // Sample files are copied before the prepare callback, so the callback can overwrite them.
  if (options.sample_cloud) CopyDir(SourcePath("examples/cloud"), a->cloud_->dir().path());
  if (options.prepare) options.prepare(*a->cloud_);

  a->program_data_ = std::make_unique<TempDir>();
  std::filesystem::create_directories(a->data_dir());
  a->ca_ = std::make_unique<TestCa>("Halvoran Root CA");
  // The CA files go into the data directory before the agent is started.
  a->ca_->WriteFiles(a->data_dir());
  std::ostringstream cfg;
  cfg << "{\"halvoran_project_token\":\"e2e-project-token\",\"region\":\"local\","
      << "\"platform\":\"dev\",\"device_identifier\":\"5b0c8a52-5d7e-4a51-9c1e-2f3a4b5c6d7e\","
      << "\"api_port\":0,\"proxy_port\":0,\"debug\":" << (options.debug ? "true" : "false")
      << ",\"cloud_url\":\"" << a->cloud_->url() << "\"";
  // The extra text is appended as raw JSON members after a comma, so it must be comma-separated
  // key/value pairs.
  if (!options.extra_config.empty()) cfg << "," << options.extra_config;
  cfg << "}";
  std::ofstream(a->data_dir() + "/config.json") << cfg.str();
  // Runs after config.json is written, so this callback can replace or add files next to it.
  if (options.prepare_data) options.prepare_data(a->data_dir());

  // System CAs, then the devcloud's CA, then any extra PEM; the agent reads this bundle through
  // SSL_CERT_FILE.
  std::string bundle = ReadFile("/etc/ssl/certs/ca-certificates.crt") +
                       ReadFile(a->cloud_->dir().File("devcloud-ca.pem")) +
                       options.extra_trusted_pem;
  std::string bundle_path = a->program_data_->Write("trust.pem", bundle);

  ProcessOptions po;
  po.env = {{"ProgramData", a->program_data_->path().string()},
            {"SSL_CERT_FILE", bundle_path},
            {"NO_PROXY", "127.0.0.1,localhost,::1"}};
  // Inherited proxy settings are removed so the agent reaches the loopback cloud directly; they
  // are set again only when the services proxy is asked for.
  po.unset_env = {"SSL_CERT_DIR", "http_proxy", "https_proxy", "HTTP_PROXY",
                  "HTTPS_PROXY",  "no_proxy",   "ALL_PROXY",   "all_proxy"};
  if (options.use_services_proxy && !a->cloud_->services_url().empty()) {
    po.env.emplace_back("HTTPS_PROXY", a->cloud_->services_url());
    po.env.emplace_back("HTTP_PROXY", a->cloud_->services_url());
  }
  // Caller variables come last in the list after the ones set here.
  for (auto& kv : options.env) po.env.push_back(kv);
  po.stderr_path = a->program_data_->File("agent.stderr");
  Result<std::unique_ptr<Process>> p = Process::Start({BinPath("halvoran-agent")}, po);
  if (!p) return p.error();
  a->process_ = std::move(*p);
  // Without wait_ready both ports stay 0 and the caller must find them with LoggedPort.
  if (!options.wait_ready) return a;

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string log = a->Log();
    a->proxy_port_ = PortFromLog(log, "Proxy server listening");
    a->api_port_ = PortFromLog(log, "Local API listening");
    if (a->proxy_port_ != 0 && a->api_port_ != 0) return a;
    // The 50 ms wait doubles as the poll delay; a value means the agent has exited, and its log
    // and stderr go into the error.
    if (a->process_->Wait(std::chrono::milliseconds(50)).has_value()) {
      return Error("halvoran-agent ended at start: " + log +
                   ReadFile(a->program_data_->File("agent.stderr")));
    }
  }
  return Error("halvoran-agent did not start listening: " + a->Log());
}

Agent::~Agent() {
  // A process that failed to start leaves process_ null, so nothing is killed.
  if (process_) process_->Kill();
}

std::string Agent::data_dir() const { return program_data_->File("Halvoran"); }

std::string Agent::Log() const { return ReadFile(data_dir() + "/agent-service.log"); }

uint16_t Agent::LoggedPort(const std::string& msg) const { return PortFromLog(Log(), msg); }

// Re-reads the whole log every 20 ms until the text appears or the limit passes.
bool Agent::WaitForLog(const std::string& text, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (Log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::vector<std::string> Agent::CloudLogLines() const {
  std::vector<std::string> out;
  std::istringstream in(cloud_->dir().Read("logs.ndjson"));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Succeeds once the cloud has recorded at least n non-empty log lines, polling every 50 ms.
bool Agent::WaitForCloudLogLines(size_t n, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (CloudLogLines().size() >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace halvoran::test
