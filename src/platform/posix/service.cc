// Linux service control: a console runner driven by signals, and service mode
// under systemd, where status reports become sd_notify messages.
#include "platform/service.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/os.h"

namespace halvoran::platform {
namespace {

void Notify(const std::string& message) {
  std::optional<std::string> path = GetEnv("NOTIFY_SOCKET");
  if (!path || path->empty() || path->size() >= sizeof(sockaddr_un::sun_path)) return;
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path->data(), path->size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = 0;  // abstract namespace
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path->size());
  ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
  ::close(fd);
}

std::string NotifyText(const ServiceStatus& s) {
  switch (s.state) {
    case ServiceState::kStartPending: return "STATUS=Starting";
    case ServiceState::kRunning: return "READY=1\nSTATUS=Running";
    case ServiceState::kStopPending: return "STOPPING=1\nSTATUS=Stopping";
    case ServiceState::kStopped: return "STATUS=Stopped";
  }
  return "";
}

// Shared by both runners: keeps the last status report, turns signals into
// Stop requests, and ends the process after Stopped when asked to.
class Runner {
 public:
  Runner(bool service) : service_(service) {}

  Status Run(const std::string& name, ServiceHandler& handler) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    // Every thread started from here on inherits the mask, so only the
    // signal thread below sees these signals.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    std::thread status_thread([this] { StatusLoop(); });
    status_thread.detach();
    std::thread signal_thread([this, set] { SignalLoop(set); });
    signal_thread.detach();

    auto [specific, code] = handler.Execute({name}, requests_, status_);
    (void)specific;
    ServiceStatus stopped;
    stopped.state = ServiceState::kStopped;
    stopped.exit_code = code;
    if (service_) Notify(NotifyText(stopped));
    return Status::Ok();
  }

 private:
  void StatusLoop() {
    for (;;) {
      std::optional<ServiceStatus> s = status_.Receive();
      if (!s) return;
      bool end = false;
      {
        std::lock_guard<std::mutex> lock(mu_);
        last_ = *s;
        end = s->state == ServiceState::kStopped && end_after_stop_;
      }
      if (service_) Notify(NotifyText(*s));
      if (end) {
        std::fflush(nullptr);
        std::_Exit(static_cast<int>(s->exit_code));
      }
    }
  }

  void SignalLoop(sigset_t set) {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      ServiceStatus current;
      {
        std::lock_guard<std::mutex> lock(mu_);
        // An interrupt in the console stops the agent but keeps the process;
        // a termination or hang-up ends it once Stopped is reported.
        if (sig != SIGINT || service_) end_after_stop_ = true;
        current = last_;
      }
      requests_.Send(ChangeRequest{ServiceCmd::kStop, current});
    }
  }

  bool service_;
  Chan<ChangeRequest> requests_;
  Chan<ServiceStatus> status_;
  std::mutex mu_;
  ServiceStatus last_;
  bool end_after_stop_ = false;
};

}  // namespace

Result<bool> IsService() {
  std::optional<std::string> s = GetEnv("NOTIFY_SOCKET");
  return s.has_value() && !s->empty();
}

Status RunService(const std::string& name, ServiceHandler& handler) {
  // Lives until the process ends: its threads keep serving signals.
  static Runner* runner = new Runner(true);
  return runner->Run(name, handler);
}

Status RunConsole(const std::string& name, ServiceHandler& handler) {
  static Runner* runner = new Runner(false);
  return runner->Run(name, handler);
}

}  // namespace halvoran::platform
