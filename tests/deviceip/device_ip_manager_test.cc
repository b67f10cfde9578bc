/*
 * Tests DeviceIPManager, which caches the device's public IP, using a fake HTTP client and a fake
 * clock; it also tests the standalone ParseIPResponse body parser. The fixture builds each manager
 * from a config plus the shared fakes, scripts replies at the config's IP URL and counts the
 * fetches made there. The tests advance the clock to check when a cached address is reused or
 * fetched again, which log lines appear, and that failed fetches keep the last good address. A
 * parameterised table fixes which bodies parse to an address, which to an empty string and which
 * to an error.
 */
#include "deviceip/device_ip_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "base/clock.h"
#include "support/captured_log.h"
#include "support/fake_http_client.h"

namespace halvoran::deviceip {
namespace {

using namespace std::chrono_literals;
using test::CapturedLog;
using test::FakeHttpClient;

class DeviceIPManagerTest : public ::testing::Test {
 protected:
  // Every manager shares the fixture's http_ and clock_, so replies scripted or time advanced
  // after construction still reach it.
  DeviceIPManager Make(const config::Config& cfg) {
    return DeviceIPManager(cfg, Options{http_, clock_});
  }
  // Replaces the handler for url_; later fetches see the new reply, which is how the tests switch
  // addresses between calls.
  void Answer(int status, std::string body) {
    http_->Handle(url_, FakeHttpClient::Reply(status, std::move(body)));
  }
  // Counts only the requests recorded for url_, so other URLs never affect the fetch totals.
  size_t Fetches() const { return http_->Count(url_); }

  CapturedLog log_;
  config::Config cfg_;
  // Members initialise in declaration order, so cfg_ must stay above url_; a later change to cfg_
  // does not alter url_.
  std::string url_ = cfg_.GetIPURL();
  std::shared_ptr<FakeHttpClient> http_ = std::make_shared<FakeHttpClient>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
};

TEST_F(DeviceIPManagerTest, RequestIsAPlainBoundedGet) {
  Answer(200, R"({"ip":"203.0.113.7"})");
  DeviceIPManager m = Make(cfg_);
  // Fetching is lazy: the request goes out on the first GetIP, not in the constructor.
  EXPECT_EQ(Fetches(), 0u) << "construction makes no request";
  EXPECT_EQ(m.GetIP(), "203.0.113.7");
  std::vector<HttpRequest> reqs = http_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].url, "https://agent.halvoran.io/ip");
  EXPECT_TRUE(reqs[0].headers.empty());
  EXPECT_TRUE(reqs[0].body.empty());
  ASSERT_TRUE(reqs[0].timeout.has_value());
  EXPECT_EQ(*reqs[0].timeout, kIPRequestTimeout);
  EXPECT_EQ(log_.Count("Fetching device IP for the first time"), 1u);
  ASSERT_EQ(log_.Count("Successfully fetched new IP address"), 1u);
  EXPECT_NE(log_.WithMessage("Successfully fetched new IP address")[0].find("deviceIP=203.0.113.7"),
            std::string::npos);
}

// Expiry is inclusive: at 10s minus 1ns the cache is used, and one more nanosecond makes the
// elapsed time equal to the 10s TTL, which triggers a second fetch.
TEST_F(DeviceIPManagerTest, ElapsedEqualToTTLIsExpired) {
  Answer(200, R"({"ip":"203.0.113.7"})");
  DeviceIPManager m = Make(cfg_);
  m.SetTTL(10s);
  EXPECT_EQ(m.GetIP(), "203.0.113.7");
  clock_->Advance(10s - 1ns);
  EXPECT_EQ(m.GetIP(), "203.0.113.7");
  EXPECT_EQ(Fetches(), 1u);
  EXPECT_EQ(log_.Count("IP has not expired, using cached value"), 1u);
  clock_->Advance(1ns);
  Answer(200, R"({"ip":"203.0.113.8"})");
  EXPECT_EQ(m.GetIP(), "203.0.113.8");
  EXPECT_EQ(Fetches(), 2u);
  ASSERT_EQ(log_.Count("Cached IP has expired, fetching new value"), 1u);
  std::string line = log_.WithMessage("Cached IP has expired, fetching new value")[0];
  EXPECT_NE(line.find("timeSinceLastFetch=10s"), std::string::npos) << line;
  EXPECT_NE(line.find("deviceIPTTL=10s"), std::string::npos) << line;
}

// Each step advances 5s past the 1s TTL, so every GetIP makes one new request, yet the first
// address survives; even a 500 carrying a valid body is not adopted.
TEST_F(DeviceIPManagerTest, FailuresKeepTheLastAddress) {
  Answer(200, R"({"ip":"203.0.113.7"})");
  DeviceIPManager m = Make(cfg_);
  m.SetTTL(1s);
  ASSERT_EQ(m.GetIP(), "203.0.113.7");

  struct Step {
    const char* name;
    FakeHttpClient::Handler handler;
    const char* warning;
    const char* attr;
  };
  // Transport and status failures warn "Failed to get public IP"; an unparsable body or a
  // non-string ip warns "Failed to decode IP response"; each warning is at WARN level.
  const Step steps[] = {
      {"status 500", FakeHttpClient::Reply(500, "{\"ip\":\"6.6.6.6\"}"), "Failed to get public IP",
       " status=500"},
      {"transport", FakeHttpClient::Fail("dial tcp: i/o timeout"), "Failed to get public IP",
       " error=\"dial tcp: i/o timeout\""},
      {"not JSON", FakeHttpClient::Reply(200, "<html>"), "Failed to decode IP response", " error="},
      {"wrong type", FakeHttpClient::Reply(200, R"({"ip":17})"), "Failed to decode IP response",
       " error="},
  };
  size_t fetches = Fetches();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Cleared per step so exactly one warning of the step's kind is expected.
    log_.Clear();
    clock_->Advance(5s);
    http_->Handle(url_, s.handler);
    EXPECT_EQ(m.GetIP(), "203.0.113.7");
    EXPECT_EQ(Fetches(), ++fetches);
    std::vector<std::string> warn = log_.WithMessage(s.warning);
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_NE(warn[0].find("level=WARN"), std::string::npos) << warn[0];
    EXPECT_NE(warn[0].find(s.attr), std::string::npos) << warn[0];
  }
  // The fetch time was never moved by a failure: the address is still expired
  // and the next call tries again.
  Answer(200, R"({"ip":"203.0.113.9"})");
  EXPECT_EQ(m.GetIP(), "203.0.113.9");
  EXPECT_EQ(Fetches(), fetches + 1);
}

// With no handler scripted the request fails; the empty result is not cached, so the next call
// logs the first-time message again and retries.
TEST_F(DeviceIPManagerTest, FirstFailureGivesEmptyAndRetries) {
  DeviceIPManager m = Make(cfg_);
  EXPECT_EQ(m.GetIP(), "");
  EXPECT_EQ(m.GetIP(), "");
  EXPECT_EQ(log_.Count("Fetching device IP for the first time"), 2u);
  EXPECT_EQ(log_.Count("Failed to get public IP"), 2u);
  Answer(200, R"({"ip":"203.0.113.7"})");
  EXPECT_EQ(m.GetIP(), "203.0.113.7");
}

// With a TTL of zero, an elapsed time of 0 already reaches the TTL, so three calls make three
// fetches.
TEST_F(DeviceIPManagerTest, ZeroTTLFetchesEveryTime) {
  Answer(200, R"({"ip":"203.0.113.7"})");
  DeviceIPManager m = Make(cfg_);
  m.SetTTL(0s);
  for (int i = 0; i < 3; i++) m.GetIP();
  EXPECT_EQ(Fetches(), 3u);
}

// Without SetTTL or an override the TTL is unset, and a cached address counts as expired: two
// calls, two fetches.
TEST_F(DeviceIPManagerTest, UnknownTTLTreatsCachedAddressAsExpired) {
  Answer(200, R"({"ip":"203.0.113.7"})");
  DeviceIPManager m = Make(cfg_);
  m.GetIP();
  m.GetIP();
  EXPECT_EQ(Fetches(), 2u);
  EXPECT_FALSE(m.getDeviceIPTTL().has_value());
}

// A 200 whose body lacks "ip" is a success that yields "", and it is cached; unlike a failure, the
// second call within the minute makes no request.
TEST_F(DeviceIPManagerTest, AnswerWithoutIPIsCachedAsEmpty) {
  Answer(200, R"({"country":"NL"})");
  DeviceIPManager m = Make(cfg_);
  m.SetTTL(1min);
  EXPECT_EQ(m.GetIP(), "");
  EXPECT_EQ(m.GetIP(), "");
  EXPECT_EQ(Fetches(), 1u);
}

// An override of 60000 ms fixes the TTL at 1min; SetTTL(1s) is logged as ignored, and after 59s
// the address is still cached with one fetch.
TEST_F(DeviceIPManagerTest, ConfiguredOverrideFixesTheTTL) {
  cfg_.CacheTTLOverrideMilliseconds = 60000;
  Answer(200, R"({"ip":"203.0.113.7"})");
  DeviceIPManager m = Make(cfg_);
  ASSERT_EQ(
      log_.Count(
          "Overriding device IP TTL - values from the Halvoran rules constants will be ignored"),
      1u);
  EXPECT_EQ(m.getDeviceIPTTL(), std::optional<Duration>(1min));
  m.SetTTL(1s);
  EXPECT_EQ(m.getDeviceIPTTL(), std::optional<Duration>(1min));
  std::vector<std::string> ignored = log_.WithMessage("Ignoring device IP TTL - overridden");
  ASSERT_EQ(ignored.size(), 1u);
  EXPECT_NE(ignored[0].find("deviceIPTTL=1m0s \"ignored TTL\"=1s"), std::string::npos)
      << ignored[0];
  m.GetIP();
  clock_->Advance(59s);
  m.GetIP();
  EXPECT_EQ(Fetches(), 1u);
}

// 8 threads times 50 calls gives 400 fetches with TTL zero; each call must return the address and
// never an empty value during another caller's refresh.
TEST_F(DeviceIPManagerTest, ConcurrentCallersAllGetAnAddress) {
  Answer(200, R"({"ip":"203.0.113.7"})");
  DeviceIPManager m = Make(cfg_);
  m.SetTTL(0s);
  std::atomic<int> good{0};
  {
    // The jthreads join when this block closes, so all 400 calls finish before good is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; i++) {
      threads.emplace_back([&] {
        for (int k = 0; k < 50; k++) good += m.GetIP() == "203.0.113.7";
      });
    }
  }
  EXPECT_EQ(good.load(), 400);
}

struct ParseCase {
  const char* body;
  const char* want;  // nullptr: an error
};

class ParseIPResponseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseIPResponseTest, Table) {
  Result<std::string> got = ParseIPResponse(GetParam().body);
  if (GetParam().want == nullptr) {
    // On an unexpected success the parsed value is printed.
    EXPECT_FALSE(got.ok()) << GetParam().body << " gave " << *got;
  } else {
    ASSERT_TRUE(got.ok()) << GetParam().body << ": " << got.error().message();
    EXPECT_EQ(*got, GetParam().want);
  }
}

// An uppercase "IP" key, surrounding whitespace and extra members are accepted. Only the first
// JSON value is read, so trailing data is ignored. A missing or null ip, or a null body, gives "".
// A non-string ip, an array, a bare string, an empty body, HTML or a truncated object is an error.
INSTANTIATE_TEST_SUITE_P(
    Bodies, ParseIPResponseTest,
    ::testing::Values(ParseCase{R"({"ip":"203.0.113.7"})", "203.0.113.7"},
                      ParseCase{" {\"IP\":\"2001:db8::1\",\"asn\":1}\n", "2001:db8::1"},
                      ParseCase{R"({"ip":"1.2.3.4"} {"ip":"5.6.7.8"})", "1.2.3.4"},
                      ParseCase{R"({"ip":"1.2.3.4"}garbage)", "1.2.3.4"},
                      ParseCase{R"({"x":"}"} )", ""}, ParseCase{R"({"ip":null})", ""},
                      ParseCase{"null", ""}, ParseCase{R"({"ip":17})", nullptr},
                      ParseCase{R"(["1.2.3.4"])", nullptr}, ParseCase{"\"1.2.3.4\"", nullptr},
                      ParseCase{"", nullptr}, ParseCase{"<html>", nullptr},
                      ParseCase{R"({"ip":"1.2.3.4")", nullptr}));

}  // namespace
}  // namespace halvoran::deviceip
