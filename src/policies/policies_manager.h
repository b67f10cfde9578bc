// Keeps the device's current policies document: fetched from the policy
// endpoint at construction, then again on every tick of a periodic refresh
// worker whose period the rules document sets (or the configuration fixes).
//
// Periods: a period that is zero or negative cannot drive a timer and is
// ignored with a WARN record; the worker keeps its period, and when it has
// not started yet it waits for the first positive period. Under a
// configuration that fixes a non-positive period, the first positive period
// that a rules document offers starts the worker, and later offers are
// ignored as under any fixed period.
//
// A failed refresh after start is logged at ERROR and leaves the current
// document in place; the next tick tries again. Only the first fetch, at
// construction, is essential.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/duration.h"
#include "base/http_client.h"
#include "base/result.h"
#include "config/config.h"
#include "policies/policies.h"

namespace halvoran::policies {

// Time limit for one policy request: a silent endpoint must neither hold the
// start of the agent nor stall the refresh worker for good.
inline constexpr std::chrono::seconds kPolicyRequestTimeout{30};

// Dependencies; empty members get the production ones (the platform's MAC
// address and device name among them).
struct Options {
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<Clock> clock;
  std::function<std::string()> getMacAddress;
  std::function<std::string()> getDeviceName;
};

// The device as described to the policy endpoint.
struct DeviceDescription {
  std::string deviceIdentifier;
  std::string operatingSystem;
  std::string softwareVersion;
  std::string devicePublicIP;
  std::string macAddress;
  std::string deviceName;
  std::optional<std::string> userIdentifier;
};

// The policy request body: a JSON object of texts with its keys in
// alphabetical order; "userIdentifier" only when one is configured.
std::string PolicyRequestBody(const DeviceDescription& device);

// `url` with the query parameter "userIdentifier" when one is configured.
std::string PolicyRequestURL(const std::string& url, const std::optional<std::string>& userId);

class PoliciesManager {
 public:
  // Builds the manager and fetches the first document; its failure is
  // returned.
  static Result<std::unique_ptr<PoliciesManager>> Create(
      const config::Config& config, std::string deviceIdentifier, std::string operatingSystem,
      std::string softwareVersion, std::string devicePublicIP,
      std::optional<std::string> userIdentifier, Options options = {});

  // Stops the refresh worker.
  ~PoliciesManager();
  PoliciesManager(const PoliciesManager&) = delete;
  PoliciesManager& operator=(const PoliciesManager&) = delete;

  // The current document; never null after construction.
  std::shared_ptr<const Policies> GetPolicies() const;

  // Starts the refresh worker if it is not running, and sets its period
  // unless the configuration fixes it; the next tick falls one period after
  // this call.
  void SetPoliciesRefreshInterval(Duration policiesRefreshInterval);

  // The worker's period and next tick; empty before the worker starts.
  std::optional<Duration> RefreshInterval() const;
  std::optional<Clock::time_point> NextRefresh() const;

  // Makes the worker look at the clock again at once. The worker wakes by
  // itself when a tick falls due on the real clock; a test clock moves
  // without it noticing.
  void WakeWorker();

  // Waits until the worker has handled `n` ticks in all (fetch and
  // rescheduling done); false when `limit` passes first.
  bool WaitForRefreshes(uint64_t n, std::chrono::milliseconds limit) const;

  // Ends the worker after any fetch in progress. Production never calls it.
  void Stop();

 private:
  PoliciesManager(const config::Config& config, DeviceDescription device, Options options);

  // One fetch; on success the new document is current.
  Status fetchPoliciesFromHalvoran();
  void worker();

  std::shared_ptr<const Policies> policies_;
  mutable std::shared_mutex policiesMutex_;
  bool policiesRefreshIntervalOverridden_ = false;
  std::optional<Duration> fixedInterval_;
  const std::string policiesURL_;
  const std::string halvoranProjectToken_;
  const DeviceDescription device_;
  const std::string requestBody_;

  std::shared_ptr<HttpClient> http_;
  std::shared_ptr<Clock> clock_;

  // The periodic timer, guarded by timerMutex_.
  mutable std::mutex timerMutex_;
  std::condition_variable timerCv_;
  mutable std::condition_variable refreshedCv_;
  uint64_t refreshes_ = 0;
  bool workerStarted_ = false;
  bool stopping_ = false;
  Duration period_{};
  Clock::time_point nextTick_{};
  std::thread worker_;
};

// Create, ending the process with the failure's text when the first fetch
// fails.
std::unique_ptr<PoliciesManager> NewPoliciesManager(
    const config::Config& config, std::string deviceIdentifier, std::string operatingSystem,
    std::string softwareVersion, std::string devicePublicIP,
    std::optional<std::string> userIdentifier, Options options = {});

}  // namespace halvoran::policies
