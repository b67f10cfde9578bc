// A device provisioned by the real installer runs the real agent: the
// installer writes config.json and the root CA and installs the CA into a
// scratch trust store, the cloud's address is added to config.json as an
// administrator would, and the agent starts on that data directory against
// the development cloud and intercepts with the CA the installer made.
//
// Installing the CA needs administrator rights, so the test needs root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/agent.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace halvoran::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string StringMember(const json::Value& v, const char* name) {
  const json::Value* m = v.Find(name);
  return m != nullptr && m->is_string() ? m->as_string() : std::string();
}

TEST(ProvisionedAgentTest, AgentStartsOnADeviceTheInstallerProvisioned) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing the root CA needs root";

  TempDir store;
  CommandResult installed;
  std::string config_text;
  std::string device_id;

  AgentOptions options;
  // The cloud is up before the data directory is prepared.
  std::string cloud_url;
  options.prepare = [&](DevCloud& cloud) { cloud_url = cloud.url(); };
  options.prepare_data = [&](const std::string& data_dir) {
    // Start from an empty data directory: everything the agent reads comes
    // from the installer.
    for (const auto& e : fs::directory_iterator(data_dir)) fs::remove_all(e.path());
    Result<CommandResult> r =
        RunCommand({"/usr/bin/env", "ProgramData=" + fs::path(data_dir).parent_path().string(),
                    "HALVORAN_CA_STORE_DIR=" + store.path().string(),
                    "HALVORAN_CA_UPDATE_COMMAND=", BinPath("halvoran-installer"), "-token",
                    "e2e-project-token", "-region", "local", "-platform", "dev", "-proxy_port", "0",
                    "-api_port", "0", "-debug", "-install_cert"},
                   CommandOptions{"", 60s});
    ASSERT_TRUE(r.ok()) << r.error().message();
    installed = *r;
    ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;

    // The administrator's step: name the cloud the device talks to.
    config_text = ReadFile(data_dir + "/config.json");
    Result<json::Value> parsed = json::Parse(config_text);
    ASSERT_TRUE(parsed.ok()) << config_text;
    device_id = StringMember(*parsed, "device_identifier");
    size_t end = config_text.rfind('}');
    ASSERT_NE(end, std::string::npos);
    std::string with_cloud = config_text.substr(0, end);
    while (!with_cloud.empty() && (with_cloud.back() == '\n' || with_cloud.back() == ' ')) {
      with_cloud.pop_back();
    }
    with_cloud += ",\n    \"cloud_url\": \"" + cloud_url + "\"\n}";
    std::ofstream(data_dir + "/config.json") << with_cloud;
  };

  Result<std::unique_ptr<Agent>> started = Agent::Start(std::move(options));
  ASSERT_TRUE(started.ok()) << started.error().message() << installed.out << installed.err;
  Agent& agent = **started;

  // What the installer did.
  EXPECT_NE(installed.out.find("Installed certificate. Files: " + agent.data_dir() +
                               "/ca-cert.pem, " + agent.data_dir() + "/ca-key.pem"),
            std::string::npos)
      << installed.out;
  EXPECT_EQ(fs::status(agent.data_dir() + "/ca-key.pem").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  bool in_store = false;
  for (const auto& e : fs::recursive_directory_iterator(store.path())) {
    if (e.path().extension() == ".crt" &&
        ReadFile(e.path()) == ReadFile(agent.data_dir() + "/ca-cert.pem")) {
      in_store = true;
    }
  }
  EXPECT_TRUE(in_store) << "the installed CA is not in the trust store";

  // The agent read the installer's identity and settings.
  ASSERT_FALSE(device_id.empty()) << config_text;
  EXPECT_TRUE(agent.WaitForLog("Loaded device config", 5s)) << agent.Log();
  EXPECT_NE(agent.Log().find(device_id), std::string::npos) << agent.Log();

  // An intercepted request: curl trusts only the installer's CA, so the
  // answer proves the agent signs its leaves with that CA.
  Result<CommandResult> r = RunCommand(
      {"curl", "-sS", "--max-time", "20", "--proxy", agent.proxy_url(), "--cacert",
       agent.data_dir() + "/ca-cert.pem", "-w", "\n%{http_code}", "-H",
       "Content-Type: application/json", "--data-binary",
       R"({"model":"provisioned-model-1","prompt":"hello"})", "https://code.quill-ai.test/v2/chat"},
      CommandOptions{"", 30s});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_TRUE(r->out.ends_with("\n200")) << r->out << r->err;

  // The cloud saw the installer's device identifier and token, and the
  // decision is recorded.
  std::string policy_requests = agent.cloud().dir().Read("policy-requests.ndjson");
  EXPECT_NE(policy_requests.find("\"deviceIdentifier\":\"" + device_id + "\""), std::string::npos)
      << policy_requests;
  ASSERT_TRUE(agent.WaitForCloudLogLines(1)) << agent.Log();
  std::string line = agent.CloudLogLines().front();
  EXPECT_NE(line.find("\"modelName\":\"provisioned-model-1\""), std::string::npos) << line;
}

}  // namespace
}  // namespace halvoran::test
