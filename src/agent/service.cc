#include "agent/service.h"

#include <thread>

#include "base/log.h"

namespace halvoran::agent {

using platform::ChangeRequest;
using platform::ServiceCmd;
using platform::ServiceState;
using platform::ServiceStatus;

namespace {
ServiceStatus Report(ServiceState state, uint32_t accepts = 0) {
  ServiceStatus s;
  s.state = state;
  s.accepts = accepts;
  return s;
}

void ControlRequests(platform::Chan<ChangeRequest>& requests,
                     platform::Chan<ServiceStatus>& status, std::shared_ptr<Runnable> agent) {
  for (;;) {
    std::optional<ChangeRequest> r = requests.Receive();
    if (!r) return;
    switch (r->cmd) {
      case ServiceCmd::kStop:
      case ServiceCmd::kShutdown:
        log::Info("HalvoranAgent service stopping");
        status.Send(Report(ServiceState::kStopPending));
        agent->Shutdown();
        log::Info("HalvoranAgent service stopped");
        status.Send(Report(ServiceState::kStopped));
        break;
      case ServiceCmd::kInterrogate:
        status.Send(r->current_status);
        break;
      default:
        break;
    }
  }
}
}  // namespace

std::pair<bool, uint32_t> halvoranService::Execute(const std::vector<std::string>&,
                                                   platform::Chan<ChangeRequest>& requests,
                                                   platform::Chan<ServiceStatus>& status) {
  status.Send(Report(ServiceState::kStartPending));
  log::Info("HalvoranAgent service starting");
  std::this_thread::sleep_for(start_delay_);
  status.Send(Report(ServiceState::kRunning, platform::kAcceptStop | platform::kAcceptShutdown));
  log::Info("HalvoranAgent service running");

  std::shared_ptr<Runnable> agent = factory_();
  // The control task lives as long as the request queue; the facility
  // closes the queue when it stops delivering.
  control_ = std::thread(ControlRequests, std::ref(requests), std::ref(status), agent);
  agent->Run(false);
  return {false, 0};
}

}  // namespace halvoran::agent
