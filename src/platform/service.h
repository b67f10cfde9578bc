// The service control facility: a Windows service dispatcher (or, on Linux,
// systemd's notify protocol) and a console runner, both driving a Handler
// through rendezvous queues of change requests and status reports.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/chan.h"

namespace halvoran::platform {

enum class ServiceState : uint32_t { kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4 };

inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptShutdown = 4;

enum class ServiceCmd : uint32_t {
  kStop = 1,
  kPause = 2,
  kContinue = 3,
  kInterrogate = 4,
  kShutdown = 5,
};

struct ServiceStatus {
  ServiceState state = ServiceState::kStopped;
  uint32_t accepts = 0;
  uint32_t check_point = 0;
  uint32_t wait_hint = 0;
  uint32_t exit_code = 0;
  bool operator==(const ServiceStatus&) const = default;
};

struct ChangeRequest {
  ServiceCmd cmd;
  ServiceStatus current_status;
};

class ServiceHandler {
 public:
  virtual ~ServiceHandler() = default;
  // Returns (exit code is service-specific, exit code).
  virtual std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args,
                                            Chan<ChangeRequest>& requests,
                                            Chan<ServiceStatus>& status) = 0;
};

// Whether the service control manager (systemd on Linux) started us.
Result<bool> IsService();
// Runs the handler under the service control manager; returns after Stopped.
Status RunService(const std::string& name, ServiceHandler& handler);
// Runs the handler in the console; console signals become Stop requests.
Status RunConsole(const std::string& name, ServiceHandler& handler);

}  // namespace halvoran::platform
