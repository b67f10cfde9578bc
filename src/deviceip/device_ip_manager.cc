/*
 * Keeps the device's public IP address and fetches it again from the cloud IP endpoint when the
 * cached copy is older than its lifetime. GetIP reads the cached address and fetch time under
 * stateMutex_, and reads the lifetime under a separate shared mutex. On expiry it sends a GET,
 * decodes the "ip" field with ParseIPResponse, and stores the result with both clock and
 * wall-clock fetch times. The lifetime comes from SetTTL, unless the config's cache TTL override
 * fixed it in the constructor; SetTTL calls are then ignored. A failed fetch returns whatever
 * address is cached at that moment, which is empty before the first success.
 */
#include "deviceip/device_ip_manager.h"

#include <utility>

#include "base/json.h"
#include "base/log.h"

namespace halvoran::deviceip {
namespace {

// Key of the elapsed-time attribute of the GetIP lines.
constexpr std::string_view kElapsedKey = "timeSinceLastFetch";

struct IPResponse {
  std::string ip;
};

Status DecodeJson(const json::Value& v, IPResponse& out) {
  json::ObjectReader r(v, "IPResponse");
  r.Field("ip", out.ip);
  return r.status();
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text of the first JSON value in `body`: objects, lists and texts end
// at their closing character, other values at the next space or delimiter.
// A value that does not end is returned whole, for the parser to reject.
std::string_view FirstValue(std::string_view body) {
  size_t i = 0;
  while (i < body.size() && IsSpace(body[i])) i++;
  if (i == body.size()) return body;
  char c = body[i];
  size_t j = i;
  if (c == '{' || c == '[' || c == '"') {
    int depth = 0;
    bool in_string = false;
    // A leading quote sets in_string on the first character, so a top-level text ends at its
    // closing quote. A backslash skips the next character, so an escaped quote does not end the
    // string.
    for (; j < body.size(); j++) {
      char x = body[j];
      if (in_string) {
        if (x == '\\') {
          j++;
        } else if (x == '"') {
          in_string = false;
          if (depth == 0) return body.substr(0, j + 1);
        }
      } else if (x == '"') {
        in_string = true;
      } else if (x == '{' || x == '[') {
        depth++;
      } else if (x == '}' || x == ']') {
        // For example, `{"a":[1]} x` reaches depth 1, 2, 1 and then 0 at the final brace, and
        // returns `{"a":[1]}`.
        if (--depth == 0) return body.substr(0, j + 1);
      }
    }
    return body;
  }
  // Bare values such as numbers or true end at the first space or delimiter.
  while (j < body.size() && !IsSpace(body[j]) && body[j] != ',' && body[j] != ']' &&
         body[j] != '}' && body[j] != '{' && body[j] != '[' && body[j] != '"') {
    j++;
  }
  return body.substr(0, j);
}

}  // namespace

Result<std::string> ParseIPResponse(std::string_view body) {
  IPResponse r;
  // Only the first value is decoded, so a trailing newline or other bytes after it do not make the
  // decode fail.
  if (Status s = json::DecodeDocument(FirstValue(body), r, "IPResponse"); !s) return s.error();
  return std::move(r.ip);
}

DeviceIPManager::DeviceIPManager(const config::Config& config, Options options)
    : ipSourceURL_(config.GetIPURL()),
      http_(options.http ? std::move(options.http) : NewHttpClient()),
      clock_(options.clock ? std::move(options.clock) : SystemClock::Shared()) {
  // deviceIPTTLOverridden_ is written only here, before any other method can run, so SetTTL reads
  // it without a lock.
  if (std::optional<Duration> fixed = config.GetCacheTTLOverride()) {
    log::Debug(
        "Overriding device IP TTL - values from the Halvoran rules constants will be ignored",
        {{"deviceIPTTL", *fixed}});
    deviceIPTTL_ = *fixed;
    deviceIPTTLOverridden_ = true;
  }
}

std::unique_ptr<DeviceIPManager> NewDeviceIPManager(const config::Config& config, Options options) {
  return std::make_unique<DeviceIPManager>(config, std::move(options));
}

// Empty until SetTTL or the override sets it. Writes happen under the unique lock in SetTTL.
std::optional<Duration> DeviceIPManager::getDeviceIPTTL() const {
  std::shared_lock<std::shared_mutex> lock(deviceIPTTLMutex_);
  return deviceIPTTL_;
}

void DeviceIPManager::SetTTL(Duration ttl) {
  if (deviceIPTTLOverridden_) {
    log::Debug("Ignoring device IP TTL - overridden",
               {{"deviceIPTTL", getDeviceIPTTL()}, {"ignored TTL", ttl}});
    return;
  }
  log::Debug("Setting device IP TTL", {{"deviceIPTTL", ttl}});
  std::unique_lock<std::shared_mutex> lock(deviceIPTTLMutex_);
  deviceIPTTL_ = ttl;
}

std::string DeviceIPManager::GetIP() {
  std::string ip;
  std::optional<Clock::time_point> last;
  std::chrono::system_clock::time_point lastWall;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Copies are taken under the lock so the fetch below runs without holding it; callers arriving
    // at the same time may each fetch.
    ip = deviceIP_;
    last = deviceIPLastFetched_;
    lastWall = deviceIPLastFetchedWall_;
  }
  if (last) {
    std::optional<Duration> ttl = getDeviceIPTTL();
    // Expiry is measured on clock_->Now(); the wall-clock time serves only the log text.
    Duration elapsed = clock_->Now() - *last;
    std::string lastText = log::FormatTime(lastWall);
    // Without a known lifetime a cached address counts as expired.
    if (ttl && elapsed < *ttl) {
      log::Debug("IP has not expired, using cached value", {{"deviceIP", ip},
                                                            {"deviceIPLastFetched", lastText},
                                                            {kElapsedKey, elapsed},
                                                            {"deviceIPTTL", ttl}});
      return ip;
    }
    log::Debug("Cached IP has expired, fetching new value", {{"deviceIP", ip},
                                                             {"deviceIPLastFetched", lastText},
                                                             {kElapsedKey, elapsed},
                                                             {"deviceIPTTL", ttl}});
  } else {
    log::Debug("Fetching device IP for the first time");
  }

  // current() reads again under the lock, so a failed fetch returns an address another caller may
  // have stored in the meantime.
  auto current = [this] {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return deviceIP_;
  };

  HttpRequest req;
  req.method = "GET";
  req.url = ipSourceURL_;
  req.timeout = kIPRequestTimeout;
  Result<HttpResponse> resp = http_->Do(req);
  if (!resp) {
    log::Warn("Failed to get public IP", {{"error", resp.error()}});
    return current();
  }
  // Any status other than 200, including other 2xx codes, counts as a failure.
  if (resp->status != 200) {
    log::Warn("Failed to get public IP", {{"status", resp->status}});
    return current();
  }
  Result<std::string> fetched = ParseIPResponse(resp->body);
  if (!fetched) {
    log::Warn("Failed to decode IP response", {{"error", fetched.error()}});
    return current();
  }
  // Fetch times change only after a successful decode, so after a failure the next call fetches
  // again.
  Clock::time_point now = clock_->Now();
  std::chrono::system_clock::time_point nowWall = clock_->WallNow();
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    deviceIP_ = *fetched;
    deviceIPLastFetched_ = now;
    deviceIPLastFetchedWall_ = nowWall;
  }
  // The elapsed value logged here is measured from the moment just stored, so it is close to zero.
  log::Debug("Successfully fetched new IP address",
             {{"deviceIP", *fetched},
              {"deviceIPLastFetched", log::FormatTime(nowWall)},
              {kElapsedKey, clock_->Now() - now}});
  return *fetched;
}

}  // namespace halvoran::deviceip
