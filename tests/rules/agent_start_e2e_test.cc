// The first steps of halvoran-agent's run against halvoran-devcloud: the
// public IP, the policies and the rules, in that order, and the end of the
// process when the policy or rules endpoint fails at start.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rules/testdata.h"
#include "support/devcloud.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace halvoran::rules {
namespace {

using namespace std::chrono_literals;

// The development cloud is started with this token and the agent's config.json carries the same
// value as halvoran_project_token, so the two sides agree.
constexpr char kToken[] = "tok-0d1e2f3a";

// Returns each line of the development cloud's requests.log with everything up to and including
// its first space removed; for example, a line "t1 GET /ip 200" becomes "GET /ip 200". A line with
// no space is kept whole, and an absent or empty log gives an empty vector.
std::vector<std::string> RequestLines(const test::DevCloud& cloud) {
  std::vector<std::string> out;
  std::istringstream in(cloud.dir().Read("requests.log"));
  for (std::string line; std::getline(in, line);) {
    size_t sp = line.find(' ');
    out.push_back(sp == std::string::npos ? line : line.substr(sp + 1));
  }
  return out;
}

class AgentStartTest : public ::testing::Test {
 protected:
  // The cloud must be started first, because the agent's config embeds cloud_->url(). rules.json
  // gets the shared test rules, and policies.json gets an empty policy list.
  void SetUp() override {
    auto c = test::DevCloud::Start({"--token", kToken});
    ASSERT_TRUE(c.ok()) << c.error().message();
    cloud_ = std::move(*c);
    cloud_->dir().Write("rules.json", testdata::RulesJSON());
    cloud_->dir().Write("policies.json", R"({"deviceUUID":"dev-uuid-1","policies":[]})");
    std::filesystem::create_directories(data_.path() / "Halvoran");
    data_.Write("Halvoran/config.json",
                std::string(R"({"halvoran_project_token":")") + kToken +
                    R"(","region":"eu-west-1","device_identifier":)"
                    R"("6f1c1d2e-8a4b-4c3d-9e5f-0a1b2c3d4e5f","user_identifier":"ann@example.com",)"
                    R"("debug":true,"cloud_url":")" +
                    cloud_->url() + R"("})");
  }

  std::unique_ptr<test::Process> StartAgent() {
    test::ProcessOptions opts;
    opts.env = {{"ProgramData", data_.path().string()}};
    opts.stderr_path = logs_.File("stderr.log");
    auto p = test::Process::Start({test::BinPath("halvoran-agent")}, opts);
    EXPECT_TRUE(p.ok()) << p.error().message();
    return p.ok() ? std::move(*p) : nullptr;
  }

  // The agent writes its records to this file under the data directory, not to stdout.
  std::string AgentLog() const { return data_.Read("Halvoran/agent-service.log"); }

  std::unique_ptr<test::DevCloud> cloud_;
  test::TempDir data_;
  test::TempDir logs_;
};

TEST_F(AgentStartTest, FetchesIPThenPoliciesThenRules) {
  std::unique_ptr<test::Process> agent = StartAgent();
  ASSERT_TRUE(agent);
  // The agent writes only to its log file; look at it until the rules are
  // in (bounded, not a timing check).
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // The loop stops when the rules message appears, when 30 seconds pass, or when the agent exits
  // early. Wait(0ms) gives a value only once the process has ended.
  while (AgentLog().find("msg=\"Successfully fetched rules from Halvoran\"") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline && !agent->Wait(0ms)) {
    std::this_thread::sleep_for(20ms);
  }
  // The log is read again because the last read inside the loop may predate the deadline. A
  // failure prints both the log and stderr.
  std::string log = AgentLog();
  ASSERT_NE(log.find("msg=\"Successfully fetched rules from Halvoran\""), std::string::npos)
      << log << logs_.Read("stderr.log");
  // The exact order is IP, then policies, then rules. The user identifier is URL-encoded in the
  // query, so "@" becomes "%40".
  EXPECT_EQ(
      RequestLines(*cloud_),
      (std::vector<std::string>{
          "GET /ip 200", "POST /policy-engine/device/policy?userIdentifier=ann%40example.com 200",
          "GET /config/config.json 200"}));
  // Each message is searched for from where the previous one was found, so a message that is
  // present but earlier than its predecessor fails as out of order.
  size_t at = 0;
  for (const char* msg :
       {"Fetching device IP for the first time", "Successfully fetched new IP address",
        "Raw policies from Halvoran", "Successfully fetched policies from Halvoran",
        "Raw rules from Halvoran", "Setting device IP TTL", "Starting policies refresh worker",
        "Successfully fetched rules from Halvoran"}) {
    size_t p = log.find(std::string("level=DEBUG msg=\"") + msg + "\"", at);
    ASSERT_NE(p, std::string::npos) << msg << " missing or out of order in\n" << log;
    at = p;
  }
  EXPECT_EQ(log.find("level=ERROR"), std::string::npos) << log;
  agent->Kill();
}

// Each case has three parts. The first is the faults.json content that makes one endpoint fail.
// The second is the text expected in both stderr and the agent log. The third is how many requests
// the cloud saw: 2 (IP, policy) when the policy call fails, and 3 when the rules call fails.
TEST_F(AgentStartTest, FailingEndpointEndsTheProcess) {
  struct Case {
    const char* faults;
    std::string message;
    size_t requests;
  };
  const Case cases[] = {
      {R"({"policy":{"status":503,"body":"maintenance"}})",
       "Status 503 Service Unavailable from API.", 2},
      {R"({"rules":{"status":500}})",
       "Failed to fetch rules from Halvoran, err: failed to fetch rules from " + cloud_->url() +
           "/config/config.json, status: 500 Internal Server Error",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faults);
    // Both cases share one cloud and data directory, so the request log is cleared for each case
    // to count only that run's requests.
    std::filesystem::remove(cloud_->dir().File("requests.log"));
    cloud_->dir().Write("faults.json", c.faults);
    std::unique_ptr<test::Process> agent = StartAgent();
    ASSERT_TRUE(agent);
    // Yields no value if the agent is still running after 30 seconds; exit status 1 is expected.
    std::optional<int> status = agent->Wait(30s);
    ASSERT_TRUE(status.has_value()) << "the agent did not end";
    EXPECT_EQ(*status, 1);
    EXPECT_NE(logs_.Read("stderr.log").find(c.message), std::string::npos)
        << logs_.Read("stderr.log");
    EXPECT_NE(AgentLog().find(c.message), std::string::npos);
    EXPECT_EQ(RequestLines(*cloud_).size(), c.requests);
  }
}

}  // namespace
}  // namespace halvoran::rules
