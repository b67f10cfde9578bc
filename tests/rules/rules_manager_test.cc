/*
 * Unit tests of the rules manager, run over a fake HTTP client and a fake clock so no network is
 * used and time moves only when a test advances it. Each test sets the reply for the rules URL,
 * builds the device IP, policies and rules managers in the agent's start order, and then reads or
 * ages the cached document. A read of a stale document answers from the old copy and starts one
 * background fetch, which tests wait on with WaitForRefreshes. The constants of each fetched
 * document are passed on to the other two managers, so tests check their TTL and refresh period
 * too.
 */
#include "rules/rules_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "rules/testdata.h"
#include "support/captured_log.h"
#include "support/fake_http_client.h"

namespace halvoran::rules {
namespace {

using namespace std::chrono_literals;
using test::CapturedLog;
using test::FakeHttpClient;

// Upper bound for each wait on a background refresh; a test fails only if a refresh takes longer
// than this.
constexpr auto kLimit = std::chrono::seconds(20);

// Builds a one-pattern document, e.g. RulesWith(60000, 300000, "a.test") gives a 1-minute rules
// TTL, a 5-minute policy period and one pattern for a.test; LOG_MAX_ITEMS is always 7.
std::string RulesWith(int64_t remoteTTL, int64_t policyInterval, const std::string& host) {
  return R"({"CONSTANTS":{"REMOTE_CACHE_TIMEOUT_MS":)" + std::to_string(remoteTTL) +
         R"(,"POLICY_UPDATE_INTERVAL_MS":)" + std::to_string(policyInterval) +
         R"(,"LOG_MAX_ITEMS":7},"PATTERNS":[{"name":"S","hostname":")" + host + R"("}]})";
}

// Blocks every caller until Open().
class Gate {
 public:
  // The predicate makes Wait return at once if Open already ran, and it keeps spurious wakeups
  // from letting a caller through early.
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // The flag is set under the mutex so a waiter cannot check it and go to sleep between the
      // change and the notify.
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class RulesManagerTest : public ::testing::Test {
 protected:
  // PoliciesManager::Create fetches at once, so the policies URL is answered for every test here;
  // the rules URL is kept so Answer and Fetches refer to the same address.
  RulesManagerTest() {
    cfg_.Region = "eu-west-1";
    rulesURL_ = cfg_.GetRulesURL();
    http_->Handle(cfg_.GetPoliciesURL(),
                  FakeHttpClient::Reply(200, R"({"deviceUUID":"d","policies":[]})"));
  }

  // Builds the three managers in the agent's order.
  Result<std::unique_ptr<RulesManager>> Build() {
    // Each Build makes new IP and policies managers; a policies error is returned before the rules
    // manager is made, and the rules manager needs both to pass the document's constants on.
    ip_ = std::make_unique<deviceip::DeviceIPManager>(cfg_, deviceip::Options{http_, clock_});
    policies::Options po;
    po.http = http_;
    po.clock = clock_;
    Result<std::unique_ptr<policies::PoliciesManager>> pm =
        policies::PoliciesManager::Create(cfg_, "id", "Windows", "Unknown", "", std::nullopt, po);
    if (!pm) return pm.error();
    policies_ = std::move(*pm);
    return RulesManager::Create(cfg_, *ip_, *policies_, Options{http_, clock_});
  }

  // A failed build is reported without stopping the test and gives null, so callers follow with
  // ASSERT_TRUE on the pointer.
  std::unique_ptr<RulesManager> MustBuild() {
    Result<std::unique_ptr<RulesManager>> m = Build();
    EXPECT_TRUE(m.ok()) << m.error().message();
    return m.ok() ? std::move(*m) : nullptr;
  }

  void Answer(int status, std::string body) {
    http_->Handle(rulesURL_, FakeHttpClient::Reply(status, std::move(body)));
  }
  // Counts every request to the rules URL, the start fetch included.
  size_t Fetches() const { return http_->Count(rulesURL_); }

  CapturedLog log_;
  config::Config cfg_;
  std::string rulesURL_;
  std::shared_ptr<FakeHttpClient> http_ = std::make_shared<FakeHttpClient>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::unique_ptr<deviceip::DeviceIPManager> ip_;
  std::unique_ptr<policies::PoliciesManager> policies_;
};

TEST_F(RulesManagerTest, FirstFetchLoadsAndHandsConstantsOn) {
  Answer(200, testdata::RulesJSON());
  std::unique_ptr<RulesManager> m = MustBuild();
  ASSERT_TRUE(m);
  std::vector<HttpRequest> reqs = http_->Requests();
  // Two requests: the policies fetch at index 0 and the rules fetch at index 1.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].url, "https://agent.halvoran.io/config/config.json");
  EXPECT_TRUE(reqs[1].headers.empty()) << "no credential for the rules";
  EXPECT_EQ(reqs[1].timeout, std::optional<std::chrono::milliseconds>(kRulesRequestTimeout));

  // 5 minutes comes from REMOTE_CACHE_TIMEOUT_MS 300000 in the shared document;
  // POLICY_UPDATE_INTERVAL_MS is also 300000, hence the 5-minute policy period.
  EXPECT_EQ(m->RulesTTL(), Duration(5min));
  EXPECT_EQ(ip_->getDeviceIPTTL(), std::optional<Duration>(5min));
  EXPECT_EQ(policies_->RefreshInterval(), std::optional<Duration>(5min));
  EXPECT_EQ(log_.Count("Raw rules from Halvoran"), 1u);
  std::vector<std::string> ok = log_.WithMessage("Successfully fetched rules from Halvoran");
  ASSERT_EQ(ok.size(), 1u);
  EXPECT_NE(ok[0].find(" rulesTTL=5m0s rulesLastFetched="), std::string::npos) << ok[0];

  EXPECT_EQ(m->GetLogBatchMaxSize(), 1048576);
  EXPECT_EQ(m->GetLogBatchMaxItems(), 100);
  EXPECT_EQ(m->GetLogBatchMaxAge(), Duration(10s));
  // The getters read the cached document, so the count stays at the single start fetch.
  EXPECT_EQ(Fetches(), 1u) << "a fresh document is read without fetching";
}

// Absent constants read as zero; a zero TTL still reaches the IP manager, while a zero policy
// period leaves RefreshInterval empty.
TEST_F(RulesManagerTest, MissingConstantsAreZero) {
  Answer(200, R"({"PATTERNS":[]})");
  std::unique_ptr<RulesManager> m = MustBuild();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->GetLogBatchMaxSize(), 0);
  EXPECT_EQ(m->GetLogBatchMaxItems(), 0);
  EXPECT_EQ(m->GetLogBatchMaxAge(), Duration(0));
  EXPECT_FALSE(m->ShouldMITMHost("chatgpt.com:443"));
  EXPECT_EQ(ip_->getDeviceIPTTL(), std::optional<Duration>(0s));
  EXPECT_FALSE(policies_->RefreshInterval().has_value()) << "a zero period starts no worker";
}

TEST_F(RulesManagerTest, FirstFetchFailuresAreReturned) {
  struct Case {
    const char* name;
    FakeHttpClient::Handler handler;
    std::string want;
  };
  const Case cases[] = {
      {"transport", FakeHttpClient::Fail("dial tcp: connection refused"),
       "dial tcp: connection refused"},
      {"status", FakeHttpClient::Reply(503, "busy"),
       "failed to fetch rules from https://agent.halvoran.io/config/config.json, status: 503 "
       "Service Unavailable"},
      {"document", FakeHttpClient::Reply(200, R"({"PATTERNS":{}})"),
       "Error parsing rules response: "},
  };
  // Each case replaces the rules handler and builds every manager anew; a transport error's text
  // passes through unchanged, a status error names the URL and status text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http_->Handle(rulesURL_, c.handler);
    Result<std::unique_ptr<RulesManager>> m = Build();
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().message().substr(0, c.want.size()), c.want);
  }
}

TEST_F(RulesManagerTest, FirstFetchFailureEndsTheProcess) {
  // The threadsafe style runs the statement in a freshly started copy of the test binary rather
  // than a fork, and the child must exit with code 1 after logging the error.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Answer(500, "");
  EXPECT_EXIT(
      {
        ip_ = std::make_unique<deviceip::DeviceIPManager>(cfg_, deviceip::Options{http_, clock_});
        policies::Options po;
        po.http = http_;
        po.clock = clock_;
        auto pm =
            policies::NewPoliciesManager(cfg_, "id", "Windows", "Unknown", "", std::nullopt, po);
        NewRulesManager(cfg_, *ip_, *pm, Options{http_, clock_});
      },
      ::testing::ExitedWithCode(1),
      "Failed to fetch rules from Halvoran, err: failed to fetch rules from "
      "https://agent.halvoran.io/config/config.json, status: 500 Internal Server Error");
}

// The TTL is 1 minute: after exactly 1 minute the age equals the TTL and getRules fetches nothing;
// 1 ns more makes it stale, so the read starts a background fetch and RulesLastFetched moves to
// the fake now.
TEST_F(RulesManagerTest, StaleOnlyWhenOlderThanTheTTL) {
  Answer(200, RulesWith(60000, 300000, "a.test"));
  std::unique_ptr<RulesManager> m = MustBuild();
  ASSERT_TRUE(m);
  clock_->Advance(1min);
  m->getRules();
  EXPECT_EQ(Fetches(), 1u) << "an age equal to the TTL is still fresh";
  clock_->Advance(1ns);
  m->getRules();
  ASSERT_TRUE(m->WaitForRefreshes(1, kLimit));
  EXPECT_EQ(Fetches(), 2u);
  EXPECT_EQ(m->RulesLastFetched(), clock_->Now());
}

TEST_F(RulesManagerTest, ConcurrentStaleReadsStartOneFetch) {
  Answer(200, RulesWith(1000, 300000, "old.test"));
  std::unique_ptr<RulesManager> m = MustBuild();
  ASSERT_TRUE(m);
  // The old document is held so the end of the test can check that a replacement leaves it
  // untouched.
  std::shared_ptr<const Rules> old = m->getRules();
  clock_->Advance(2s);

  Gate gate;
  // The handler blocks until the gate opens, keeping the background fetch in flight while all
  // readers run on the stale document.
  http_->Handle(rulesURL_, [&](const HttpRequest&) -> Result<HttpResponse> {
    gate.Wait();
    return FakeHttpClient::Response(200, RulesWith(1000, 120000, "new.test"));
  });
  std::atomic<int> sawOld{0};
  {
    // The jthreads join when this block ends, so all 8 × 200 = 1600 reads are done before the
    // count is checked.
    std::vector<std::jthread> readers;
    for (int i = 0; i < 8; i++) {
      readers.emplace_back([&] {
        for (int k = 0; k < 200; k++) sawOld += m->ShouldMITMHost("old.test");
      });
    }
  }
  // Every read went on with the stale document while one fetch waited.
  EXPECT_EQ(sawOld.load(), 1600);
  // The start fetch plus exactly one background fetch, although every one of the 1600 reads saw a
  // stale document.
  EXPECT_EQ(Fetches(), 2u);
  gate.Open();
  // Opening the gate lets the fetch finish; its document has 120000 ms as the policy period, which
  // is the 2 minutes checked below.
  ASSERT_TRUE(m->WaitForRefreshes(1, kLimit));
  EXPECT_TRUE(m->ShouldMITMHost("new.test"));
  EXPECT_EQ(Fetches(), 2u);
  // A reader that held the old document still has it whole.
  ASSERT_EQ(old->Patterns.size(), 1u);
  EXPECT_EQ(old->Patterns[0].Hostname, "old.test");
  // The new document's period went on to the policies manager.
  EXPECT_EQ(policies_->RefreshInterval(), std::optional<Duration>(2min));
}

TEST_F(RulesManagerTest, FailedRefreshIsRetriedOnTheNextRead) {
  Answer(200, RulesWith(1000, 300000, "a.test"));
  std::unique_ptr<RulesManager> m = MustBuild();
  ASSERT_TRUE(m);
  Clock::time_point fetched = m->RulesLastFetched();
  clock_->Advance(2s);
  // The next read finds the 2-second-old document stale (TTL 1000 ms) and its background fetch
  // gets this 502.
  Answer(502, "bad gateway");
  EXPECT_TRUE(m->ShouldMITMHost("a.test"));
  ASSERT_TRUE(m->WaitForRefreshes(1, kLimit));
  std::vector<std::string> err = log_.WithMessage("Error fetching rules from Halvoran");
  ASSERT_EQ(err.size(), 1u);
  EXPECT_NE(err[0].find("level=DEBUG"), std::string::npos);
  EXPECT_NE(err[0].find("502 Bad Gateway"), std::string::npos) << err[0];
  // A failed fetch leaves the fetch time as it was, so the document stays stale and the next read
  // tries again.
  EXPECT_EQ(m->RulesLastFetched(), fetched);

  Answer(200, RulesWith(1000, 300000, "b.test"));
  EXPECT_TRUE(m->ShouldMITMHost("a.test"));
  // WaitForRefreshes counts failed attempts too: the 502 was the first, this successful one the
  // second.
  ASSERT_TRUE(m->WaitForRefreshes(2, kLimit));
  EXPECT_EQ(Fetches(), 3u);
  EXPECT_TRUE(m->ShouldMITMHost("b.test"));
}

TEST_F(RulesManagerTest, ConfiguredTTLOverridesTheDocument) {
  // The configured 60000 ms replaces the document's 300000 ms as the rules TTL.
  cfg_.CacheTTLOverrideMilliseconds = 60000;
  Answer(200, testdata::RulesJSON());
  std::unique_ptr<RulesManager> m = MustBuild();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->RulesTTL(), Duration(1min));
  EXPECT_EQ(
      log_.Count("Overriding rules TTL - values from the Halvoran rules constants will be ignored"),
      1u);
  std::vector<std::string> ignored = log_.WithMessage("Ignoring rules TTL - overridden");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_NE(ignored[0].find(" rulesTTL=1m0s \"ignored TTL\"=5m0s"), std::string::npos)
      << ignored[0];
  // The other managers received the document's values and kept their own.
  EXPECT_EQ(log_.Count("Ignoring device IP TTL - overridden"), 1u);
  // Both values equal the configured 1 minute, not the document's 5 minutes.
  EXPECT_EQ(ip_->getDeviceIPTTL(), std::optional<Duration>(1min));
  EXPECT_EQ(policies_->RefreshInterval(), std::optional<Duration>(1min));

  // After 1 minute and 1 ns the document is stale; the refetched document again does not change
  // the overridden TTL.
  clock_->Advance(1min + 1ns);
  m->getRules();
  ASSERT_TRUE(m->WaitForRefreshes(1, kLimit));
  EXPECT_EQ(m->RulesTTL(), Duration(1min));
}

TEST_F(RulesManagerTest, ShouldMITMHostComparesNormalisedHostsExactly) {
  Answer(200, testdata::RulesJSON());
  std::unique_ptr<RulesManager> m = MustBuild();
  ASSERT_TRUE(m);
  struct Case {
    const char* host;
    bool want;
  };
  // Matching is case-sensitive and exact after normalising; unlike HostMatchesPattern, a subdomain
  // such as ab.chatgpt.com does not match chatgpt.com.
  for (const Case& c :
       {Case{"chatgpt.com", true}, Case{"chatgpt.com:443", true}, Case{"www.chatgpt.com:443", true},
        Case{"www.chatgpt.com", true}, Case{"api.openai.com:443", true},
        Case{"WWW.chatgpt.com:443", false}, Case{"ChatGPT.com:443", false},
        Case{"www.www.chatgpt.com:443", false}, Case{"ab.chatgpt.com:443", false},
        Case{"chatgpt.com.evil:443", false}, Case{"example.com:443", false}, Case{"", false}}) {
    EXPECT_EQ(m->ShouldMITMHost(c.host), c.want) << c.host;
  }
  std::vector<std::string> hit = log_.WithMessage("Host matched rule");
  ASSERT_FALSE(hit.empty());
  // The record carries the normalised host and the pattern it matched.
  EXPECT_NE(hit[0].find(" host=chatgpt.com pattern=chatgpt.com"), std::string::npos) << hit[0];
  std::vector<std::string> miss = log_.WithMessage("Host matched no rules");
  ASSERT_FALSE(miss.empty());
  EXPECT_NE(miss[0].find(" host=WWW.chatgpt.com"), std::string::npos) << miss[0];
}

TEST_F(RulesManagerTest, ClassifiesOnTheCurrentDocument) {
  Answer(200, testdata::RulesJSON());
  std::unique_ptr<RulesManager> m = MustBuild();
  ASSERT_TRUE(m);
  Request req;
  req.method = "POST";
  req.host = "api.openai.com:443";
  req.target = "/v1/chat/completions";
  req.body = R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}]})";
  // Classification takes the consumption name and type from the matching pattern and the model and
  // prompt from the JSON body.
  ClassificationResult r = m->ClassifyRequest(req);
  EXPECT_EQ(r.consumptionName, "OpenAI API");
  EXPECT_EQ(r.consumptionType, "chat");
  EXPECT_EQ(r.modelName, "gpt-4o");
  EXPECT_EQ(r.prompt, "hi");
  EXPECT_EQ(r.requestBody, *req.body);
}

// Millisecond counts whose conversion would go past Duration's range clamp to its max or min;
// in-range values, negative ones included, convert exactly.
TEST(MillisToDurationTest, SaturatesInsteadOfOverflowing) {
  EXPECT_EQ(MillisToDuration(1500), Duration(1500ms));
  EXPECT_EQ(MillisToDuration(-3), Duration(-3ms));
  EXPECT_EQ(MillisToDuration(INT64_MAX), Duration::max());
  EXPECT_EQ(MillisToDuration(INT64_MIN), Duration::min());
}

}  // namespace
}  // namespace halvoran::rules
