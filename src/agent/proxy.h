// The agent's proxy set-up: the engine with the device CA, the interception
// choice, the bypass manager, the request and response handlers, and the
// listener.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "agent/onrequest.h"
#include "agent/transparent.h"
#include "bypass/bypassmanager.h"
#include "config/config.h"
#include "deviceip/device_ip_manager.h"
#include "mitm/proxy.h"
#include "policies/policies_manager.h"
#include "rules/rules_manager.h"

namespace halvoran::agent {

// Everything setupProxy builds; it lives as long as the process.
struct ProxyServer {
  std::unique_ptr<mitm::Proxy> proxy;
  std::unique_ptr<bypass::BypassManager> bypassManager;
  std::shared_ptr<void> responseHandling;  // the response handler's state (batcher)
  // Runs on a stop request after the system proxy is off (sends what the
  // batcher holds, within a few seconds).
  std::function<void()> onStop;
  // Transparent mode's HTTPS listener (null in proxy mode); declared after
  // the proxy so that it stops first.
  std::unique_ptr<HttpsListener> httpsListener;
  uint16_t port = 0;
};

// Loads the CA (fatal "Failed to load CA Cert" when it cannot) and makes it
// the proxy's signer.
void setCA(mitm::Proxy& proxy);

// One CONNECT handler: intercept the hosts the rules name, tunnel the rest.
void setupProxyMode(mitm::Proxy& proxy, rules::RulesManager& rulesManager);

// Builds and starts the proxy; returns once the listener accepts. A listener
// that cannot listen, or stops, ends the process with status 1.
std::unique_ptr<ProxyServer> setupProxy(rules::RulesManager& rulesManager,
                                        policies::PoliciesManager& policiesManager,
                                        std::string source, std::string userIdentifier,
                                        std::string softwareVersion,
                                        deviceip::DeviceIPManager& deviceIPManager,
                                        config::Config config);

}  // namespace halvoran::agent
