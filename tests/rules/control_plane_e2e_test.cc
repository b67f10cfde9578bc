// The public IP, policies and rules managers against a real
// halvoran-devcloud process on loopback, through the real cloud HTTP client.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "deviceip/device_ip_manager.h"
#include "policies/policies_manager.h"
#include "rules/rules_manager.h"
#include "rules/testdata.h"
#include "support/captured_log.h"
#include "support/devcloud.h"

namespace halvoran::rules {
namespace {

using namespace std::chrono_literals;

constexpr char kToken[] = "tok-5c1e77d0";
constexpr char kPolicies[] =
    R"({"newDevice":false,"deviceUUID":"dev-uuid-1","userUUID":null,"policies":[)"
    R"({"UUID":"p1","consumptionName":"OpenAI API","uiMessage":"Not here.",)"
    R"("capabilities":[{"name":"chat","enforcementLevel":"enforce"}]}]})";

// "<time> <method> <target> <status>" lines without the time.
std::vector<std::string> RequestLines(const test::DevCloud& cloud) {
  std::vector<std::string> out;
  std::istringstream in(cloud.dir().Read("requests.log"));
  for (std::string line; std::getline(in, line);) {
    size_t sp = line.find(' ');
    out.push_back(sp == std::string::npos ? line : line.substr(sp + 1));
  }
  return out;
}

class ControlPlaneE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = test::DevCloud::Start({"--token", kToken});
    ASSERT_TRUE(c.ok()) << c.error().message();
    cloud_ = std::move(*c);
    cloud_->dir().Write("rules.json", testdata::RulesJSON());
    cloud_->dir().Write("policies.json", kPolicies);
    cfg_.HalvoranProjectToken = kToken;
    cfg_.Region = "eu-west-1";
    cfg_.CloudURL = cloud_->url();
  }

  policies::Options PolicyOpts() {
    policies::Options o;
    o.clock = clock_;
    o.getMacAddress = [] { return "00:1a:2b:3c:4d:5e"; };
    o.getDeviceName = [] { return "host-1"; };
    return o;
  }

  test::CapturedLog log_;
  std::unique_ptr<test::DevCloud> cloud_;
  config::Config cfg_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

TEST_F(ControlPlaneE2ETest, StartsInOrderAndServes) {
  auto ip = deviceip::NewDeviceIPManager(cfg_, {nullptr, clock_});
  std::string address = ip->GetIP();
  EXPECT_EQ(address, "127.0.0.1");
  auto pm = policies::PoliciesManager::Create(cfg_, "dev-id", "Windows", "Unknown", address,
                                              "ann@example.com", PolicyOpts());
  ASSERT_TRUE(pm.ok()) << pm.error().message();
  auto rm = RulesManager::Create(cfg_, *ip, **pm, {nullptr, clock_});
  ASSERT_TRUE(rm.ok()) << rm.error().message();

  EXPECT_EQ(
      RequestLines(*cloud_),
      (std::vector<std::string>{
          "GET /ip 200", "POST /policy-engine/device/policy?userIdentifier=ann%40example.com 200",
          "GET /config/config.json 200"}));
  EXPECT_EQ(cloud_->dir().Read("policy-requests.ndjson"),
            R"({"deviceIdentifier":"dev-id","ip":"127.0.0.1","macAddress":"00:1a:2b:3c:4d:5e",)"
            R"("name":"host-1","os":"Windows","osVersion":"Unknown",)"
            R"("userIdentifier":"ann@example.com"})"
            "\n");
  EXPECT_EQ(log_.Count("Successfully fetched policies from Halvoran"), 1u);
  EXPECT_EQ(log_.Count("Successfully fetched rules from Halvoran"), 1u);

  // What the proxy asks of them.
  EXPECT_TRUE((*rm)->ShouldMITMHost("www.chatgpt.com:443"));
  EXPECT_FALSE((*rm)->ShouldMITMHost("example.com:443"));
  Request req;
  req.method = "POST";
  req.host = "api.openai.com:443";
  req.target = "/v1/chat/completions";
  req.body = R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}]})";
  ClassificationResult r = (*rm)->ClassifyRequest(req);
  policies::PolicyMatch match =
      (*pm)->GetPolicies()->GetPolicyAndCapabilities(r.consumptionName, r.consumptionType);
  ASSERT_TRUE(match.policy.has_value());
  EXPECT_EQ(match.policy->UIMessage, "Not here.");
  ASSERT_EQ(match.capabilities.size(), 1u);
  EXPECT_EQ(match.capabilities[0].EnforcementLevel, "enforce");
  EXPECT_EQ((*pm)->GetPolicies()->DeviceUUID, "dev-uuid-1");
}

TEST_F(ControlPlaneE2ETest, StartFailuresAreReported) {
  struct Case {
    const char* name;
    const char* faults;
    const char* token;
    bool policies_fail;
    std::string want;
  };
  const Case cases[] = {
      {"wrong token", "{}", "tok-wrong", true,
       "Status 401 Unauthorized from API.\n\tRequest Body: "},
      {"policy down", R"({"policy":{"status":503,"body":"down"}})", kToken, true,
       "Status 503 Service Unavailable from API."},
      {"policy dropped", R"({"policy":{"drop":true}})", kToken, true, "Error making request:"},
      {"policy malformed", R"({"policy":{"malformed":true}})", kToken, true,
       "Error parsing policies response:"},
      {"rules down", R"({"rules":{"status":500}})", kToken, false,
       "failed to fetch rules from " + cloud_->url() +
           "/config/config.json, status: 500 Internal Server Error"},
      {"rules malformed", R"({"rules":{"malformed":true}})", kToken, false,
       "Error parsing rules response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_->dir().Write("faults.json", c.faults);
    cfg_.HalvoranProjectToken = c.token;
    auto ip = deviceip::NewDeviceIPManager(cfg_, {nullptr, clock_});
    auto pm = policies::PoliciesManager::Create(cfg_, "dev-id", "Windows", "Unknown", ip->GetIP(),
                                                std::nullopt, PolicyOpts());
    if (c.policies_fail) {
      ASSERT_FALSE(pm.ok());
      EXPECT_EQ(pm.error().message().substr(0, c.want.size()), c.want);
      continue;
    }
    ASSERT_TRUE(pm.ok()) << pm.error().message();
    auto rm = RulesManager::Create(cfg_, *ip, **pm, {nullptr, clock_});
    ASSERT_FALSE(rm.ok());
    EXPECT_EQ(rm.error().message().substr(0, c.want.size()), c.want);
  }
}

TEST_F(ControlPlaneE2ETest, RefreshesSurviveCloudFaults) {
  auto ip = deviceip::NewDeviceIPManager(cfg_, {nullptr, clock_});
  auto pm = policies::PoliciesManager::Create(cfg_, "dev-id", "Windows", "Unknown", ip->GetIP(),
                                              std::nullopt, PolicyOpts());
  ASSERT_TRUE(pm.ok()) << pm.error().message();
  auto rm = RulesManager::Create(cfg_, *ip, **pm, {nullptr, clock_});
  ASSERT_TRUE(rm.ok()) << rm.error().message();
  std::shared_ptr<const policies::Policies> before = (*pm)->GetPolicies();
  ASSERT_EQ((*pm)->RefreshInterval(), std::optional<Duration>(5min));

  // The cloud fails: the periodic policy refresh and the rules refresh keep
  // what they have.
  cloud_->dir().Write("faults.json",
                      R"({"policy":{"status":500,"body":"down"},"rules":{"drop":true}})");
  clock_->Advance(5min + 1ns);
  (*pm)->WakeWorker();
  ASSERT_TRUE((*pm)->WaitForRefreshes(1, 20s));
  std::vector<std::string> errs = log_.WithMessage("Failed to refresh policies from Halvoran");
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_NE(errs[0].find("level=ERROR"), std::string::npos);
  EXPECT_NE(errs[0].find("Status 500 Internal Server Error from API."), std::string::npos);
  EXPECT_EQ((*pm)->GetPolicies(), before);
  EXPECT_TRUE((*rm)->ShouldMITMHost("chatgpt.com"));
  ASSERT_TRUE((*rm)->WaitForRefreshes(1, 20s));
  EXPECT_EQ(log_.Count("Error fetching rules from Halvoran"), 1u);

  // The cloud is back with new documents.
  cloud_->dir().Write("faults.json", "{}");
  cloud_->dir().Write("policies.json", R"({"deviceUUID":"dev-uuid-2","policies":[]})");
  cloud_->dir().Write("rules.json",
                      R"({"CONSTANTS":{"REMOTE_CACHE_TIMEOUT_MS":60000,)"
                      R"("POLICY_UPDATE_INTERVAL_MS":120000},"PATTERNS":[{"hostname":"x.test"}]})");
  EXPECT_TRUE((*rm)->ShouldMITMHost("chatgpt.com"));
  ASSERT_TRUE((*rm)->WaitForRefreshes(2, 20s));
  EXPECT_TRUE((*rm)->ShouldMITMHost("x.test"));
  EXPECT_EQ((*pm)->RefreshInterval(), std::optional<Duration>(2min));
  EXPECT_EQ(ip->getDeviceIPTTL(), std::optional<Duration>(1min));
  clock_->Advance(2min);
  (*pm)->WakeWorker();
  ASSERT_TRUE((*pm)->WaitForRefreshes(2, 20s));
  EXPECT_EQ((*pm)->GetPolicies()->DeviceUUID, "dev-uuid-2");
}

}  // namespace
}  // namespace halvoran::rules
