#include "policies/policies_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "support/captured_log.h"
#include "support/fake_http_client.h"

namespace halvoran::policies {
namespace {

using namespace std::chrono_literals;
using test::CapturedLog;
using test::FakeHttpClient;

constexpr auto kLimit = std::chrono::seconds(20);

std::string Doc(const std::string& device) {
  return R"({"newDevice":false,"deviceUUID":")" + device +
         R"(","policies":[{"UUID":"p1","consumptionName":"ChatGPT",)"
         R"("capabilities":[{"name":"chat","enforcementLevel":"enforce"}]}]})";
}

class PoliciesManagerTest : public ::testing::Test {
 protected:
  PoliciesManagerTest() {
    cfg_.HalvoranProjectToken = "tok-123";
    cfg_.Region = "eu-west-1";
    url_ = cfg_.GetPoliciesURL();
  }

  Options Opts() {
    Options o;
    o.http = http_;
    o.clock = clock_;
    o.getMacAddress = [] { return "00:1a:2b:3c:4d:5e"; };
    o.getDeviceName = [] { return "host-1"; };
    return o;
  }

  Result<std::unique_ptr<PoliciesManager>> Create(std::optional<std::string> user = std::nullopt) {
    return PoliciesManager::Create(cfg_, "0b9c6f52-3f7e-4d0e-9c1a-5b2f8e7d6a41", "Windows",
                                   "10.0.19045 Build 19045", "203.0.113.7", std::move(user),
                                   Opts());
  }

  std::unique_ptr<PoliciesManager> MustCreate() {
    Result<std::unique_ptr<PoliciesManager>> m = Create();
    EXPECT_TRUE(m.ok()) << m.error().message();
    return m.ok() ? std::move(*m) : nullptr;
  }

  void Answer(int status, std::string body) {
    http_->Handle(url_, FakeHttpClient::Reply(status, std::move(body)));
  }

  // Moves the test clock and lets the worker see it.
  void Advance(PoliciesManager& m, Duration d) {
    clock_->Advance(d);
    m.WakeWorker();
  }

  CapturedLog log_;
  config::Config cfg_;
  std::string url_;
  std::shared_ptr<FakeHttpClient> http_ = std::make_shared<FakeHttpClient>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

TEST_F(PoliciesManagerTest, RequestDescribesTheDevice) {
  struct Case {
    std::optional<std::string> user;
    std::string query;
    std::string body;
  };
  const std::string base =
      R"({"deviceIdentifier":"0b9c6f52-3f7e-4d0e-9c1a-5b2f8e7d6a41","ip":"203.0.113.7",)"
      R"("macAddress":"00:1a:2b:3c:4d:5e","name":"host-1","os":"Windows",)"
      R"("osVersion":"10.0.19045 Build 19045")";
  const Case cases[] = {
      {std::nullopt, "", base + "}"},
      {"jane doe+x@corp.example", "?userIdentifier=jane+doe%2Bx%40corp.example",
       base + R"(,"userIdentifier":"jane doe+x@corp.example"})"},
      {"", "?userIdentifier=", base + R"(,"userIdentifier":""})"},
  };
  Answer(200, Doc("d1"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    size_t before = http_->Requests().size();
    Result<std::unique_ptr<PoliciesManager>> m = Create(c.user);
    ASSERT_TRUE(m.ok()) << m.error().message();
    std::vector<HttpRequest> reqs = http_->Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const HttpRequest& r = reqs.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url,
              "https://api.eu-west-1.prod.halvoran.io/policy-engine/device/policy" + c.query);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers,
              (HttpHeaders{{"Content-Type", "application/json"}, {"x-hv-app-key", "tok-123"}}));
    EXPECT_EQ(r.timeout, std::optional<std::chrono::milliseconds>(kPolicyRequestTimeout));
    EXPECT_EQ((*m)->GetPolicies()->DeviceUUID, "d1");
  }
  EXPECT_EQ(log_.Count("Raw policies from Halvoran"), 3u);
  EXPECT_EQ(log_.Count("Successfully fetched policies from Halvoran"), 3u);
}

TEST_F(PoliciesManagerTest, FirstFetchFailuresAreReturned) {
  struct Case {
    const char* name;
    FakeHttpClient::Handler handler;
    std::string want;
    size_t raw_logs;
  };
  const std::string body = PolicyRequestBody({"0b9c6f52-3f7e-4d0e-9c1a-5b2f8e7d6a41", "Windows",
                                              "10.0.19045 Build 19045", "203.0.113.7",
                                              "00:1a:2b:3c:4d:5e", "host-1", std::nullopt});
  const Case cases[] = {
      {"transport", FakeHttpClient::Fail("dial tcp: connection refused"),
       "Error making request:dial tcp: connection refused", 0},
      {"status", FakeHttpClient::Reply(403, "invalid project token"),
       "Status 403 Forbidden from API.\n\tRequest Body: " + body +
           "\n\tResponse Body:invalid project token",
       1},
      {"document", FakeHttpClient::Reply(200, R"({"policies":"none"})"),
       "Error parsing policies response:", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    http_->Handle(url_, c.handler);
    Result<std::unique_ptr<PoliciesManager>> m = Create();
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message().substr(0, c.want.size()), c.want);
    EXPECT_EQ(log_.Count("Raw policies from Halvoran"), c.raw_logs);
    EXPECT_EQ(log_.Count("Successfully fetched policies from Halvoran"), 0u);
  }
}

TEST_F(PoliciesManagerTest, FirstFetchFailureEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Answer(503, "try later");
  EXPECT_EXIT(NewPoliciesManager(cfg_, "id", "Windows", "Unknown", "", std::nullopt, Opts()),
              ::testing::ExitedWithCode(1), "Status 503 Service Unavailable from API");
}

TEST_F(PoliciesManagerTest, RulesDocumentsStartAndRetimeTheWorker) {
  Answer(200, Doc("d1"));
  std::unique_ptr<PoliciesManager> m = MustCreate();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->RefreshInterval().has_value()) << "no worker before a period is known";
  Clock::time_point t0 = clock_->Now();

  m->SetPoliciesRefreshInterval(2min);
  EXPECT_EQ(log_.Count("Starting policies refresh worker"), 1u);
  EXPECT_EQ(log_.Count("Setting policies refresh interval"), 1u);
  EXPECT_EQ(m->RefreshInterval(), std::optional<Duration>(2min));
  EXPECT_EQ(m->NextRefresh(), t0 + 2min);

  Advance(*m, 2min);
  ASSERT_TRUE(m->WaitForRefreshes(1, kLimit));
  EXPECT_EQ(http_->Count(url_), 2u);
  EXPECT_EQ(m->NextRefresh(), t0 + 4min);

  // A later rules document with another period: the next tick falls one new
  // period after the change.
  Advance(*m, 10s);
  m->SetPoliciesRefreshInterval(30s);
  EXPECT_EQ(log_.Count("Starting policies refresh worker"), 1u);
  EXPECT_EQ(m->RefreshInterval(), std::optional<Duration>(30s));
  EXPECT_EQ(m->NextRefresh(), t0 + 2min + 40s);
  Advance(*m, 30s);
  ASSERT_TRUE(m->WaitForRefreshes(2, kLimit));
  EXPECT_EQ(http_->Count(url_), 3u);
  EXPECT_EQ(m->NextRefresh(), t0 + 3min + 10s);
}

TEST_F(PoliciesManagerTest, ConfiguredPeriodIsFixed) {
  cfg_.CacheTTLOverrideMilliseconds = 60000;
  Answer(200, Doc("d1"));
  Clock::time_point t0 = clock_->Now();
  std::unique_ptr<PoliciesManager> m = MustCreate();
  ASSERT_TRUE(m);
  std::vector<std::string> recs = log_.Records();
  auto index = [&](std::string_view msg) {
    for (size_t i = 0; i < recs.size(); i++) {
      if (recs[i].find(std::string("msg=\"") + std::string(msg) + "\"") != std::string::npos) {
        return static_cast<int>(i);
      }
    }
    return -1;
  };
  int overriding = index(
      "Overriding policies refresh interval - values from the Halvoran rules constants will be "
      "ignored");
  int starting = index("Starting policies refresh worker");
  int ignoring = index("Ignoring policies refresh interval - overridden");
  ASSERT_GE(overriding, 0);
  EXPECT_LT(overriding, starting);
  EXPECT_LT(starting, ignoring);
  EXPECT_NE(recs[overriding].find("overriddenPoliciesRefreshInterval=1m0s"), std::string::npos);
  EXPECT_NE(recs[starting].find("policiesRefreshInterval=1m0s"), std::string::npos);
  EXPECT_NE(recs[ignoring].find("\"ignored policiesRefreshInterval\"=1m0s"), std::string::npos);

  m->SetPoliciesRefreshInterval(5min);
  EXPECT_EQ(log_.Count("Ignoring policies refresh interval - overridden"), 2u);
  EXPECT_EQ(log_.Count("Setting policies refresh interval"), 0u);
  EXPECT_EQ(m->RefreshInterval(), std::optional<Duration>(1min));
  for (uint64_t i = 1; i <= 3; i++) {
    Advance(*m, 1min);
    ASSERT_TRUE(m->WaitForRefreshes(i, kLimit));
    EXPECT_EQ(m->NextRefresh(), t0 + (i + 1) * 1min);
  }
  EXPECT_EQ(http_->Count(url_), 4u);
}

TEST_F(PoliciesManagerTest, FailedRefreshKeepsTheDocumentAndRetries) {
  Answer(200, Doc("d1"));
  std::unique_ptr<PoliciesManager> m = MustCreate();
  ASSERT_TRUE(m);
  std::shared_ptr<const Policies> first = m->GetPolicies();
  m->SetPoliciesRefreshInterval(1min);

  struct Step {
    const char* name;
    FakeHttpClient::Handler handler;
    std::string err;
  };
  const Step steps[] = {
      {"forbidden", FakeHttpClient::Reply(403, "revoked"),
       "\"Status 403 Forbidden from API.\\n\\t"},
      {"unreachable", FakeHttpClient::Fail("dial tcp: i/o timeout"),
       "\"Error making request:dial tcp: i/o timeout\""},
      {"unreadable", FakeHttpClient::Reply(200, "[]"), "\"Error parsing policies response:"},
  };
  uint64_t ticks = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    log_.Clear();
    http_->Handle(url_, s.handler);
    Advance(*m, 1min);
    ASSERT_TRUE(m->WaitForRefreshes(++ticks, kLimit));
    std::vector<std::string> errs = log_.WithMessage("Failed to refresh policies from Halvoran");
    ASSERT_EQ(errs.size(), 1u);
    EXPECT_NE(errs[0].find("level=ERROR"), std::string::npos) << errs[0];
    EXPECT_NE(errs[0].find(" err=" + s.err), std::string::npos) << errs[0];
    EXPECT_EQ(m->GetPolicies(), first);
  }
  Answer(200, Doc("d2"));
  Advance(*m, 1min);
  ASSERT_TRUE(m->WaitForRefreshes(++ticks, kLimit));
  EXPECT_EQ(m->GetPolicies()->DeviceUUID, "d2");
  EXPECT_EQ(first->DeviceUUID, "d1") << "a reader keeps the document it holds";
}

TEST_F(PoliciesManagerTest, SlowFetchDropsTicksThatFellDue) {
  Answer(200, Doc("d1"));
  std::unique_ptr<PoliciesManager> m = MustCreate();
  ASSERT_TRUE(m);
  Clock::time_point t0 = clock_->Now();
  m->SetPoliciesRefreshInterval(10s);
  // The refresh takes 35 s of test time.
  http_->Handle(url_, [this](const HttpRequest&) -> Result<HttpResponse> {
    clock_->Advance(35s);
    return FakeHttpClient::Response(200, Doc("d2"));
  });
  Advance(*m, 10s);
  ASSERT_TRUE(m->WaitForRefreshes(1, kLimit));
  EXPECT_EQ(m->NextRefresh(), t0 + 50s) << "ticks due at 20s, 30s and 40s are dropped";
  EXPECT_EQ(http_->Count(url_), 2u);
}

TEST_F(PoliciesManagerTest, NonPositivePeriodsAreIgnored) {
  Answer(200, Doc("d1"));
  std::unique_ptr<PoliciesManager> m = MustCreate();
  ASSERT_TRUE(m);
  m->SetPoliciesRefreshInterval(0s);
  m->SetPoliciesRefreshInterval(-5s);
  EXPECT_FALSE(m->RefreshInterval().has_value());
  EXPECT_EQ(log_.Count("Ignoring policies refresh interval that is not positive"), 2u);
  m->SetPoliciesRefreshInterval(1min);
  m->SetPoliciesRefreshInterval(0s);
  EXPECT_EQ(m->RefreshInterval(), std::optional<Duration>(1min));
}

TEST_F(PoliciesManagerTest, NonPositiveConfiguredPeriodLeavesTheStartToTheRules) {
  cfg_.CacheTTLOverrideMilliseconds = 0;
  Answer(200, Doc("d1"));
  std::unique_ptr<PoliciesManager> m = MustCreate();
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->RefreshInterval().has_value());
  EXPECT_EQ(log_.Count("Ignoring policies refresh interval that is not positive"), 1u);
  EXPECT_EQ(log_.Count("Starting policies refresh worker"), 0u);
  m->SetPoliciesRefreshInterval(1min);
  EXPECT_EQ(m->RefreshInterval(), std::optional<Duration>(1min));
  m->SetPoliciesRefreshInterval(2min);
  EXPECT_EQ(m->RefreshInterval(), std::optional<Duration>(1min)) << "the period stays fixed";
  EXPECT_EQ(log_.Count("Ignoring policies refresh interval - overridden"), 2u);
}

}  // namespace
}  // namespace halvoran::policies
