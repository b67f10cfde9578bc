// The batcher against the real development cloud over loopback, with the
// libcurl client: what the log intake records, its credential check and
// injected faults.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/http_client.h"
#include "base/json.h"
#include "batching/batcher.h"
#include "logging/log.h"
#include "support/captured_log.h"
#include "support/devcloud.h"

namespace halvoran::batching {
namespace {

using namespace std::chrono_literals;

// Upper bound for every WaitForStats call, so a stalled batcher fails the test instead of hanging.
constexpr auto kLimit = std::chrono::seconds(20);
constexpr char kToken[] = "devcloud-project-token-1";

logging::LogEntry Entry(int id) {
  logging::HTTPRequest req;
  req.Method = "POST";
  req.URL = "https://ai.example/v1/chat?x=1";
  req.Proto = "HTTP/1.1";
  req.Headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-abc"}};
  req.Body = R"({"prompt":"<hello> & bye"})";
  logging::LogEntry e = logging::CreateLogEntry(
      req, logging::kSourceWindowsEndpointProxy, "user", "device", "AI", "chat", "model",
      "hello " + std::to_string(id), req.Body, logging::kLogActionInformed, "Linux", "1.2.3.4");
  e.DateCreated = 1765000000000 + id;
  e.Response.StatusCode = 200;
  e.Response.Body = "answer \xff " + std::to_string(id);
  return e;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // Empty text gives no lines, and a trailing newline adds no empty last element.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

class BatcherDevCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The dev cloud checks uploads against this token, and its URL becomes the batcher's CloudURL.
    auto c = test::DevCloud::Start({"--token", kToken});
    ASSERT_TRUE(c.ok()) << c.error().message();
    cloud_ = std::move(*c);
    cfg_.Region = "eu-west-1";
    cfg_.HalvoranProjectToken = kToken;
    cfg_.CloudURL = cloud_->url();
  }
  void Start(BatchLimits l) {
    // The clock is fake and never moves on its own, so any wait for a retry lasts until the test
    // calls Advance and then Wake.
    batcher_ = std::make_unique<LogBatcher>(
        cfg_, [l] { return l; }, Options{NewHttpClient(), clock_});
  }
  std::vector<std::string> Logged() const { return SplitLines(cloud_->dir().Read("logs.ndjson")); }

  test::CapturedLog log_;
  std::unique_ptr<test::DevCloud> cloud_;
  config::Config cfg_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::unique_ptr<LogBatcher> batcher_;
};

TEST_F(BatcherDevCloudTest, ThreeEntriesArriveAsThreeLinesOfOnePost) {
  // With the second limit at 3, three hand-offs make one batch, sent at once with no clock
  // movement.
  Start({1 << 20, 3, 600s});
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(batcher_->HandOff(Entry(i)));
  ASSERT_TRUE(batcher_->WaitForStats([](const Stats& s) { return s.sent_batches == 1; }, kLimit));
  std::vector<std::string> lines = Logged();
  ASSERT_EQ(lines.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // Each line equals Marshal of the entry with the same id, so order and encoding are both
    // checked.
    EXPECT_EQ(lines[i], *logging::Marshal(Entry(i)));
    Result<json::Value> v = json::Parse(lines[i]);
    ASSERT_TRUE(v.ok()) << lines[i];
    EXPECT_TRUE(v->is_object());
  }
  EXPECT_EQ(lines[0].find("sk-abc"), std::string::npos) << "no credential header recorded";
  EXPECT_NE(lines[0].find("\\u003chello\\u003e \\u0026 bye"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("answer \\ufffd 0"), std::string::npos) << lines[0];
  // No captured log record may contain the project token.
  for (const std::string& rec : log_.Records()) {
    EXPECT_EQ(rec.find(kToken), std::string::npos) << rec;
  }
}

TEST_F(BatcherDevCloudTest, EntriesArriveInOrderOnceTheIntakeRecovers) {
  // The intake answers the next two requests with 503 and the body "down"; with two entries per
  // batch, six entries make three batches.
  cloud_->dir().Write("faults.json", R"({"logging": {"status": 503, "body": "down", "count": 2}})");
  Start({1 << 20, 2, 600s});
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(batcher_->HandOff(Entry(i)));
  // The first attempt fails at once, and nothing more is sent until the fake clock moves: 1 s
  // brings the second failure, 2 s more brings success.
  ASSERT_TRUE(batcher_->WaitForStats(
      [](const Stats& s) { return s.received == 6 && s.failed_attempts == 1; }, kLimit));
  EXPECT_TRUE(cloud_->dir().Read("logs.ndjson").empty());
  clock_->Advance(1s);
  batcher_->Wake();
  ASSERT_TRUE(
      batcher_->WaitForStats([](const Stats& s) { return s.failed_attempts == 2; }, kLimit));
  clock_->Advance(2s);
  batcher_->Wake();
  ASSERT_TRUE(batcher_->WaitForStats([](const Stats& s) { return s.sent_entries == 6; }, kLimit));
  std::vector<std::string> lines = Logged();
  ASSERT_EQ(lines.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(lines[i], *logging::Marshal(Entry(i)));
  std::vector<std::string> errors = log_.WithMessage("Log server returned error for batch");
  // One error record for each 503, carrying the status, body and batch size.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find(" StatusCode=503 body=down batchItems=2"), std::string::npos)
      << errors[0];
}

TEST_F(BatcherDevCloudTest, WrongCredentialIsRefusedAndTheBatchDropped) {
  // A wrong token is answered 401 and not retried: attempts stays at 1 and the entry is dropped.
  cfg_.HalvoranProjectToken = "not-the-token";
  Start({1 << 20, 1, 600s});
  ASSERT_TRUE(batcher_->HandOff(Entry(1)));
  ASSERT_TRUE(
      batcher_->WaitForStats([](const Stats& s) { return s.dropped_entries == 1; }, kLimit));
  EXPECT_EQ(batcher_->GetStats().attempts, 1u);
  std::vector<std::string> errors = log_.WithMessage("Log server returned error for batch");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(" StatusCode=401"), std::string::npos) << errors[0];
  EXPECT_TRUE(cloud_->dir().Read("logs.ndjson").empty());
}

TEST_F(BatcherDevCloudTest, DroppedConnectionIsRetried) {
  // The intake closes the connection once without answering; that is logged as a send error rather
  // than a status, and retried after 1 s.
  cloud_->dir().Write("faults.json", R"({"logging": {"drop": true, "count": 1}})");
  Start({1 << 20, 1, 600s});
  ASSERT_TRUE(batcher_->HandOff(Entry(7)));
  ASSERT_TRUE(
      batcher_->WaitForStats([](const Stats& s) { return s.failed_attempts == 1; }, kLimit));
  EXPECT_EQ(log_.Count("Error sending batch to log server"), 1u);
  clock_->Advance(1s);
  batcher_->Wake();
  ASSERT_TRUE(batcher_->WaitForStats([](const Stats& s) { return s.sent_entries == 1; }, kLimit));
  EXPECT_EQ(Logged(), std::vector<std::string>{*logging::Marshal(Entry(7))});
}

}  // namespace
}  // namespace halvoran::batching
