/*
 * Fetches the device's policies document over HTTP and keeps it as an immutable shared document,
 * which each refresh replaces whole under policiesMutex_. Create makes the first fetch and fails
 * if it fails. SetPoliciesRefreshInterval starts the worker thread on the first positive period.
 * The worker sleeps until nextTick_, fetches without holding timerMutex_, reschedules, and counts
 * the tick for WaitForRefreshes. The request body is built once from the device description and
 * sent with every fetch.
 */
#include "policies/policies_manager.h"

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "base/log.h"
#include "platform/platform.h"

namespace halvoran::policies {
namespace {

// The longest the worker sleeps before looking at the clock again.
constexpr std::chrono::seconds kMaxSleep{60};

// Encodes byte by byte: unreserved ASCII is kept, a space becomes '+', and everything else becomes
// %XX in upper-case hex. So "a b/c" gives "a+b%2Fc", and each byte of a multi-byte UTF-8 character
// is escaped on its own.
std::string QueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// "403 Forbidden" from "HTTP/1.1 403 Forbidden".
std::string StatusText(const HttpResponse& r) {
  std::string_view line = r.status_line;
  // The protocol is cut off at the first space only after an "HTTP/" prefix. "HTTP/1.1" with no
  // space leaves nothing and falls back to the numeric status, e.g. "403"; any other line is used
  // whole.
  if (line.substr(0, 5) == "HTTP/") {
    size_t sp = line.find(' ');
    line = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
  }
  if (line.empty()) return std::to_string(r.status);
  return std::string(line);
}

}  // namespace

std::string PolicyRequestBody(const DeviceDescription& d) {
  std::string out;
  json::Writer w(out);
  w.BeginObject();
  w.Key("deviceIdentifier");
  w.String(d.deviceIdentifier);
  // Keys go in alphabetical order, and the JSON names differ from the fields: "ip" carries
  // devicePublicIP and "osVersion" carries softwareVersion.
  w.Key("ip");
  w.String(d.devicePublicIP);
  w.Key("macAddress");
  w.String(d.macAddress);
  w.Key("name");
  w.String(d.deviceName);
  w.Key("os");
  w.String(d.operatingSystem);
  w.Key("osVersion");
  w.String(d.softwareVersion);
  if (d.userIdentifier) {
    w.Key("userIdentifier");
    w.String(*d.userIdentifier);
  }
  w.EndObject();
  return out;
}

std::string PolicyRequestURL(const std::string& url, const std::optional<std::string>& userId) {
  // Presence, not content, decides: an empty identifier still adds "userIdentifier=". With url
  // "p?x=1" and identifier "a b", the result is "p?x=1&userIdentifier=a+b".
  if (!userId) return url;
  return url + (url.find('?') == std::string::npos ? "?" : "&") +
         "userIdentifier=" + QueryEscape(*userId);
}

// requestBody_ is built from device_, not from the parameter. device_ is declared before
// requestBody_, so it is already moved in when the body is written; reordering those two members
// would break this.
PoliciesManager::PoliciesManager(const config::Config& config, DeviceDescription device,
                                 Options options)
    : fixedInterval_(config.GetCacheTTLOverride()),
      policiesURL_(config.GetPoliciesURL()),
      halvoranProjectToken_(config.HalvoranProjectToken),
      device_(std::move(device)),
      requestBody_(PolicyRequestBody(device_)),
      http_(options.http ? std::move(options.http) : NewHttpClient()),
      clock_(options.clock ? std::move(options.clock) : SystemClock::Shared()) {
  policiesRefreshIntervalOverridden_ = fixedInterval_.has_value();
}

Result<std::unique_ptr<PoliciesManager>> PoliciesManager::Create(
    const config::Config& config, std::string deviceIdentifier, std::string operatingSystem,
    std::string softwareVersion, std::string devicePublicIP,
    std::optional<std::string> userIdentifier, Options options) {
  DeviceDescription d;
  d.deviceIdentifier = std::move(deviceIdentifier);
  d.operatingSystem = std::move(operatingSystem);
  d.softwareVersion = std::move(softwareVersion);
  d.devicePublicIP = std::move(devicePublicIP);
  d.macAddress = options.getMacAddress ? options.getMacAddress() : platform::GetMacAddress();
  d.deviceName = options.getDeviceName ? options.getDeviceName() : platform::GetDeviceName();
  d.userIdentifier = std::move(userIdentifier);
  std::unique_ptr<PoliciesManager> m(new PoliciesManager(config, std::move(d), std::move(options)));
  if (Status s = m->fetchPoliciesFromHalvoran(); !s) return s.error();
  if (m->fixedInterval_) {
    log::Debug(
        "Overriding policies refresh interval - values from the Halvoran rules constants will be "
        "ignored",
        {{"overriddenPoliciesRefreshInterval", *m->fixedInterval_}});
    // A positive fixed period starts the worker with that period. Because the overridden flag is
    // set, later periods from the rules document are only logged.
    m->SetPoliciesRefreshInterval(*m->fixedInterval_);
  }
  return m;
}

std::unique_ptr<PoliciesManager> NewPoliciesManager(
    const config::Config& config, std::string deviceIdentifier, std::string operatingSystem,
    std::string softwareVersion, std::string devicePublicIP,
    std::optional<std::string> userIdentifier, Options options) {
  Result<std::unique_ptr<PoliciesManager>> m = PoliciesManager::Create(
      config, std::move(deviceIdentifier), std::move(operatingSystem), std::move(softwareVersion),
      std::move(devicePublicIP), std::move(userIdentifier), std::move(options));
  if (!m) log::Fatal(m.error().message());
  return std::move(*m);
}

PoliciesManager::~PoliciesManager() { Stop(); }

void PoliciesManager::Stop() {
  {
    std::lock_guard<std::mutex> lock(timerMutex_);
    // Setting stopping_ under the lock means the worker sees it at its loop check or when the
    // notify ends its wait. It also stops SetPoliciesRefreshInterval from starting a thread after
    // the join below.
    stopping_ = true;
  }
  timerCv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

std::shared_ptr<const Policies> PoliciesManager::GetPolicies() const {
  std::shared_lock<std::shared_mutex> lock(policiesMutex_);
  // Each reader gets its own reference, so a document stays alive for that reader even after a
  // refresh replaces policies_.
  return policies_;
}

Status PoliciesManager::fetchPoliciesFromHalvoran() {
  HttpRequest req;
  req.method = "POST";
  req.url = PolicyRequestURL(policiesURL_, device_.userIdentifier);
  req.headers = {{"Content-Type", "application/json"},
                 {std::string(config::kCredentialHeader), halvoranProjectToken_}};
  req.body = requestBody_;
  req.timeout = kPolicyRequestTimeout;
  Result<HttpResponse> resp = http_->Do(req);
  if (!resp) return Error("Error making request:" + resp.error().message());
  log::Debug("Raw policies from Halvoran", {{"Policies", resp->body}});
  // Any status other than 200, including other 2xx codes, is a failure and leaves the current
  // document in place.
  if (resp->status != 200) {
    return Error("Status " + StatusText(*resp) + " from API.\n\tRequest Body: " + requestBody_ +
                 "\n\tResponse Body:" + resp->body);
  }
  Result<Policies> doc = ParsePolicies(resp->body);
  if (!doc) return Error("Error parsing policies response:" + doc.error().message());
  // Parsing happens before the exclusive lock is taken, so readers are held off only for the
  // pointer swap.
  auto fresh = std::make_shared<const Policies>(std::move(*doc));
  {
    std::unique_lock<std::shared_mutex> lock(policiesMutex_);
    policies_ = std::move(fresh);
  }
  log::Debug("Successfully fetched policies from Halvoran", {{"Policies", resp->body}});
  return Status::Ok();
}

void PoliciesManager::SetPoliciesRefreshInterval(Duration interval) {
  if (interval <= Duration::zero()) {
    log::Warn("Ignoring policies refresh interval that is not positive",
              {{"policiesRefreshInterval", interval}});
    return;
  }
  bool started = false;
  {
    std::lock_guard<std::mutex> lock(timerMutex_);
    if (stopping_) return;
    if (!workerStarted_) {
      workerStarted_ = true;
      started = true;
      period_ = interval;
      nextTick_ = clock_->Now() + interval;
      worker_ = std::thread([this] { worker(); });
    }
  }
  if (started) {
    log::Debug("Starting policies refresh worker", {{"policiesRefreshInterval", interval}});
  }
  if (policiesRefreshIntervalOverridden_) {
    log::Debug("Ignoring policies refresh interval - overridden",
               {{"ignored policiesRefreshInterval", interval}});
    return;
  }
  log::Debug("Setting policies refresh interval", {{"policiesRefreshInterval", interval}});
  {
    // Example: a first call with 10 minutes at time t sets the tick to t+10m. A call with 2
    // minutes at t+3m then sets it to t+5m, and the notify makes a waiting worker compute its wait
    // again.
    std::lock_guard<std::mutex> lock(timerMutex_);
    period_ = interval;
    nextTick_ = clock_->Now() + interval;
  }
  timerCv_.notify_all();
}

std::optional<Duration> PoliciesManager::RefreshInterval() const {
  std::lock_guard<std::mutex> lock(timerMutex_);
  if (!workerStarted_) return std::nullopt;
  return period_;
}

std::optional<Clock::time_point> PoliciesManager::NextRefresh() const {
  std::lock_guard<std::mutex> lock(timerMutex_);
  if (!workerStarted_) return std::nullopt;
  return nextTick_;
}

void PoliciesManager::WakeWorker() {
  // Taking the lock orders the wake-up after the worker's last look at the
  // clock, so it cannot be lost.
  std::lock_guard<std::mutex> lock(timerMutex_);
  timerCv_.notify_all();
}

void PoliciesManager::worker() {
  std::unique_lock<std::mutex> lock(timerMutex_);
  while (!stopping_) {
    Clock::time_point now = clock_->Now();
    if (now < nextTick_) {
      Duration wait = std::min<Duration>(nextTick_ - now, kMaxSleep);
      timerCv_.wait_for(lock, wait);
      continue;
    }
    // The tick is due: the next one falls a period later. Ticks that fall
    // due while the fetch runs are dropped, not queued.
    nextTick_ += period_;
    // The fetch runs without the lock, so the setter, WakeWorker, Stop and the getters are not
    // held up by a slow request.
    lock.unlock();
    Status s = fetchPoliciesFromHalvoran();
    if (!s) log::Error("Failed to refresh policies from Halvoran", {{"err", s.error()}});
    lock.lock();
    now = clock_->Now();
    // Moves on in whole periods to the first tick after now. With period 10s, tick 110s and a
    // fetch ending at 135s: 110 + 10*(2+1) = 140s. A tick exactly at now also moves one period on.
    if (nextTick_ <= now) nextTick_ += period_ * ((now - nextTick_) / period_ + 1);
    // Failed fetches count as ticks too; WaitForRefreshes reads the count under the same lock.
    refreshes_++;
    refreshedCv_.notify_all();
  }
}

bool PoliciesManager::WaitForRefreshes(uint64_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(timerMutex_);
  // n counts ticks since the worker started, not since this call; an n of 0 returns true at once.
  return refreshedCv_.wait_for(lock, limit, [&] { return refreshes_ >= n; });
}

}  // namespace halvoran::policies
