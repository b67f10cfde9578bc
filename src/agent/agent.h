// The agent object: builds every long-lived component in order, starts the
// proxy, registers it as the system proxy and waits for the shutdown signal.
#pragma once

#include <memory>
#include <string>

#include "agent/proxy.h"
#include "agent/service.h"
#include "deviceip/device_ip_manager.h"
#include "policies/policies_manager.h"
#include "rules/rules_manager.h"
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
