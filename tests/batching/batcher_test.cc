/*
 * Tests the log batcher against a fake HTTP client and a fake clock. Entries go in through
 * EnqeueLog or HandOff, and the worker groups them into NDJSON batches by item count, byte size
 * and age, then posts them to the logging URL. The fixture builds a fresh batcher on each Start
 * call. Its limits come through a LimitsBox callback that a test can change or stall mid-run. Time
 * moves only when a test advances the fake clock and calls Wake, and each step is confirmed by
 * waiting on the batcher's Stats counters. Helpers build entries of exact JSON sizes and split
 * posted bodies back into lines, so batches can be compared byte for byte.
 */
#include "batching/batcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "logging/log.h"
#include "rules/rules_manager.h"
#include "support/captured_log.h"
#include "support/fake_http_client.h"

namespace halvoran::batching {
namespace {

using namespace std::chrono_literals;
using test::CapturedLog;
using test::FakeHttpClient;

// Upper bound on every wait in these tests: stats predicates, request counts and the held gate. A
// hang then becomes a failed assertion instead of a stuck run.
constexpr auto kLimit = std::chrono::seconds(20);
// Project token set on the config. The first test expects it in the x-hv-app-key header, and the
// retry test checks that it never appears in any log record.
constexpr char kToken[] = "tok-5ecret-project-token";

// Limits the test changes while the batcher runs; reads can be held at a
// gate to stall the worker.
class LimitsBox {
 public:
  explicit LimitsBox(BatchLimits l) : limits_(l) {}
  void Set(BatchLimits l) {
    std::lock_guard<std::mutex> lock(mu_);
    limits_ = l;
  }
  // Only raises the flag. A read already past the gate is not affected, and the next call of the
  // source function blocks until Release.
  void Hold() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = true;
  }
  // The flag is cleared under the lock, but the notify happens after the lock is released, so
  // woken readers can take the mutex at once.
  void Release() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  // Waits until a read is held at the gate.
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(mu_);
    // Returns false if no reader reached the gate within kLimit. waiting_ counts readers currently
    // inside the source function.
    return cv_.wait_for(lock, kLimit, [&] { return waiting_ > 0; });
  }
  // The returned function captures this, so the LimitsBox must outlive the batcher calling it. In
  // the fixture, limits_ is declared before batcher_, so batcher_ is destroyed first.
  LimitsSource Source() {
    return [this] {
      std::unique_lock<std::mutex> lock(mu_);
      // The reader is counted and a notify is sent before it blocks, so WaitHeld can see that the
      // worker has arrived at the gate while it is held.
      ++waiting_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_; });
      --waiting_;
      // The limits are copied out under the lock, so a concurrent Set lands either wholly before
      // or wholly after this read.
      return limits_;
    };
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  BatchLimits limits_;
  bool held_ = false;
  int waiting_ = 0;
};

// An entry whose JSON form is exactly `json_size` bytes long (at least the
// size of an empty one), told apart by `id`.
logging::LogEntry EntryOfSize(size_t json_size, int id) {
  logging::LogEntry e;
  // The id offsets DateCreated, so entries are told apart and their order can be read back from
  // posted lines with DateCreated below.
  e.DateCreated = 1765000000000 + id;
  e.LogAction = "informed";
  e.Metadata.ConsumptionName = "S";
  e.Version = std::string(logging::kVersion);
  e.Request.Method = "POST";
  e.Request.Headers["Content-Type"] = {"application/json"};
  // Measures the entry with an empty prompt, then pads the prompt with 'p' so the JSON grows to
  // json_size. When json_size is at or below base nothing is added and the entry stays at base
  // size, which is how Entry gets the smallest entry by passing 0.
  size_t base = logging::Marshal(e)->size();
  if (json_size > base) e.Metadata.Prompt.assign(json_size - base, 'p');
  return e;
}

logging::LogEntry Entry(int id) { return EntryOfSize(0, id); }

// Dereferences the marshal result without checking it, so callers pass only entries that encode.
std::string Json(const logging::LogEntry& e) { return *logging::Marshal(e); }

// Splits an NDJSON body into its lines; checks that it ends with a line
// feed and that every line is one JSON object.
std::vector<std::string> Lines(const std::string& body) {
  std::vector<std::string> out;
  EXPECT_FALSE(body.empty());
  EXPECT_EQ(body.back(), '\n') << "a body ends with a line feed";
  size_t start = 0;
  // A final line feed makes start land exactly on body.size(), so no empty trailing line is
  // produced. For example, "a\nb\n" gives "a" and "b". Without a final feed, nl falls back to
  // body.size() and the last line is still taken.
  while (start < body.size()) {
    size_t nl = body.find('\n', start);
    if (nl == std::string::npos) nl = body.size();
    std::string line = body.substr(start, nl - start);
    Result<json::Value> v = json::Parse(line);
    EXPECT_TRUE(v.ok()) << line;
    if (v.ok()) {
      EXPECT_TRUE(v->is_object()) << line;
    }
    out.push_back(std::move(line));
    start = nl + 1;
  }
  return out;
}

int64_t DateCreated(const std::string& line) {
  // 14 is the length of the quoted key plus its colon, so the digits start right after it.
  // std::stoll stops at the following comma, and -1 means the key is absent.
  size_t p = line.find("\"dateCreated\":");
  return p == std::string::npos ? -1 : std::stoll(line.substr(p + 14));
}

// Each test gets its own fake HTTP client and clock. The constructor registers a 200 reply for the
// logging URL, which tests override through Answer or by replacing http_ before Start.
class BatcherTest : public ::testing::Test {
 protected:
  BatcherTest() {
    cfg_.Region = "eu-west-1";
    cfg_.HalvoranProjectToken = kToken;
    // url_ is taken after the region and token are set, so it matches the URL the batcher posts
    // to.
    url_ = cfg_.GetLoggingURL();
    Answer(FakeHttpClient::Reply(200, R"({"accepted":1})"));
  }
  ~BatcherTest() override {
    // Zero grace keeps teardown from waiting on entries a test left held.
    if (batcher_) batcher_->Stop(0s);
  }

  // Start replaces limits_ and batcher_. In loops, http_ must be replaced and answered before
  // Start, because the batcher is built with the current http_ pointer.
  void Start(BatchLimits l) {
    limits_ = std::make_unique<LimitsBox>(l);
    batcher_ = std::make_unique<LogBatcher>(cfg_, limits_->Source(), Options{http_, clock_});
    // Waiting for the worker's first limits read means the batcher is running with these limits
    // before the test enqueues anything.
    ASSERT_TRUE(Until([](const Stats& s) { return s.limit_reads >= 1; }));
  }
  void Answer(FakeHttpClient::Handler h) { http_->Handle(url_, std::move(h)); }

  // Returns false on timeout instead of failing, so callers wrap it in ASSERT or EXPECT.
  bool Until(const std::function<bool(const Stats&)>& pred) {
    return batcher_->WaitForStats(pred, kLimit);
  }
  bool Received(uint64_t n) {
    return Until([n](const Stats& s) { return s.received >= n; });
  }
  // Moves the clock a second at a time, letting the worker see each tick.
  void Tick(int seconds) {
    // limit_reads is sampled before each advance, and the loop waits for it to grow. This ensures
    // the worker handled this second before the next one is added; for example, Tick(9) raises
    // limit_reads by exactly 9.
    for (int i = 0; i < seconds; ++i) {
      uint64_t reads = batcher_->GetStats().limit_reads;
      clock_->Advance(1s);
      batcher_->Wake();
      ASSERT_TRUE(Until([reads](const Stats& s) { return s.limit_reads > reads; }));
    }
  }
  std::vector<std::string> Bodies() const {
    std::vector<std::string> out;
    // Only the current http_ is read, so in loops that replace the client each case sees just its
    // own requests.
    for (const HttpRequest& r : http_->Requests()) out.push_back(r.body);
    return out;
  }

  CapturedLog log_;
  config::Config cfg_;
  std::string url_;
  std::shared_ptr<FakeHttpClient> http_ = std::make_shared<FakeHttpClient>();
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  std::unique_ptr<LimitsBox> limits_;
  std::unique_ptr<LogBatcher> batcher_;
};

TEST_F(BatcherTest, ThreeEntriesMakeOnePostWhenTheItemLimitIsThree) {
  // The 1 MiB size limit and 60 s age are far off, so only the three-item limit can trigger a
  // post.
  Start({1 << 20, 3, 60s});
  ASSERT_TRUE(batcher_->EnqeueLog(Entry(1)));
  ASSERT_TRUE(batcher_->EnqeueLog(Entry(2)));
  // Received(2) confirms the worker has taken both entries, so the zero-count check below is not
  // racing an unprocessed queue.
  ASSERT_TRUE(Received(2));
  EXPECT_EQ(http_->Count(url_), 0u) << "two entries stay in the batch";
  ASSERT_TRUE(batcher_->EnqeueLog(Entry(3)));
  ASSERT_TRUE(http_->WaitForCount(url_, 1));

  std::vector<HttpRequest> reqs = http_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const HttpRequest& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "https://logs.eu-west-1.prod.halvoran.io/logs/browser/bulk");
  // The request carries a 30 s timeout; the stop test later expects no attempt to exceed it.
  EXPECT_EQ(r.timeout, std::optional<std::chrono::milliseconds>(30s));
  EXPECT_EQ(r.headers,
            (HttpHeaders{{"Content-Type", "application/x-ndjson"}, {"x-hv-app-key", kToken}}));
  // Each entry is one line followed by a line feed, the last included, in enqueue order.
  EXPECT_EQ(r.body, Json(Entry(1)) + "\n" + Json(Entry(2)) + "\n" + Json(Entry(3)) + "\n");
  EXPECT_EQ(Lines(r.body).size(), 3u);
  // After the success, the sent count reaches 1 and nothing is held.
  EXPECT_TRUE(Until([](const Stats& s) { return s.sent_batches == 1 && s.held_entries == 0; }));
  EXPECT_EQ(log_.WithMessage("Successfully sent batch of logs").size(), 1u);
  EXPECT_NE(log_.WithMessage("Successfully sent batch of logs")[0].find(" batchItems=3"),
            std::string::npos);
}

TEST_F(BatcherTest, SizeLimitSendsTheBatchBeforeAnEntryThatDoesNotFit) {
  // An entry's JSON form is never much under 500 bytes, so a 200-byte
  // entry cannot be made; the same boundaries with entries that exist.
  struct Case {
    size_t batch_json;  // one entry; the batch is this plus its line feed
    size_t next_json;
    bool sent_first;  // the batch goes before the next entry joins
  };
  const Case cases[] = {
      {899, 500, true},   // a 900-byte batch and a larger entry: 1400 > 1000
      {500, 500, true},   // 501 + 500 > 1000
      {500, 499, false},  // 501 + 499 = 1000: fits (the last line feed is not counted)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.batch_json) + "+" + std::to_string(c.next_json));
    // Each case gets a new client, answered before Start, since the batcher is built with the
    // http_ present at Start.
    http_ = std::make_shared<FakeHttpClient>();
    Answer(FakeHttpClient::Reply(200, ""));
    Start({1000, 100, 60s});
    logging::LogEntry a = EntryOfSize(c.batch_json, 1);
    logging::LogEntry b = EntryOfSize(c.next_json, 2);
    // Guards the premise: if EntryOfSize cannot hit the size exactly, the boundary case tests
    // nothing.
    ASSERT_EQ(Json(a).size(), c.batch_json);
    ASSERT_EQ(Json(b).size(), c.next_json);
    ASSERT_TRUE(batcher_->EnqeueLog(a));
    ASSERT_TRUE(batcher_->EnqeueLog(b));
    ASSERT_TRUE(Received(2));
    if (c.sent_first) {
      // Once the first batch is sent, only entry b and its line feed are held. For next_json 500
      // that is 501 bytes.
      size_t left = c.next_json + 1;  // the new batch
      ASSERT_TRUE(
          Until([left](const Stats& s) { return s.sent_batches == 1 && s.held_bytes == left; }));
      EXPECT_EQ(Bodies(), std::vector<std::string>{Json(a) + "\n"});
    } else {
      EXPECT_EQ(http_->Count(url_), 0u);
      // held_bytes counts every line feed. For 500 and 499 that is 501 + 500 = 1001, which still
      // fits the 1000 limit because the last feed is not counted.
      EXPECT_EQ(batcher_->GetStats().held_bytes, c.batch_json + c.next_json + 2);
    }
    // The age tick sends what is left; every line is a whole object.
    Tick(60);
    ASSERT_TRUE(Until([](const Stats& s) { return s.sent_entries == 2; }));
    std::vector<std::string> lines;
    for (const std::string& body : Bodies()) {
      for (std::string& l : Lines(body)) lines.push_back(std::move(l));
    }
    // Whether split or not, both entries arrive once each, in order.
    EXPECT_EQ(lines, (std::vector<std::string>{Json(a), Json(b)}));
    // Stopped before the next case's Start replaces the batcher.
    batcher_->Stop(0s);
  }
}

TEST_F(BatcherTest, EntryLargerThanTheSizeLimitIsSentAlone) {
  // Every entry here is larger than 300 bytes, so each batch holds one entry. Adding any entry to
  // a non-empty batch sends the held one first, and the last entry waits for the 10 s age tick.
  Start({300, 100, 10s});
  logging::LogEntry big = EntryOfSize(2000, 1);
  ASSERT_TRUE(batcher_->EnqeueLog(Entry(0)));
  ASSERT_TRUE(batcher_->EnqeueLog(big));
  ASSERT_TRUE(http_->WaitForCount(url_, 1)) << "the small batch makes room";
  ASSERT_TRUE(batcher_->EnqeueLog(Entry(2)));
  ASSERT_TRUE(http_->WaitForCount(url_, 2)) << "the big entry's batch makes room";
  Tick(10);
  ASSERT_TRUE(http_->WaitForCount(url_, 3));
  EXPECT_EQ(Bodies(), (std::vector<std::string>{Json(Entry(0)) + "\n", Json(big) + "\n",
                                                Json(Entry(2)) + "\n"}));
}

TEST_F(BatcherTest, ItemLimitOfZeroOrLessSendsEveryEntryAtOnce) {
  // Zero and negative item limits both make a batch full as soon as it holds one entry, so each
  // enqueue posts at once.
  for (int64_t items : {int64_t{0}, int64_t{-3}}) {
    SCOPED_TRACE(items);
    http_ = std::make_shared<FakeHttpClient>();
    Answer(FakeHttpClient::Reply(201, ""));
    Start({1 << 20, items, 60s});
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(batcher_->EnqeueLog(Entry(i)));
      ASSERT_TRUE(http_->WaitForCount(url_, static_cast<size_t>(i + 1)));
    }
    EXPECT_EQ(Bodies(), (std::vector<std::string>{Json(Entry(0)) + "\n", Json(Entry(1)) + "\n",
                                                  Json(Entry(2)) + "\n"}));
    // A 201 reply counts as a sent batch, not a failure.
    EXPECT_TRUE(Until([](const Stats& s) { return s.sent_batches == 3; })) << "201 is success";
    batcher_->Stop(0s);
  }
}

TEST_F(BatcherTest, AgeTimerSendsAtItsPeriodWhileLimitsAreReadEverySecond) {
  Start({1 << 20, 100, 10s});
  EXPECT_EQ(batcher_->GetStats().age_period, Duration(10s));
  ASSERT_TRUE(batcher_->EnqeueLog(Entry(1)));
  ASSERT_TRUE(Received(1));
  // limit_reads is sampled after the entry is received, so the check below counts only the ticks.
  uint64_t reads = batcher_->GetStats().limit_reads;
  // Nine ticks give nine limit reads but no age tick. Limits are read every second, while the age
  // timer fires only at its 10 s period.
  Tick(9);
  EXPECT_EQ(batcher_->GetStats().limit_reads, reads + 9);
  EXPECT_EQ(batcher_->GetStats().age_ticks, 0u);
  EXPECT_EQ(http_->Count(url_), 0u);
  // The tenth second completes the period and sends the one held entry.
  Tick(1);
  ASSERT_TRUE(http_->WaitForCount(url_, 1));
  EXPECT_EQ(Bodies(), std::vector<std::string>{Json(Entry(1)) + "\n"});
  // An empty batch at the next tick sends nothing.
  Tick(10);
  ASSERT_TRUE(Until([](const Stats& s) { return s.age_ticks >= 2; }));
  EXPECT_EQ(http_->Count(url_), 1u);
}

TEST_F(BatcherTest, AgeOfZeroOrLessKeepsTheCurrentPeriod) {
  // An age of 0 at the first read leaves the period at kInitialAgePeriod.
  Start({1 << 20, 100, 0s});
  EXPECT_EQ(batcher_->GetStats().age_period, Duration(kInitialAgePeriod));
  limits_->Set({1 << 20, 100, 7s});
  Tick(1);
  EXPECT_EQ(batcher_->GetStats().age_period, Duration(7s));
  // A negative age is ignored like zero, so the period stays at the 7 s set before.
  limits_->Set({1 << 20, 100, -5s});
  Tick(1);
  EXPECT_EQ(batcher_->GetStats().age_period, Duration(7s));
  ASSERT_TRUE(batcher_->EnqeueLog(Entry(1)));
  ASSERT_TRUE(Received(1));
  // Seven ticks after the entry arrives reach the 7 s period and post it.
  Tick(7);
  ASSERT_TRUE(http_->WaitForCount(url_, 1));
}

TEST_F(BatcherTest, RetryableFailuresAreSentAgainInOrderUntilRecovery) {
  // Debug is turned on, and the check that no record holds the token runs with it on.
  cfg_.Debug = true;
  struct Case {
    std::string name;
    FakeHttpClient::Handler failure;
    std::string record;
  };
  const std::vector<Case> cases = {
      {"transport", FakeHttpClient::Fail("connection refused"),
       "Error sending batch to log server"},
      {"503", FakeHttpClient::Reply(503, "busy"), "Log server returned error for batch"},
      {"429", FakeHttpClient::Reply(429, "slow down"), "Log server returned error for batch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    http_ = std::make_shared<FakeHttpClient>();
    std::atomic<int> calls{0};
    // The first two calls return the case's failure and every later one succeeds. calls and c are
    // captured by reference, so the batcher is stopped at the end of each iteration, before they
    // go out of scope.
    Answer([&](const HttpRequest& r) -> Result<HttpResponse> {
      if (calls++ < 2) return c.failure(r);
      return FakeHttpClient::Response(200, "");
    });
    // An item limit of 1 makes Entry(0) a batch of its own that is posted right away.
    Start({1 << 20, 1, 60s});
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(batcher_->EnqeueLog(Entry(i)));
    // After one failure, the failed batch and the two later entries are all held; the later ones
    // are not posted while the failed batch waits.
    ASSERT_TRUE(Until([](const Stats& s) { return s.received == 3 && s.failed_attempts == 1; }));
    // Later entries keep batching behind the failed batch.
    EXPECT_EQ(batcher_->GetStats().held_entries, 3u);
    // The first retry waits 1 s of fake clock, and Wake makes the worker check the time.
    clock_->Advance(1s);
    batcher_->Wake();
    ASSERT_TRUE(Until([](const Stats& s) { return s.failed_attempts == 2; }));
    clock_->Advance(2s);  // the delay doubles
    batcher_->Wake();
    ASSERT_TRUE(Until([](const Stats& s) { return s.sent_entries == 3; }));
    // Entry(0) is posted three times (two failures, then success) before entries 1 and 2. Retries
    // keep order, and later entries never overtake the failed batch.
    EXPECT_EQ(Bodies(), (std::vector<std::string>{Json(Entry(0)) + "\n", Json(Entry(0)) + "\n",
                                                  Json(Entry(0)) + "\n", Json(Entry(1)) + "\n",
                                                  Json(Entry(2)) + "\n"}));
    // There are exactly two error records, one per failed attempt.
    std::vector<std::string> errors = log_.WithMessage(c.record);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_NE(errors[0].find("level=ERROR"), std::string::npos);
    EXPECT_NE(errors[0].find(" batchItems=1"), std::string::npos) << errors[0];
    if (c.name == "503") {
      EXPECT_NE(errors[0].find(" StatusCode=503 body=busy batchItems=1"), std::string::npos)
          << errors[0];
    } else if (c.name == "transport") {
      EXPECT_NE(errors[0].find(" err=\"connection refused\" batchItems=1"), std::string::npos)
          << errors[0];
    }
    // Five posting attempts match the five bodies above.
    EXPECT_EQ(log_.Count("Sending batch of logs"), 5u);
    for (const std::string& rec : log_.Records()) {
      EXPECT_EQ(rec.find(kToken), std::string::npos) << "token in a record: " << rec;
    }
    batcher_->Stop(0s);
  }
}

TEST_F(BatcherTest, RefusalsOtherThan429AreDroppedAtOnce) {
  // 302 is treated like the 4xx refusals: dropped with no retry.
  for (int status : {400, 401, 404, 413, 302}) {
    SCOPED_TRACE(status);
    log_.Clear();
    http_ = std::make_shared<FakeHttpClient>();
    std::atomic<int> calls{0};
    Answer([&](const HttpRequest&) -> Result<HttpResponse> {
      if (calls++ == 0) return FakeHttpClient::Response(status, "no");
      return FakeHttpClient::Response(200, "");
    });
    Start({1 << 20, 1, 60s});
    ASSERT_TRUE(batcher_->EnqeueLog(Entry(1)));
    // The refused batch is dropped at once. The next entry is posted on the second call, which
    // succeeds.
    ASSERT_TRUE(Until([](const Stats& s) { return s.dropped_entries == 1; }));
    ASSERT_TRUE(batcher_->EnqeueLog(Entry(2)));
    ASSERT_TRUE(Until([](const Stats& s) { return s.sent_entries == 1; }));
    EXPECT_EQ(Bodies(), (std::vector<std::string>{Json(Entry(1)) + "\n", Json(Entry(2)) + "\n"}));
    std::vector<std::string> errors = log_.WithMessage("Log server returned error for batch");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find(" StatusCode=" + std::to_string(status) + " body=no batchItems=1"),
              std::string::npos)
        << errors[0];
    batcher_->Stop(0s);
  }
}

TEST_F(BatcherTest, MemoryBoundDropsTheOldestBatchesAndSaysHowManyEntriesWereLost) {
  struct Case {
    std::string name;
    BatchLimits limits;
    size_t entries;
    size_t json_size;
  };
  const std::vector<Case> cases = {
      // 100 batches of 100 fill the bound; 50 more push the oldest out.
      {"entries", {1 << 20, 100, 600s}, kMaxHeldEntries + 50, 0},
      // 1 MiB entries, two per batch: 70 of them pass 64 MiB.
      {"bytes", {3 << 20, 100, 600s}, 70, 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    http_ = std::make_shared<FakeHttpClient>();
    std::atomic<bool> up{false};
    std::mutex mu;
    std::vector<int64_t> accepted;
    // Every request fails until up is set. Afterwards each body's lines are recorded by
    // DateCreated under mu, which the test also takes before reading accepted.
    Answer([&](const HttpRequest& r) -> Result<HttpResponse> {
      if (!up) return Error("connection refused");
      std::lock_guard<std::mutex> lock(mu);
      for (const std::string& line : Lines(r.body)) accepted.push_back(DateCreated(line));
      return FakeHttpClient::Response(200, "");
    });
    Start(c.limits);
    for (size_t i = 0; i < c.entries; ++i) {
      ASSERT_TRUE(batcher_->EnqeueLog(EntryOfSize(c.json_size, static_cast<int>(i))));
    }
    ASSERT_TRUE(Received(c.entries));
    // Snapshot after all entries arrived: the held counts respect both bounds, and some entries
    // were dropped.
    Stats s = batcher_->GetStats();
    EXPECT_LE(s.held_entries, kMaxHeldEntries);
    EXPECT_LE(s.held_bytes, kMaxHeldBytes);
    EXPECT_GT(s.dropped_entries, 0u);

    // Recovery: everything still held arrives, oldest first.
    up = true;
    // Advancing by the largest retry delay makes any pending back-off due.
    clock_->Advance(kMaxRetryDelay);
    batcher_->Wake();
    // A result of 0 from Stop means everything still held was sent within the 10 s limit.
    EXPECT_EQ(batcher_->Stop(10s), 0u);
    size_t lost = 0;
    for (const std::string& rec : log_.WithMessage("Dropped log entries over the memory bound")) {
      EXPECT_NE(rec.find("level=ERROR"), std::string::npos);
      size_t p = rec.find(" lostEntries=");
      ASSERT_NE(p, std::string::npos) << rec;
      // 13 is the length of " lostEntries=", so the digits follow directly.
      lost += std::stoul(rec.substr(p + 13));
    }
    EXPECT_EQ(lost, s.dropped_entries);
    std::lock_guard<std::mutex> lock(mu);
    // Every entry is either accepted or counted as lost. The adjacent_find check below rules out
    // an entry being accepted twice.
    EXPECT_EQ(accepted.size() + lost, c.entries);
    EXPECT_TRUE(std::is_sorted(accepted.begin(), accepted.end()));
    EXPECT_EQ(std::adjacent_find(accepted.begin(), accepted.end()), accepted.end())
        << "no entry twice";
    // Because the oldest batches are dropped, the newest entry, id entries - 1, is the last one
    // accepted.
    EXPECT_EQ(accepted.back(), 1765000000000 + static_cast<int64_t>(c.entries) - 1)
        << "the newest entries are kept";
  }
}

TEST_F(BatcherTest, HandOffNeverWaitsWhileTheQueueIsFull) {
  Start({1 << 20, 1000, 600s});
  // Holding the gate and waking after a second stalls the worker inside a limits read, so it stops
  // draining the queue.
  limits_->Hold();
  clock_->Advance(1s);
  batcher_->Wake();
  ASSERT_TRUE(limits_->WaitHeld()) << "the worker is stalled on a limits read";

  // The queue takes 100; EnqeueLog waits for the 101st.
  for (int i = 0; i < static_cast<int>(kQueueCapacity); ++i) {
    ASSERT_TRUE(batcher_->EnqeueLog(Entry(i)));
  }
  std::atomic<bool> returned{false};
  // The next EnqeueLog blocks on the full queue, so it runs on its own thread.
  std::thread waiter([&] {
    EXPECT_TRUE(batcher_->EnqeueLog(Entry(100)));
    returned = true;
  });
  // Hand-offs return at once all the same.
  for (int i = 101; i < 150; ++i) ASSERT_TRUE(batcher_->HandOff(Entry(i)));
  // received stays 0 because the stalled worker has taken nothing yet.
  EXPECT_EQ(batcher_->GetStats().received, 0u);
  EXPECT_FALSE(returned.load());

  limits_->Release();
  waiter.join();
  EXPECT_TRUE(returned.load());
  ASSERT_TRUE(Received(150));
  EXPECT_EQ(batcher_->Stop(5s), 0u);
  std::vector<std::string> lines;
  for (const std::string& body : Bodies()) {
    for (std::string& l : Lines(body)) lines.push_back(std::move(l));
  }
  ASSERT_EQ(lines.size(), 150u);
  // The queue's hundred first; the waiting EnqeueLog and the hand-offs then
  // enter in some order, each source in its own order.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(DateCreated(lines[i]), 1765000000000 + i);
  int64_t last = 0;
  for (size_t i = 100; i < lines.size(); ++i) {
    int64_t d = DateCreated(lines[i]);
    // Id 100 from the waiting thread may land anywhere among the hand-offs, so it is skipped. The
    // hand-offs 101 to 149 must still rise.
    if (d == 1765000000100) continue;
    EXPECT_GT(d, last);
    last = d;
  }
}

TEST_F(BatcherTest, StopSendsWhatIsHeldAndThenRefusesEntries) {
  Start({1 << 20, 100, 600s});
  // With a 100-item limit and a 600 s age, these hand-offs stay held until Stop.
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(batcher_->HandOff(Entry(i)));
  // Stop sends the three held entries as one body and reports 0 lost.
  EXPECT_EQ(batcher_->Stop(5s), 0u);
  EXPECT_EQ(Bodies(), std::vector<std::string>{Json(Entry(1)) + "\n" + Json(Entry(2)) + "\n" +
                                               Json(Entry(3)) + "\n"});
  // After Stop, both entry paths return false.
  EXPECT_FALSE(batcher_->EnqeueLog(Entry(4)));
  EXPECT_FALSE(batcher_->HandOff(Entry(5)));
  // A second Stop returns 0 again, and no loss record is logged.
  EXPECT_EQ(batcher_->Stop(5s), 0u);
  EXPECT_EQ(log_.Count("Log entries not sent before stop"), 0u);
}

TEST_F(BatcherTest, StopGivesUpAtItsLimitAndCountsWhatIsLost) {
  Answer(FakeHttpClient::Fail("connection refused"));
  // An item limit of 2 groups the five entries into batches, and every post fails.
  Start({1 << 20, 2, 600s});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(batcher_->EnqeueLog(Entry(i)));
  ASSERT_TRUE(Until([](const Stats& s) { return s.received == 5 && s.failed_attempts >= 1; }));
  // 99 marks whether Stop's result was written.
  size_t lost = 99;
  std::thread stopper([&] { lost = batcher_->Stop(5s); });
  // Back-off waits end at the limit; move the clock past it.
  ASSERT_TRUE(Until([](const Stats& s) { return s.stopping && s.held_entries == 5; }));
  // Six one-second steps move the fake clock past the 5 s stop limit, ending the back-off waits.
  for (int i = 0; i < 6; ++i) {
    clock_->Advance(1s);
    batcher_->Wake();
  }
  stopper.join();
  EXPECT_EQ(lost, 5u);
  std::vector<std::string> rec = log_.WithMessage("Log entries not sent before stop");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_NE(rec[0].find("level=ERROR"), std::string::npos);
  EXPECT_NE(rec[0].find(" lostEntries=5"), std::string::npos) << rec[0];
  // Every attempt, including those made while stopping, carries a timeout of at most 30 s.
  for (const HttpRequest& r : http_->Requests()) {
    ASSERT_TRUE(r.timeout.has_value());
    EXPECT_LE(*r.timeout, std::chrono::milliseconds(30s));
  }
}

TEST_F(BatcherTest, EntryThatCannotBeEncodedIsLoggedAndDropped) {
  Start({1 << 20, 2, 600s});
  logging::LogEntry bad = Entry(1);
  // NaN makes the entry fail to marshal.
  bad.ExecutionTime = std::numeric_limits<double>::quiet_NaN();
  // This text must not leak into the error record; the last check below confirms it.
  bad.Request.Body = "secret request body";
  ASSERT_TRUE(batcher_->EnqeueLog(Entry(0)));
  ASSERT_TRUE(batcher_->EnqeueLog(bad));
  ASSERT_TRUE(batcher_->EnqeueLog(Entry(2)));
  // The dropped entry does not count toward the item limit of 2, so entries 0 and 2 form the first
  // batch.
  ASSERT_TRUE(http_->WaitForCount(url_, 1));
  EXPECT_EQ(Bodies(), std::vector<std::string>{Json(Entry(0)) + "\n" + Json(Entry(2)) + "\n"});
  std::vector<std::string> rec = log_.WithMessage("Error marshalling log");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_NE(rec[0].find("level=ERROR"), std::string::npos);
  // The record names the failed entry by its DateCreated, id 1.
  EXPECT_NE(rec[0].find("dateCreated:1765000000001"), std::string::npos) << rec[0];
  EXPECT_NE(rec[0].find(" err=\"json: unsupported value: NaN\""), std::string::npos) << rec[0];
  EXPECT_EQ(rec[0].find("secret request body"), std::string::npos);
}

TEST_F(BatcherTest, UnusableEndpointURLDropsTheBatch) {
  // A region containing a space makes the logging URL unusable, so the batch is dropped before any
  // request is made.
  cfg_.Region = "bad region";
  Start({1 << 20, 1, 600s});
  ASSERT_TRUE(batcher_->EnqeueLog(Entry(1)));
  ASSERT_TRUE(Until([](const Stats& s) { return s.dropped_entries == 1; }));
  EXPECT_EQ(http_->Requests().size(), 0u);
  EXPECT_EQ(log_.Count("Error creating batch request to log server"), 1u);
}

// The limits follow the rules document the rules manager holds.
TEST_F(BatcherTest, LimitsFollowTheRulesDocument) {
  // Builds a rules document with the given item limit and age. LOG_MAX_TIME_MS is in milliseconds,
  // so 60000 gives the 60 s period checked below and 3000 gives 3 s.
  auto rules = [](int items, int age_ms) {
    return R"({"CONSTANTS":{"REMOTE_CACHE_TIMEOUT_MS":500,"POLICY_UPDATE_INTERVAL_MS":600000,)"
           R"("LOG_MAX_SIZE":1048576,"LOG_MAX_ITEMS":)" +
           std::to_string(items) + R"(,"LOG_MAX_TIME_MS":)" + std::to_string(age_ms) +
           R"(},"PATTERNS":[{"name":"S","hostname":"ai.example"}]})";
  };
  http_->Handle(cfg_.GetRulesURL(), FakeHttpClient::Reply(200, rules(100, 60000)));
  http_->Handle(cfg_.GetPoliciesURL(),
                FakeHttpClient::Reply(200, R"({"deviceUUID":"d","policies":[]})"));
  // The rules manager needs the device IP and policies managers, all sharing the fake client and
  // clock.
  deviceip::DeviceIPManager ip(cfg_, deviceip::Options{http_, clock_});
  policies::Options po;
  po.http = http_;
  po.clock = clock_;
  auto pm =
      policies::PoliciesManager::Create(cfg_, "id", "Windows", "Unknown", "", std::nullopt, po);
  ASSERT_TRUE(pm.ok()) << pm.error().message();
  auto rm = rules::RulesManager::Create(cfg_, ip, **pm, rules::Options{http_, clock_});
  ASSERT_TRUE(rm.ok()) << rm.error().message();

  // NewLogBatcher reads its limits from the rules manager instead of a LimitsBox.
  batcher_ = NewLogBatcher(cfg_, **rm, Options{http_, clock_});
  ASSERT_TRUE(Until([](const Stats& s) { return s.limit_reads >= 1; }));
  EXPECT_EQ(batcher_->GetStats().age_period, Duration(60s));

  // The new reply takes effect only once the manager refreshes.
  http_->Handle(cfg_.GetRulesURL(), FakeHttpClient::Reply(200, rules(2, 3000)));
  Tick(1);  // the document is stale: this read starts its refresh
  ASSERT_TRUE((*rm)->WaitForRefreshes(1, kLimit));
  Tick(1);  // this one reads the new limits
  EXPECT_EQ(batcher_->GetStats().age_period, Duration(3s));

  // The new item limit of 2 posts these two at once.
  ASSERT_TRUE(batcher_->EnqeueLog(Entry(1)));
  ASSERT_TRUE(batcher_->EnqeueLog(Entry(2)));
  ASSERT_TRUE(http_->WaitForCount(url_, 1));
  EXPECT_EQ(Bodies().back(), Json(Entry(1)) + "\n" + Json(Entry(2)) + "\n");
  batcher_->Stop(0s);
  // batcher_ is a fixture member that would outlive the local managers it reads from, so it is
  // reset here before they go out of scope.
  batcher_.reset();
  (*rm)->Stop();
}

}  // namespace
}  // namespace halvoran::batching
