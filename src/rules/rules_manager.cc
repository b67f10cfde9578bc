/*
 * Keeps the current rules document as a compiled Classifier behind a shared mutex and hands it to
 * every classification, host check and batch-limit read. Create records any configured lifetime
 * override and fetches the first document synchronously. After that, current() compares the
 * document's age with its lifetime; when it is stale, it starts one background thread that
 * fetches, compiles and swaps in a new classifier, then passes the new cache timeout and policy
 * interval on to the other two managers. An atomic flag keeps fetches to one at a time,
 * refreshMutex_ guards the thread handle, and a counter with a condition variable lets callers
 * wait for fetches to end.
 */
#include "rules/rules_manager.h"

#include <limits>
#include <utility>

#include "base/log.h"

namespace halvoran::rules {
namespace {

// "503 Service Unavailable" from "HTTP/1.1 503 Service Unavailable".
std::string StatusText(const HttpResponse& r) {
  // Only the part after the first space is kept, so "HTTP/1.1 503 Service Unavailable" gives "503
  // Service Unavailable". A line starting "HTTP/" with no space, or an empty line, falls back to
  // the number, so "HTTP/1.1" alone gives "503". A line not starting with "HTTP/" is returned
  // whole.
  std::string_view line = r.status_line;
  if (line.substr(0, 5) == "HTTP/") {
    size_t sp = line.find(' ');
    line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  }
  if (line.empty()) return std::to_string(r.status);
  return std::string(line);
}

}  // namespace

Duration MillisToDuration(int64_t ms) {
  // A millisecond is 1,000,000 ticks, so 1500 gives 1,500,000,000. Comparing with max/kPerMs and
  // min/kPerMs before multiplying keeps the product from overflowing: anything above about 9.2
  // trillion ms becomes Duration::max(), and likewise on the negative side.
  constexpr int64_t kPerMs = 1000000;
  if (ms > std::numeric_limits<int64_t>::max() / kPerMs) return Duration::max();
  if (ms < std::numeric_limits<int64_t>::min() / kPerMs) return Duration::min();
  return Duration(ms * kPerMs);
}

RulesManager::RulesManager(const config::Config& config, deviceip::DeviceIPManager& deviceIPManager,
                           policies::PoliciesManager& policiesManager, Options options)
    : GetRulesURL_(config.GetRulesURL()),
      deviceIPManager_(deviceIPManager),
      policiesManager_(policiesManager),
      http_(options.http ? std::move(options.http) : NewHttpClient()),
      clock_(options.clock ? std::move(options.clock) : SystemClock::Shared()) {}

Result<std::unique_ptr<RulesManager>> RulesManager::Create(
    const config::Config& config, deviceip::DeviceIPManager& deviceIPManager,
    policies::PoliciesManager& policiesManager, Options options) {
  // The override is recorded before the first fetch, so that fetch already sees
  // rulesTTLOverridden_ and keeps the configured lifetime instead of the document's.
  std::optional<Duration> fixed;
  if (config.CacheTTLOverrideMilliseconds) {
    fixed = MillisToDuration(*config.CacheTTLOverrideMilliseconds);
    log::Debug("Overriding rules TTL - values from the Halvoran rules constants will be ignored",
               {{"rulesTTL", *fixed}});
  }
  std::unique_ptr<RulesManager> m(
      new RulesManager(config, deviceIPManager, policiesManager, std::move(options)));
  m->rulesLastFetched_ = m->clock_->Now();
  if (fixed) {
    m->rulesTTL_ = *fixed;
    m->rulesTTLOverridden_ = true;
  }
  // On failure the half-built manager is destroyed here; no background thread exists yet, so Stop
  // in the destructor has nothing to join.
  if (Status s = m->fetchRulesFromHalvoran(); !s) return s.error();
  return m;
}

std::unique_ptr<RulesManager> NewRulesManager(const config::Config& config,
                                              deviceip::DeviceIPManager& deviceIPManager,
                                              policies::PoliciesManager& policiesManager,
                                              Options options) {
  Result<std::unique_ptr<RulesManager>> m =
      RulesManager::Create(config, deviceIPManager, policiesManager, std::move(options));
  if (!m) log::Fatal("Failed to fetch rules from Halvoran, err: " + m.error().message());
  return std::move(*m);
}

RulesManager::~RulesManager() { Stop(); }

void RulesManager::Stop() {
  // Holding refreshMutex_ across the join makes refreshRules wait until the thread has gone and
  // then see stopping_. The fetch thread never takes this mutex, so the join can finish, and the
  // thread cannot outlive the object whose this it captured.
  std::lock_guard<std::mutex> lock(refreshMutex_);
  stopping_ = true;
  if (refreshThread_.joinable()) refreshThread_.join();
}

Status RulesManager::fetchRulesFromHalvoran() {
  HttpRequest req;
  req.method = "GET";
  req.url = GetRulesURL_;
  req.timeout = kRulesRequestTimeout;
  Result<HttpResponse> resp = http_->Do(req);
  if (!resp) return resp.error();
  // Any status other than 200 fails. The previous document and its fetch time stay as they were,
  // so the document remains stale and the next read tries again.
  if (resp->status != 200) {
    return Error("failed to fetch rules from " + GetRulesURL_ + ", status: " + StatusText(*resp));
  }
  log::Debug("Raw rules from Halvoran", {{"Rules", resp->body}});
  Result<Rules> doc = ParseRules(resp->body);
  if (!doc) return Error("Error parsing rules response: " + doc.error().message());
  // Copied before the document is moved into the Rules that the classifier owns.
  const Constants constants = doc->Constants;
  // Compiling the document's expressions happens here, off every reader's
  // path and outside the lock.
  auto fresh = std::make_shared<const Classifier>(std::make_shared<const Rules>(std::move(*doc)));
  const Duration remoteTTL = MillisToDuration(constants.RemoteCacheTimeoutMS);
  const Clock::time_point now = clock_->Now();
  const std::chrono::system_clock::time_point nowWall = clock_->WallNow();
  Duration ttl;
  {
    std::unique_lock<std::shared_mutex> lock(rulesMutex_);
    rules_ = std::move(fresh);
    rulesLastFetched_ = now;
    // Only Create writes rulesTTLOverridden_, before any fetch thread exists, so it is also read
    // below without the lock.
    if (!rulesTTLOverridden_) rulesTTL_ = remoteTTL;
    ttl = rulesTTL_;
  }
  if (rulesTTLOverridden_) {
    log::Debug("Ignoring rules TTL - overridden", {{"rulesTTL", ttl}, {"ignored TTL", remoteTTL}});
  }
  // The device IP manager gets the document's cache timeout even when the rules lifetime is
  // overridden.
  deviceIPManager_.SetTTL(remoteTTL);
  policiesManager_.SetPoliciesRefreshInterval(MillisToDuration(constants.PolicyUpdateIntervalMS));
  log::Debug("Successfully fetched rules from Halvoran",
             {{"rulesTTL", ttl}, {"rulesLastFetched", log::FormatTime(nowWall)}});
  return Status::Ok();
}

void RulesManager::refreshRules() {
  // exchange returns true when a fetch is already running, so concurrent stale reads start only
  // one fetch between them; each return path after setting the flag must clear it again.
  if (fetchingRules_.exchange(true)) return;
  std::lock_guard<std::mutex> lock(refreshMutex_);
  if (stopping_) {
    fetchingRules_.store(false);
    return;
  }
  // The previous task has cleared the flag and is about to end; this only
  // collects it.
  if (refreshThread_.joinable()) refreshThread_.join();
  // The thread clears the flag before refreshes_ grows, so once WaitForRefreshes returns, the next
  // stale read can start another fetch.
  refreshThread_ = std::thread([this] {
    Status s = fetchRulesFromHalvoran();
    if (!s) log::Debug("Error fetching rules from Halvoran", {{"err", s.error()}});
    fetchingRules_.store(false);
    {
      std::lock_guard<std::mutex> done(refreshedMutex_);
      refreshes_++;
    }
    refreshedCv_.notify_all();
  });
}

std::shared_ptr<const Classifier> RulesManager::current() {
  std::shared_ptr<const Classifier> c;
  bool stale;
  {
    std::shared_lock<std::shared_mutex> lock(rulesMutex_);
    // The comparison is strict: a document exactly rulesTTL_ old is still current. With a lifetime
    // of zero, every read after the fetch instant is stale, yet the flag still allows one fetch at
    // a time.
    stale = clock_->Now() - rulesLastFetched_ > rulesTTL_;
    c = rules_;
  }
  // The refresh starts only after the shared lock is released, and this read goes on with the
  // pointer it took; a replaced classifier lives on while any caller holds it.
  if (stale) refreshRules();
  if (!c) log::Fatal("RulesManager: rules not loaded; cannot classify request");
  return c;
}

std::shared_ptr<const Rules> RulesManager::getRules() { return current()->rules(); }

bool RulesManager::ShouldMITMHost(std::string_view host) {
  std::shared_ptr<const Classifier> c = current();
  std::string_view normalized = NormalizeHost(host);
  for (const Pattern& p : c->rules()->Patterns) {
    if (p.Hostname == normalized) {
      log::Debug("Host matched rule", {{"host", normalized}, {"pattern", p.Hostname}});
      return true;
    }
  }
  log::Debug("Host matched no rules", {{"host", normalized}});
  return false;
}

ClassificationResult RulesManager::ClassifyRequest(const Request& req) {
  return current()->Classify(req);
}

ClassificationResult RulesManager::ClassifyRequest(Request&& req) {
  return current()->Classify(std::move(req));
}

// Each getter goes through current(), so it may start a background refresh.
int64_t RulesManager::GetLogBatchMaxSize() { return getRules()->Constants.LogMaxSize; }

int64_t RulesManager::GetLogBatchMaxItems() { return getRules()->Constants.LogMaxItems; }

Duration RulesManager::GetLogBatchMaxAge() {
  return MillisToDuration(getRules()->Constants.LogMaxAgeMS);
}

Duration RulesManager::RulesTTL() const {
  std::shared_lock<std::shared_mutex> lock(rulesMutex_);
  return rulesTTL_;
}

Clock::time_point RulesManager::RulesLastFetched() const {
  std::shared_lock<std::shared_mutex> lock(rulesMutex_);
  return rulesLastFetched_;
}

bool RulesManager::WaitForRefreshes(uint64_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(refreshedMutex_);
  // wait_for returns the predicate's value, so reaching the limit with enough refreshes done still
  // gives true.
  return refreshedCv_.wait_for(lock, limit, [&] { return refreshes_ >= n; });
}

}  // namespace halvoran::rules
