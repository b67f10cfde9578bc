// The bypass state of the agent and its local HTTP API.
//
// The manager remembers which AI services the user has let through (bypass
// marks, by consumption name), keeps bypass requests waiting behind
// one-time tokens, and serves two routes on the loopback addresses:
//
//   /bypass      POST {"consumption_name": "...", "bypassed": true|false}
//                sets or clears a mark; OPTIONS answers CORS pre-flights.
//                A request with an Origin header is served only for the
//                origins the agent shows the bypass page on (see
//                IsAllowedOrigin); others get 403 and change nothing.
//   /bypasspage  GET ?token=... shows a waiting request's bypass page, once.
//
// All state is in memory and lives as long as the manager.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "bypass/browser.h"
#include "bypass/concurrent_map.h"
#include "bypass/server.h"

namespace halvoran::bypass {

// A bypass request waiting for the user to open its page.
struct PendingBypass {
  std::string consumptionName;
  std::string consumptionType;
  std::string uiMessage;
  std::string originalDestination;
};

// The least time between two offers of the bypass page for one service.
inline constexpr std::chrono::seconds kBypassOfferInterval{30};

struct BypassManagerOptions {
  std::shared_ptr<Clock> clock = SystemClock::Shared();
  // Default: the platform's.
  std::shared_ptr<BrowserOpener> browser;
  // True for a host (lower case, no port) whose intercepted pages may show
  // the bypass page: a host the rules document names, or a sub-domain of
  // one. Unset: only the local API's own pages may call it.
  std::function<bool(std::string_view host)> is_served_host;
  ServerOptions server;
};

class BypassManager {
 public:
  // Starts the local API on `api_port` (0: any free port); fails when it
  // cannot listen.
  static Result<std::unique_ptr<BypassManager>> Start(int64_t api_port,
                                                      BypassManagerOptions options = {});
  ~BypassManager();

  bool IsBypassed(std::string_view consumption_name) const;
  void SetBypass(std::string_view consumption_name, bool bypassed);
  // Stores the request under a new random token and returns the token.
  std::string CreatePendingBypassToken(std::string_view consumption_name,
                                       std::string_view consumption_type,
                                       std::string_view ui_message,
                                       std::string_view original_destination);
  // Offers the bypass page to the user, at most once per
  // kBypassOfferInterval for each consumption name.
  void OpenBypassPageInDefaultBrowser(std::string_view consumption_name,
                                      std::string_view consumption_type,
                                      std::string_view ui_message,
                                      std::string_view original_destination);

  // The port the local API listens on.
  int64_t APIPort() const { return apiPort_; }

  // Answers one local API request (the server calls this).
  ApiResponse HandleAPIRequest(const ApiRequest& request);

 private:
  BypassManager(int64_t api_port, BypassManagerOptions options);
  ApiResponse handleBypass(const ApiRequest& request);
  ApiResponse handleBypassPage(const ApiRequest& request);

  BypassManagerOptions options_;
  ConcurrentMap<bool> bypassedConsumptionTypes_;
  ConcurrentMap<PendingBypass> pendingBypassRequests_;
  ConcurrentMap<Clock::time_point> lastBypassRequestByConsumptionName_;
  std::unique_ptr<LocalServer> server_;
  int64_t apiPort_;
};

// Creates the manager for the agent; a local API that cannot listen ends the
// process with a fatal error.
std::unique_ptr<BypassManager> NewBypassManager(int64_t api_port,
                                                BypassManagerOptions options = {});

}  // namespace halvoran::bypass
