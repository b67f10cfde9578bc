// The device's public IP address as the cloud sees it, fetched from the
// public IP endpoint and cached for a time to live that the rules document
// sets (or that the configuration fixes).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/duration.h"
#include "base/http_client.h"
#include "base/result.h"
#include "config/config.h"

namespace halvoran::deviceip {

// Time limit for one request to the public IP endpoint. A caller that finds
// the cache expired waits for the answer (a logged request among them), so a
// silent endpoint must not hold it for long.
inline constexpr std::chrono::seconds kIPRequestTimeout{5};

// Dependencies; empty members get the production ones.
struct Options {
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<Clock> clock;
};

// Reads the address from an answer of the public IP endpoint: the member
// "ip" of the first JSON value in the body (empty when absent or null);
// whatever follows that value is ignored.
Result<std::string> ParseIPResponse(std::string_view body);

class DeviceIPManager {
 public:
  explicit DeviceIPManager(const config::Config& config, Options options = {});

  // The cached address while it is valid, otherwise a freshly fetched one,
  // or the cached one (possibly empty) when fetching fails.
  std::string GetIP();

  // Sets the time to live unless the configuration fixes it.
  void SetTTL(Duration ttl);

  // The time to live in force; empty until known.
  std::optional<Duration> getDeviceIPTTL() const;

 private:
  std::string deviceIP_;
  const std::string ipSourceURL_;
  std::optional<Duration> deviceIPTTL_;
  mutable std::shared_mutex deviceIPTTLMutex_;
  bool deviceIPTTLOverridden_ = false;
  std::optional<Clock::time_point> deviceIPLastFetched_;
  // Wall-clock time of the last fetch, for log lines.
  std::chrono::system_clock::time_point deviceIPLastFetchedWall_;
  // Guards deviceIP_ and both fetch times.
  mutable std::mutex stateMutex_;

  std::shared_ptr<HttpClient> http_;
  std::shared_ptr<Clock> clock_;
};

std::unique_ptr<DeviceIPManager> NewDeviceIPManager(const config::Config& config,
                                                    Options options = {});

}  // namespace halvoran::deviceip
