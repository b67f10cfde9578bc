// Owns the rules document inside the agent: fetched from the rules endpoint
// at construction (the agent cannot run without it), refreshed in the
// background once older than its time to live, and handing its constants on
// to the public IP manager and the policies manager after every fetch.
//
// Readers never wait for the network: a read of a stale document starts at
// most one background fetch and goes on with the document it has. A failed
// background fetch leaves the document stale, so the next read tries again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/duration.h"
#include "base/http_client.h"
#include "base/result.h"
#include "config/config.h"
#include "deviceip/device_ip_manager.h"
#include "policies/policies_manager.h"
#include "rules/rules.h"

namespace halvoran::rules {

// Time limit for one request to the rules endpoint.
inline constexpr std::chrono::seconds kRulesRequestTimeout{10};

// Dependencies; empty members get the production ones.
struct Options {
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<Clock> clock;
};

// Milliseconds from a document or the configuration as a duration; values
// beyond the range of a duration are held at its ends.
Duration MillisToDuration(int64_t ms);

class RulesManager {
 public:
  // Builds the manager and fetches the first document; its failure is
  // returned. Both managers must outlive this one.
  static Result<std::unique_ptr<RulesManager>> Create(const config::Config& config,
                                                      deviceip::DeviceIPManager& deviceIPManager,
                                                      policies::PoliciesManager& policiesManager,
                                                      Options options = {});

  // Waits for a background fetch in progress.
  ~RulesManager();
  RulesManager(const RulesManager&) = delete;
  RulesManager& operator=(const RulesManager&) = delete;

  // Whether a CONNECT to `host` (with or without a port) is intercepted:
  // only when a pattern's host name equals the normalised host exactly.
  bool ShouldMITMHost(std::string_view host);

  // Classifies the request on the current document.
  ClassificationResult ClassifyRequest(const Request& req);
  // The same, taking the body over (Classifier::Classify(Request&&)).
  ClassificationResult ClassifyRequest(Request&& req);

  // The batch limits of the current document, unchanged (zero included).
  int64_t GetLogBatchMaxSize();
  int64_t GetLogBatchMaxItems();
  Duration GetLogBatchMaxAge();

  // The current document, starting a background refresh first when it is
  // stale. The caller may keep using it after a refresh has replaced it.
  std::shared_ptr<const Rules> getRules();

  // The lifetime in force and when the current document was fetched.
  Duration RulesTTL() const;
  Clock::time_point RulesLastFetched() const;

  // Waits until `n` background fetches have ended in all (installed or
  // failed); false when `limit` passes first.
  bool WaitForRefreshes(uint64_t n, std::chrono::milliseconds limit) const;

  // Starts no further background fetch and waits for one in progress.
  // Production never calls it.
  void Stop();

 private:
  RulesManager(const config::Config& config, deviceip::DeviceIPManager& deviceIPManager,
               policies::PoliciesManager& policiesManager, Options options);

  std::shared_ptr<const Classifier> current();
  void refreshRules();
  Status fetchRulesFromHalvoran();

  std::shared_ptr<const Classifier> rules_;
  Clock::time_point rulesLastFetched_{};
  Duration rulesTTL_{};
  bool rulesTTLOverridden_ = false;
  const std::string GetRulesURL_;
  mutable std::shared_mutex rulesMutex_;
  std::atomic<bool> fetchingRules_{false};
  deviceip::DeviceIPManager& deviceIPManager_;
  policies::PoliciesManager& policiesManager_;

  std::shared_ptr<HttpClient> http_;
  std::shared_ptr<Clock> clock_;

  // The background fetch task; the handle is touched only under
  // refreshMutex_, which is never held while fetching.
  std::mutex refreshMutex_;
  std::thread refreshThread_;
  bool stopping_ = false;
  mutable std::mutex refreshedMutex_;
  mutable std::condition_variable refreshedCv_;
  uint64_t refreshes_ = 0;
};

// Create, ending the process with "Failed to fetch rules from Halvoran, err:
// ..." when the first fetch fails.
std::unique_ptr<RulesManager> NewRulesManager(const config::Config& config,
                                              deviceip::DeviceIPManager& deviceIPManager,
                                              policies::PoliciesManager& policiesManager,
                                              Options options = {});

}  // namespace halvoran::rules
