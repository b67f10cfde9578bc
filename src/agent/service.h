// The service handler: reports the service states, runs the agent, and turns
// Stop and Shutdown requests into the agent's shutdown signal.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "platform/service.h"

namespace halvoran::agent {

// What the handler drives; the real agent, or a stand-in in tests.
class Runnable {
 public:
  virtual ~Runnable() = default;
  virtual void Run(bool withSystrayIcon) = 0;
  virtual void Shutdown() = 0;
};

class halvoranService final : public platform::ServiceHandler {
 public:
  using AgentFactory = std::function<std::shared_ptr<Runnable>()>;

  explicit halvoranService(AgentFactory factory,
                           std::chrono::milliseconds start_delay = std::chrono::milliseconds(500))
      : factory_(std::move(factory)), start_delay_(start_delay) {}

  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args,
                                    platform::Chan<platform::ChangeRequest>& requests,
                                    platform::Chan<platform::ServiceStatus>& status) override;

  // Waits for the control-request task, which ends when the facility closes
  // the request queue.
  void JoinControlTask() {
    if (control_.joinable()) control_.join();
  }
  ~halvoranService() override {
    if (control_.joinable()) control_.detach();
  }

 private:
  std::thread control_;
  AgentFactory factory_;
  std::chrono::milliseconds start_delay_;
};

}  // namespace halvoran::agent
