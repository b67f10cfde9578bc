/*
 * Runs the batcher's three threads around one mutex, mu_, which guards every queue, the open
 * batch, pending_, the timers' shared flags and the stats. HandOff and EnqeueLog feed handoff_ and
 * logChannel_. workerLoop swaps logChannel_ out whole and encodes entries through handleEntry
 * outside the lock. closeBatchLocked moves the open batch into pending_, where senderLoop posts
 * the front one unlocked while in_flight_ shields it from enforceBoundLocked. Stop sets stopping_,
 * waits for the done flags or its deadline, then sets abandon_. Each state change calls
 * changedLocked, so WaitForStats and Stop re-check their conditions.
 */
#include "batching/batcher.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/log.h"
#include "rules/rules_manager.h"

namespace halvoran::batching {

namespace {

constexpr std::string_view kLostOverBound = "Dropped log entries over the memory bound";
constexpr std::string_view kLostAtStop = "Log entries not sent before stop";

// Real time to wait for a point of the injected clock; Wake() cuts it short
// when the clock jumps.
std::chrono::nanoseconds Until(const Clock& clock, Clock::time_point t) {
  // A point already passed gives zero, so wait_for returns at once instead of taking a negative
  // duration.
  auto d = t - clock.Now();
  return d > std::chrono::nanoseconds::zero()
             ? std::chrono::duration_cast<std::chrono::nanoseconds>(d)
             : std::chrono::nanoseconds::zero();
}

// A request can be made only to an http(s) URL with a host and no bytes
// that may not appear in one.
bool UsableURL(std::string_view url) {
  size_t scheme_end;
  if (url.starts_with("https://")) {
    scheme_end = 8;
  } else if (url.starts_with("http://")) {
    scheme_end = 7;
  } else {
    return false;
  }
  if (url.size() <= scheme_end || url[scheme_end] == '/' || url[scheme_end] == ':') return false;
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    // Control bytes, space, DEL, non-ASCII bytes and the listed punctuation anywhere in the URL
    // reject it; nothing is percent-encoded.
    if (u <= 0x20 || u >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
        c == '`' || c == '{' || c == '|' || c == '}') {
      return false;
    }
  }
  return true;
}

// What a log record may say about an entry: enough to find it, nothing of
// its headers, bodies or query.
std::string Describe(const logging::LogEntry& e) {
  std::string out = "{dateCreated:" + std::to_string(e.DateCreated) + " logAction:" + e.LogAction +
                    " consumptionName:" + e.Metadata.ConsumptionName +
                    " consumptionType:" + e.Metadata.ConsumptionType +
                    " method:" + e.Request.Method + " resource:" + e.Request.Resource + "}";
  return out;
}

size_t HeaderSize(const logging::Header& h) {
  size_t n = 0;
  for (const auto& [name, values] : h) {
    // Each name and each value gets a fixed overhead on top of its length; e.g. header "Accept"
    // with one value "x" counts 6+16+1+8 = 31.
    n += name.size() + 16;
    for (const auto& v : values) n += v.size() + 8;
  }
  return n;
}

void LogLost(const std::vector<size_t>& lost) {
  // One ERROR record per dropped batch; every caller calls this only after releasing mu_.
  for (size_t n : lost) log::Error(kLostOverBound, {{"lostEntries", n}});
}

}  // namespace

size_t EntrySize(const logging::LogEntry& e) {
  // The struct's own size plus its variable texts, both header maps and a 256-byte allowance; an
  // estimate that only feeds the hand-off byte bound.
  return sizeof(logging::LogEntry) + e.Request.Body.size() + e.Response.Body.size() +
         e.Metadata.Prompt.size() + e.Request.URI.size() + e.Request.Resource.size() +
         HeaderSize(e.Request.Headers) + HeaderSize(e.Response.Headers) + 256;
}

LimitsSource LimitsFromRules(rules::RulesManager& rulesManager) {
  // Captures the manager by reference, so each call reads its current values; the worker calls
  // this at start and then every kLimitsPeriod.
  return [&rulesManager] {
    BatchLimits l;
    l.max_size = rulesManager.GetLogBatchMaxSize();
    l.max_items = rulesManager.GetLogBatchMaxItems();
    l.max_age = rulesManager.GetLogBatchMaxAge();
    return l;
  };
}

std::unique_ptr<LogBatcher> NewLogBatcher(const config::Config& config,
                                          rules::RulesManager& rulesManager, Options options) {
  return std::make_unique<LogBatcher>(config, LimitsFromRules(rulesManager), std::move(options));
}

LogBatcher::LogBatcher(config::Config config, LimitsSource limits, Options options)
    : config_(std::move(config)),
      limits_(std::move(limits)),
      http_(options.http ? std::move(options.http) : NewHttpClient()),
      clock_(options.clock ? std::move(options.clock) : SystemClock::Shared()) {
  // Set before the threads start, so stats read at once already show the default period.
  stats_.age_period = kInitialAgePeriod;
  handoff_thread_ = std::thread([this] { handOffLoop(); });
  worker_thread_ = std::thread([this] { workerLoop(); });
  sender_thread_ = std::thread([this] { senderLoop(); });
}

LogBatcher::~LogBatcher() {
  size_t lost = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // After Stop has run, its own count already reported the loss, so nothing is counted twice.
    if (!stopped_) {
      lost = handoff_.size() + logChannel_.size() + stats_.held_entries;
    }
    // abandon_ makes every loop exit at its next check; whatever is still held is discarded.
    stopped_ = stopping_ = abandon_ = true;
    ++wake_;
  }
  if (lost > 0) log::Error(kLostAtStop, {{"lostEntries", lost}});
  handoff_cv_.notify_all();
  not_full_cv_.notify_all();
  worker_cv_.notify_all();
  sender_cv_.notify_all();
  stats_cv_.notify_all();
  // Threads that Stop already joined are not joinable and are skipped; the sender is joined here,
  // waiting for any POST in progress.
  for (std::thread* t : {&handoff_thread_, &worker_thread_, &sender_thread_}) {
    if (t->joinable()) t->join();
  }
}

bool LogBatcher::EnqeueLog(const logging::LogEntry& entry) {
  return EnqeueLog(logging::LogEntry(entry));
}

bool LogBatcher::EnqeueLog(logging::LogEntry&& entry) {
  std::unique_lock<std::mutex> lock(mu_);
  // Woken by the worker after it empties the queue, or by Stop.
  not_full_cv_.wait(lock, [&] { return stopping_ || logChannel_.size() < kQueueCapacity; });
  if (stopping_) return false;
  // The worker sleeps only on an empty queue.
  bool wake = logChannel_.empty();
  logChannel_.push_back(std::move(entry));
  if (wake) worker_cv_.notify_one();
  return true;
}

bool LogBatcher::HandOff(logging::LogEntry entry) {
  std::vector<size_t> lost;
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return false;
    // The hand-off thread sleeps only on an empty hand-off queue (or a full
    // queue, which the worker wakes it from).
    wake = handoff_.empty();
    handoff_bytes_ += EntrySize(entry);
    handoff_.push_back(std::move(entry));
    size_t dropped = 0;
    // Drops from the front until both bounds hold, but never the newest entry, so an entry over
    // kMaxHeldBytes still stays alone; e.g. with 10000 held, one more drops the oldest.
    while (handoff_.size() > 1 &&
           (handoff_.size() > kMaxHeldEntries || handoff_bytes_ > kMaxHeldBytes)) {
      handoff_bytes_ -= EntrySize(handoff_.front());
      handoff_.pop_front();
      ++dropped;
    }
    if (dropped > 0) {
      stats_.dropped_entries += dropped;
      lost.push_back(dropped);
    }
    stats_.handoff_entries = handoff_.size();
    changedLocked();
  }
  if (wake) handoff_cv_.notify_one();
  // Logged after releasing mu_, so the other threads are not blocked on it while the record is
  // written.
  LogLost(lost);
  return true;
}

// Moves entries from the hand-off queue into the queue, in order, waiting
// for room there. An entry leaves the hand-off queue only when the queue
// takes it, so none is ever in between.
void LogBatcher::handOffLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // Moves entries only when the queue has room; under stopping_ it keeps draining until handoff_
    // is empty, and abandon_ ends it at once.
    handoff_cv_.wait(lock, [&] {
      return abandon_ || (stopping_ && handoff_.empty()) ||
             (!handoff_.empty() && logChannel_.size() < kQueueCapacity);
    });
    // An empty handoff_ gets past the wait only under stopping_, so this ends the loop after a
    // full drain.
    if (abandon_ || handoff_.empty()) break;
    while (!handoff_.empty() && logChannel_.size() < kQueueCapacity) {
      handoff_bytes_ -= EntrySize(handoff_.front());
      logChannel_.push_back(std::move(handoff_.front()));
      handoff_.pop_front();
    }
    stats_.handoff_entries = handoff_.size();
    worker_cv_.notify_one();
    changedLocked();
  }
  // Tells the worker that no more entries can reach logChannel_, which it needs before closing the
  // final batch.
  handoff_done_ = true;
  worker_cv_.notify_one();
  changedLocked();
}

void LogBatcher::workerLoop() {
  Clock::time_point next_age;
  Clock::time_point next_limits;
  // The worker's copy of the age period; read_limits changes it only for a positive max_age that
  // differs.
  Duration period = kInitialAgePeriod;

  // Reads the limits; re-arms the age timer when its period changed.
  auto read_limits = [&] {
    // Called without mu_ held, since the limits source calls into the rules manager.
    BatchLimits l = limits_();
    Clock::time_point now = clock_->Now();
    std::lock_guard<std::mutex> lock(mu_);
    current_limits_ = l;
    ++stats_.limit_reads;
    // A zero max_age keeps the current period; e.g. max_age 2 s while the period is 5 s re-arms
    // the next tick at now + 2 s.
    if (l.max_age > Duration::zero() && l.max_age != period) {
      period = l.max_age;
      next_age = now + period;
      stats_.age_period = period;
    }
    changedLocked();
  };

  Clock::time_point start = clock_->Now();
  next_age = start + period;
  next_limits = start + kLimitsPeriod;
  read_limits();

  std::string json;
  std::deque<logging::LogEntry> taken;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (abandon_) break;
    Clock::time_point now = clock_->Now();
    // Timers come before entries, and each handled event restarts the loop so the clock is read
    // again.
    if (now >= next_limits) {
      lock.unlock();
      read_limits();
      lock.lock();
      next_limits += kLimitsPeriod;
      // After a long pause or a clock jump the timer is re-based on now instead of firing
      // repeatedly to catch up.
      if (next_limits <= now) next_limits = now + kLimitsPeriod;
      continue;
    }
    if (now >= next_age) {
      ++stats_.age_ticks;
      std::vector<size_t> lost;
      // An empty open batch is not closed, so ticks with no entries send nothing.
      if (open_.count > 0) lost = closeBatchLocked();
      next_age += period;
      if (next_age <= now) next_age = now + period;
      changedLocked();
      if (!lost.empty()) {
        lock.unlock();
        LogLost(lost);
        lock.lock();
      }
      continue;
    }
    if (!logChannel_.empty()) {
      // Takes everything queued at once: one wake-up for many entries.
      taken.swap(logChannel_);
      // Room is free again: waiting EnqeueLog callers and the hand-off thread may refill the queue
      // while this batch is encoded unlocked.
      not_full_cv_.notify_all();
      handoff_cv_.notify_one();
      lock.unlock();
      for (logging::LogEntry& entry : taken) handleEntry(entry, json);
      taken.clear();
      lock.lock();
      continue;
    }
    // The open batch is closed for good only once the hand-off thread is done and the queue is
    // empty; the sender then ends when pending_ empties.
    if (stopping_ && handoff_done_) {
      std::vector<size_t> lost = closeBatchLocked();
      worker_done_ = true;
      sender_cv_.notify_one();
      changedLocked();
      lock.unlock();
      LogLost(lost);
      return;
    }
    // Snapshot of wake_: a Wake() or Stop() bump ends the wait even if nothing else changed, so
    // timers on a moved clock are looked at again.
    uint64_t seen = wake_;
    worker_cv_.wait_for(lock, Until(*clock_, std::min(next_age, next_limits)), [&] {
      return wake_ != seen || abandon_ || !logChannel_.empty() || (stopping_ && handoff_done_);
    });
  }
}

void LogBatcher::handleEntry(logging::LogEntry& entry, std::string& json) {
  json.clear();
  // When AppendJSON fails, Marshal runs only to get an error for the record; the entry is dropped
  // and counted.
  if (!logging::AppendJSON(entry, json)) {
    Result<std::string> r = logging::Marshal(entry);
    Error err = r.ok() ? Error("json: unsupported value") : r.error();
    log::Error("Error marshalling log", {{"log", Describe(entry)}, {"err", err}});
    std::lock_guard<std::mutex> lock(mu_);
    ++stats_.dropped_entries;
    ++stats_.received;
    changedLocked();
    return;
  }

  std::vector<size_t> lost;
  {
    std::lock_guard<std::mutex> lock(mu_);
    int64_t max_size = current_limits_.max_size;
    // Limits are clamped to a quarter of the held bound. A max_size of 0 puts every entry in a
    // batch of its own, and a max_items of 0 closes each batch at its first entry.
    if (max_size > static_cast<int64_t>(kMaxBatchBytes)) max_size = kMaxBatchBytes;
    int64_t max_items = current_limits_.max_items;
    if (max_items > static_cast<int64_t>(kMaxBatchEntries)) max_items = kMaxBatchEntries;

    // The new entry's line feed is not counted; e.g. max_size 1000, open body 900, json 150 gives
    // 1050 > 1000, so the 900-byte batch closes and the entry starts a new one.
    if (static_cast<int64_t>(open_.body.size() + json.size()) > max_size) {
      // Does not fit: the open batch goes, the entry starts the next one.
      // The item limit is looked at again with the next entry.
      lost = closeBatchLocked();
      // An entry longer than max_size by itself still forms a batch of one instead of being
      // dropped.
      open_.body.reserve(json.size() + 1);
      open_.body.append(json).push_back('\n');
      open_.count = 1;
      stats_.held_entries += 1;
      stats_.held_bytes += json.size() + 1;
    } else {
      open_.body.append(json).push_back('\n');
      open_.count += 1;
      stats_.held_entries += 1;
      stats_.held_bytes += json.size() + 1;
      if (static_cast<int64_t>(open_.count) >= max_items) {
        std::vector<size_t> more = closeBatchLocked();
        lost.insert(lost.end(), more.begin(), more.end());
      }
    }
    // Runs even when no batch closed, because the open batch counts in held_entries and
    // held_bytes.
    std::vector<size_t> more = enforceBoundLocked();
    lost.insert(lost.end(), more.begin(), more.end());
    ++stats_.received;
    changedLocked();
  }
  LogLost(lost);
}

std::vector<size_t> LogBatcher::closeBatchLocked() {
  if (open_.count == 0) return {};
  // Shared, so the sender can post a batch outside the lock while it stays in pending_.
  pending_.push_back(std::make_shared<Batch>(std::move(open_)));
  // A moved-from string's contents are unspecified, so the open batch is reset explicitly.
  open_ = Batch{};
  sender_cv_.notify_one();
  return enforceBoundLocked();
}

std::vector<size_t> LogBatcher::enforceBoundLocked() {
  std::vector<size_t> lost;
  // The open batch is never dropped, so the loop stops once only it and the in-flight batch
  // remain, even if still over the bound.
  while (stats_.held_entries > kMaxHeldEntries || stats_.held_bytes > kMaxHeldBytes) {
    auto it = pending_.begin();
    if (it != pending_.end() && *it == in_flight_) ++it;
    if (it == pending_.end()) break;
    const Batch& b = **it;
    stats_.held_entries -= b.count;
    stats_.held_bytes -= b.body.size();
    stats_.dropped_entries += b.count;
    lost.push_back(b.count);
    pending_.erase(it);
  }
  return lost;
}

void LogBatcher::senderLoop() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (abandon_) break;
    // The sender ends only when pending_ is empty after the worker has closed its final batch.
    if (pending_.empty()) {
      if (worker_done_) break;
      uint64_t seen = wake_;
      sender_cv_.wait(
          lock, [&] { return wake_ != seen || abandon_ || worker_done_ || !pending_.empty(); });
      continue;
    }
    Clock::time_point now = clock_->Now();
    // During back-off later batches wait too, which keeps order; under stop the wait is cut to the
    // stop deadline.
    if (now < retry_at_) {
      uint64_t seen = wake_;
      Clock::time_point until = retry_at_;
      if (stopping_) until = std::min(until, stop_deadline_);
      sender_cv_.wait_for(lock, Until(*clock_, until), [&] { return wake_ != seen || abandon_; });
      continue;
    }
    std::shared_ptr<Batch> batch = pending_.front();
    // Marks the batch so enforceBoundLocked will not drop it while the lock is released for the
    // POST.
    in_flight_ = batch;
    ++stats_.attempts;
    std::optional<std::chrono::milliseconds> cap;
    if (stopping_) {
      // Under stop the POST's time limit is what remains of the deadline, at least 1 ms.
      cap = std::chrono::duration_cast<std::chrono::milliseconds>(stop_deadline_ - now);
      if (*cap < std::chrono::milliseconds(1)) cap = std::chrono::milliseconds(1);
    }
    changedLocked();
    lock.unlock();
    Outcome outcome = sendBatch(*batch, cap);
    lock.lock();
    in_flight_ = nullptr;
    if (outcome == Outcome::kRetry) {
      ++stats_.failed_attempts;
      // Consecutive failures wait 1, 2, 4, 8, 16 and 32 s, then 60 s each.
      retry_at_ = clock_->Now() + retry_delay_;
      retry_delay_ = std::min<Duration>(retry_delay_ * 2, kMaxRetryDelay);
    } else {
      // The batch in a send is never dropped for the bound, so it is still
      // the oldest one.
      if (!pending_.empty() && pending_.front() == batch) pending_.pop_front();
      stats_.held_entries -= batch->count;
      stats_.held_bytes -= batch->body.size();
      if (outcome == Outcome::kSent) {
        ++stats_.sent_batches;
        stats_.sent_entries += batch->count;
      } else {
        stats_.dropped_entries += batch->count;
      }
      // A sent or dropped batch resets the back-off for the next one.
      retry_at_ = {};
      retry_delay_ = kFirstRetryDelay;
    }
    changedLocked();
  }
  changedLocked();
}

LogBatcher::Outcome LogBatcher::sendBatch(const Batch& batch,
                                          std::optional<std::chrono::milliseconds> cap) {
  if (batch.body.empty()) return Outcome::kDropped;
  if (config_.IsDebug()) {
    log::Debug("Sending batch of logs", {{"count", batch.count}, {"size", batch.body.size()}});
  }
  std::string url = config_.GetLoggingURL();
  // The URL is read from config on every send; a bad one drops the batch instead of retrying it.
  if (!UsableURL(url)) {
    log::Error("Error creating batch request to log server",
               {{"err", Error("invalid logging endpoint URL")}});
    return Outcome::kDropped;
  }
  HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"Content-Type", "application/x-ndjson"},
                 {std::string(config::kCredentialHeader), config_.HalvoranProjectToken}};
  req.body = batch.body;
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kSendTimeout);
  if (cap && *cap < *req.timeout) req.timeout = cap;

  Result<HttpResponse> r = http_->Do(req);
  if (!r) {
    log::Error("Error sending batch to log server",
               {{"err", r.error()}, {"batchItems", batch.count}});
    return Outcome::kRetry;
  }
  // Only 200 and 201 count as accepted; any other status is logged with its body.
  if (r->status == 200 || r->status == 201) {
    log::Debug("Successfully sent batch of logs", {{"batchItems", batch.count}});
    return Outcome::kSent;
  }
  log::Error("Log server returned error for batch",
             {{"StatusCode", r->status}, {"body", r->body}, {"batchItems", batch.count}});
  if (r->status == 429 || (r->status >= 500 && r->status <= 599)) return Outcome::kRetry;
  return Outcome::kDropped;
}

size_t LogBatcher::Stop(Duration limit) {
  std::unique_lock<std::mutex> lock(mu_);
  // A second Stop returns 0 at once; the first call already reported any loss.
  if (stopped_) return 0;
  stopped_ = stopping_ = true;
  stop_deadline_ = clock_->Now() + limit;
  stats_.stopping = true;
  ++wake_;
  changedLocked();
  handoff_cv_.notify_all();
  not_full_cv_.notify_all();
  worker_cv_.notify_all();
  sender_cv_.notify_all();
  // Drained means both feeding threads finished, nothing waits to be sent and no POST is under
  // way.
  auto drained = [&] { return handoff_done_ && worker_done_ && pending_.empty() && !in_flight_; };
  // The injected clock is checked each round, because with a test clock the wait ends on Wake()
  // rather than on real time.
  while (!drained() && clock_->Now() < stop_deadline_) {
    uint64_t seen = wake_;
    stats_cv_.wait_for(lock, Until(*clock_, stop_deadline_),
                       [&] { return wake_ != seen || drained(); });
  }
  size_t lost = 0;
  if (!drained()) {
    // Counts both queues and every held entry, open and in-flight batches included.
    lost = handoff_.size() + logChannel_.size() + stats_.held_entries;
    stats_.dropped_entries += lost;
  }
  abandon_ = true;
  ++wake_;
  handoff_cv_.notify_all();
  not_full_cv_.notify_all();
  worker_cv_.notify_all();
  sender_cv_.notify_all();
  changedLocked();
  lock.unlock();
  if (lost > 0) log::Error(kLostAtStop, {{"lostEntries", lost}});
  // Only the hand-off and worker threads are joined here; the sender may still be in a POST and is
  // joined by the destructor.
  handoff_thread_.join();
  worker_thread_.join();
  return lost;
}

void LogBatcher::Wake() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++wake_;
  }
  // stats_cv_ too, so Stop's deadline loop reads the clock again.
  handoff_cv_.notify_all();
  worker_cv_.notify_all();
  sender_cv_.notify_all();
  stats_cv_.notify_all();
}

Stats LogBatcher::GetStats() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stats_;
}

bool LogBatcher::WaitForStats(const std::function<bool(const Stats&)>& pred,
                              std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  // Waits on real time; changedLocked notifies stats_cv_ on every stats change.
  return stats_cv_.wait_for(lock, limit, [&] { return pred(stats_); });
}

}  // namespace halvoran::batching
