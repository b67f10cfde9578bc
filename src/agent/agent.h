// The agent object: builds every long-lived component in order, starts the
// proxy, registers it as the system proxy and waits for the shutdown signal.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "agent/proxy.h"
#include "agent/service.h"
#include "deviceip/device_ip_manager.h"
#include "policies/policies_manager.h"
#include "rules/rules_manager.h"
#include "tray/tray.h"
#include "platform/chan.h"

namespace halvoran::agent {

inline constexpr std::string_view kSource = "windows-endpoint-proxy";
inline constexpr std::string_view kOSName = "Windows";

struct PlatformInfo {
  std::string software_version;
  std::string source;
  std::string os_name;
};

PlatformInfo getPlatformInfo();

class halvoranAgent final : public Runnable {
 public:
  void Run(bool withSystrayIcon) override;
  void Shutdown() override;

 private:
  struct Signal {};
  // The steps of a stop request: the system proxy off, queued records sent.
  void stopSteps();
  // Runs the tray icon until it closes; false when there is no tray.
  bool createSystrayIcon();

  // The agent object lives as long as the process; so do these.
  std::unique_ptr<tray::Tray> tray_;
  platform::Chan<Signal> clicks_;
  std::mutex stoppedMu_;
  std::condition_variable stoppedCv_;
  uint64_t stopsDone_ = 0;
  // Rendezvous: the sender waits until Run (or the tray watcher) takes it.
  platform::Chan<Signal> shutdown_;
  // Built by Run; they live as long as the process.
  std::unique_ptr<deviceip::DeviceIPManager> deviceIPManager_;
  std::unique_ptr<policies::PoliciesManager> policiesManager_;
  std::unique_ptr<rules::RulesManager> rulesManager_;
  std::unique_ptr<ProxyServer> proxyServer_;
};

std::shared_ptr<halvoranAgent> NewHalvoranAgent();

}  // namespace halvoran::agent
