// The log batcher: collects finished log entries and ships them to the
// cloud's log intake in NDJSON batches (one JSON object per line, every line
// ending with a line feed), one HTTP POST per batch.
//
// Stages, each on a thread of its own:
//
//   HandOff(entry)  never waits: the entry joins the hand-off queue, whose
//        |          thread passes entries on, in order, through EnqeueLog.
//   EnqeueLog       the queue of capacity 100; waits while it is full.
//        |
//   worker          encodes each entry and adds it to the open batch. A batch
//        |          closes when it reaches the item limit, when the next entry
//        |          would make it longer than the size limit, or at the age
//        |          timer's tick. Limits are read again every second.
//   sender          sends closed batches oldest first. A batch that failed for
//                   a transport error, a time-out, 429 or a 5xx is sent again
//                   after a back-off (1 s doubling up to 60 s) while later
//                   batches wait behind it, so entries keep their order. Any
//                   other refusal drops the batch at once.
//
// Memory: the batches waiting to be sent hold at most kMaxHeldEntries entries
// and kMaxHeldBytes bytes; beyond that the oldest waiting batch (not the one
// in the middle of a send) is dropped with an ERROR record that counts the
// lost entries. The hand-off queue has the same bound. A batch never grows
// beyond a quarter of the bound, whatever the limits say, so several always
// fit. Because the worker never waits on the network, the queue of 100 is
// drained as fast as entries can be encoded.
//
// Time comes from an injected Clock. With a clock that only moves when told
// to (tests), call Wake() after moving it so the threads look at their timers
// again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/duration.h"
#include "base/http_client.h"
#include "config/config.h"
#include "logging/log.h"

namespace halvoran::rules {
class RulesManager;
}

namespace halvoran::batching {

// Capacity of the queue behind EnqeueLog.
inline constexpr size_t kQueueCapacity = 100;
// Bound of what waits to be sent (and, separately, of the hand-off queue).
inline constexpr size_t kMaxHeldEntries = 10000;
inline constexpr size_t kMaxHeldBytes = 64 * 1024 * 1024;
// Largest batch, whatever the limits of the rules document say.
inline constexpr size_t kMaxBatchEntries = kMaxHeldEntries / 4;
inline constexpr size_t kMaxBatchBytes = kMaxHeldBytes / 4;
// Overall time limit of one POST.
inline constexpr std::chrono::seconds kSendTimeout{30};
// Period of the age timer until the limits give one, and of the limits timer.
inline constexpr std::chrono::seconds kInitialAgePeriod{5};
inline constexpr std::chrono::seconds kLimitsPeriod{1};
// Back-off between attempts at a batch that may succeed later.
inline constexpr std::chrono::seconds kFirstRetryDelay{1};
inline constexpr std::chrono::seconds kMaxRetryDelay{60};

// The three batch limits as the rules document gives them; a missing
// constant is 0.
struct BatchLimits {
  int64_t max_size = 0;   // LOG_MAX_SIZE, bytes
  int64_t max_items = 0;  // LOG_MAX_ITEMS
  Duration max_age{};     // LOG_MAX_TIME_MS
};
using LimitsSource = std::function<BatchLimits()>;

// Reads the limits through the rules manager (which may start a background
// refresh of a stale document, never waiting for it). The manager must
// outlive the batcher.
LimitsSource LimitsFromRules(rules::RulesManager& rulesManager);

struct Options {
  std::shared_ptr<HttpClient> http;  // NewHttpClient() when empty
  std::shared_ptr<Clock> clock;      // SystemClock when empty
};

// Counters, for diagnostics and tests.
struct Stats {
  uint64_t received = 0;      // entries the worker has taken and handled
  uint64_t limit_reads = 0;   // times the limits were read
  uint64_t age_ticks = 0;     // age timer ticks handled
  uint64_t attempts = 0;      // POSTs tried
  uint64_t sent_batches = 0;  // accepted by the log server
  uint64_t sent_entries = 0;
  uint64_t failed_attempts = 0;  // POSTs that will be tried again
  uint64_t dropped_entries = 0;  // refused, unencodable, over the bound or lost at stop
  size_t held_entries = 0;       // in batches waiting to be sent, open batch included
  size_t held_bytes = 0;
  size_t handoff_entries = 0;  // waiting in the hand-off queue
  Duration age_period{};       // current period of the age timer
  bool stopping = false;       // Stop has begun
};

class LogBatcher {
 public:
  // Starts the threads. Prefer NewLogBatcher.
  LogBatcher(config::Config config, LimitsSource limits, Options options = {});
  // Stops without sending what is left (Stop first to send it); waits for a
  // send in progress to end.
  ~LogBatcher();
  LogBatcher(const LogBatcher&) = delete;
  LogBatcher& operator=(const LogBatcher&) = delete;

  // Puts a copy of the entry at the end of the queue, waiting while the
  // queue is full. False (entry not taken) once Stop has begun.
  bool EnqeueLog(const logging::LogEntry& entry);
  bool EnqeueLog(logging::LogEntry&& entry);

  // Queues the entry for EnqeueLog on the hand-off thread and returns at
  // once. False (entry not taken) once Stop has begun.
  bool HandOff(logging::LogEntry entry);

  // Sends everything held (hand-off queue, queue, open batch, batches
  // waiting) within `limit`, then ends the threads. Entries still unsent
  // when the limit passes are reported in one ERROR record and counted in
  // the result. A send already under way when the limit passes is left to
  // end on its own; the destructor waits for it. Later calls return 0.
  size_t Stop(Duration limit);

  // Makes the threads look at their timers now.
  void Wake();

  Stats GetStats() const;
  // Waits until `pred` holds for the stats (checked whenever they change);
  // false when `limit` of real time passes first.
  bool WaitForStats(const std::function<bool(const Stats&)>& pred,
                    std::chrono::milliseconds limit) const;

 private:
  struct Batch {
    std::string body;
    size_t count = 0;
  };
  enum class Outcome { kSent, kDropped, kRetry };

  void handOffLoop();
  void workerLoop();
  void senderLoop();
  void handleEntry(logging::LogEntry& entry, std::string& json);
  // Both return the entry counts of batches dropped for the bound, for the
  // caller to log once the lock is released.
  std::vector<size_t> closeBatchLocked();
  std::vector<size_t> enforceBoundLocked();
  // One POST, its time limit cut to `cap` when given.
  Outcome sendBatch(const Batch& batch, std::optional<std::chrono::milliseconds> cap);
  void changedLocked() { stats_cv_.notify_all(); }

  const config::Config config_;
  const LimitsSource limits_;
  std::shared_ptr<HttpClient> http_;
  std::shared_ptr<Clock> clock_;

  mutable std::mutex mu_;
  std::condition_variable handoff_cv_;   // hand-off queue gained an entry / stop
  std::condition_variable not_full_cv_;  // queue has room / stop
  std::condition_variable worker_cv_;    // queue has an entry / wake / stop
  std::condition_variable sender_cv_;    // a batch closed / wake / stop
  mutable std::condition_variable stats_cv_;

  std::deque<logging::LogEntry> handoff_;
  size_t handoff_bytes_ = 0;
  std::deque<logging::LogEntry> logChannel_;
  // Closed batches, oldest first; the front one may be in a send.
  std::deque<std::shared_ptr<Batch>> pending_;
  std::shared_ptr<Batch> in_flight_;
  Batch open_;
  BatchLimits current_limits_;
  Clock::time_point retry_at_{};
  Clock::time_point stop_deadline_{};
  Duration retry_delay_ = kFirstRetryDelay;

  bool stopping_ = false;     // no new entries; drain and send
  bool worker_done_ = false;  // the open batch has been closed for good
  bool handoff_done_ = false;
  bool abandon_ = false;  // the stop limit passed: send nothing more
  bool stopped_ = false;  // Stop has run
  uint64_t wake_ = 0;
  Stats stats_;

  std::thread handoff_thread_;
  std::thread worker_thread_;
  std::thread sender_thread_;
};

// The production batcher: limits from the rules manager, the libcurl client
// and the system clock unless `options` says otherwise.
std::unique_ptr<LogBatcher> NewLogBatcher(const config::Config& config,
                                          rules::RulesManager& rulesManager, Options options = {});

// Rough size in memory of an entry's texts, for the hand-off bound.
size_t EntrySize(const logging::LogEntry& entry);

}  // namespace halvoran::batching
