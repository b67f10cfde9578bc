// System proxy registration: points the per-user Internet settings of every
// profile loaded under HKEY_USERS at the agent's listener on 127.0.0.1, and
// switches the proxy off again when the agent stops.
//
// Per profile, the key
//   HKEY_USERS\<SID>\Software\Microsoft\Windows\CurrentVersion\Internet Settings
// gets
//   on:  ProxyEnable=1 (REG_DWORD), ProxyServer="127.0.0.1:<port>",
//        ProxyOverride="<local>"
//   off: ProxyEnable=0; the other values stay as they are.
// A profile that cannot be opened or written is skipped with a DEBUG line;
// only a failure to list the profiles is an error. Each profile whose values
// were all written is followed by one settings-changed and one refresh
// notification.
//
// Shutdown may run any number of times, also from the fatal-exit hook: it
// takes no locks of its own and keeps no state between calls.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "config/config.h"
#include "sysproxy/registry.h"

namespace halvoran::sysproxy {

// At most this many profiles are read from HKEY_USERS.
inline constexpr size_t kMaxProfiles = 1000;
inline constexpr std::string_view kInternetSettingsSubkey =
    "\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
inline constexpr std::string_view kProxyHost = "127.0.0.1";

class SystemProxy {
 public:
  explicit SystemProxy(Registry& registry) : registry_(registry) {}

  // INFO "Running startup configuration steps...", then registers
  // 127.0.0.1:<ProxyPort> for every profile; a listing failure becomes
  // ERROR "Failed to set system proxy".
  void Startup(const config::Config& cfg);
  // INFO "Running shutdown configuration steps...", then sets ProxyEnable 0
  // for every profile; a listing failure becomes ERROR "Failed to unset
  // system proxy".
  void Shutdown();

  Status setSystemProxy(std::string_view host, std::string_view port);
  Status unsetSystemProxy();
  Result<std::vector<std::string>> getPotentialUserSIDs();
  Status notifySystemChanges();

 private:
  void startup(const config::Config& cfg);
  void shutdown();

  Registry& registry_;
};

// The same on the machine's registry (NewSystemRegistry), made on first use
// and kept for the life of the process. Call Startup once the proxy
// listens; call Shutdown on every stop request and before a fatal exit
// after Startup.
void Startup(const config::Config& cfg);
void Shutdown();

}  // namespace halvoran::sysproxy
