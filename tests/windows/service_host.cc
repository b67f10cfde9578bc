// halvoran-test-service: a service program on the platform layer's service
// control facility, for the facility's tests. Its handler follows the
// agent's sequence (StartPending, Running accepting Stop and Shutdown; Stop
// or Shutdown: StopPending, Stopped; Interrogate: the status that came with
// the request) and records what it saw, one line each, in the file named by
// its first start argument or, as a service, its first program argument.
#include <cstdio>
#include <string>
#include <thread>

#include "platform/os.h"
#include "platform/service.h"

namespace {

using namespace halvoran::platform;

std::unique_ptr<AppendFile> g_events;

void Event(const std::string& line) {
  if (g_events) g_events->Write(line + "\n");
}

class TestHandler final : public ServiceHandler {
 public:
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args,
                                    Chan<ChangeRequest>& requests,
                                    Chan<ServiceStatus>& status) override {
    Event("execute " + (args.empty() ? std::string() : args.front()));
    status.Send({ServiceState::kStartPending, 0, 0, 0, 0});
    status.Send({ServiceState::kRunning, kAcceptStop | kAcceptShutdown, 0, 0, 0});
    for (;;) {
      std::optional<ChangeRequest> r = requests.Receive();
      if (!r) return {false, 0};
      Event("request " + std::to_string(static_cast<uint32_t>(r->cmd)) + " current " +
            std::to_string(static_cast<uint32_t>(r->current_status.state)));
      switch (r->cmd) {
        case ServiceCmd::kStop:
        case ServiceCmd::kShutdown:
          status.Send({ServiceState::kStopPending, 0, 0, 0, 0});
          Event("stopped");
          status.Send({ServiceState::kStopped, 0, 0, 0, 0});
          break;
        case ServiceCmd::kInterrogate:
          status.Send(r->current_status);
          break;
        default:
          break;
      }
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: halvoran-test-service EVENTS-FILE\n");
    return 2;
  }
  auto f = OpenAppendFile(argv[1]);
  if (!f) {
    std::fprintf(stderr, "%s\n", f.error().message().c_str());
    return 1;
  }
  g_events = std::move(*f);
  TestHandler handler;
  halvoran::Result<bool> is_service = IsService();
  Event(std::string("is_service ") + (is_service.ok() ? (*is_service ? "yes" : "no") : "error"));
  halvoran::Status s = is_service.ok() && *is_service
                           ? RunService("HalvoranTestService", handler)
                           : RunConsole("HalvoranTestService", handler);
  Event(std::string("returned ") + (s.ok() ? "ok" : s.error().message()));
  return 0;
}
