/*
 * Points the per-user Internet settings of each HKEY_USERS subkey at the local proxy on startup
 * and switches them off on shutdown, all through a Registry reference. Startup and Shutdown log a
 * line and call setSystemProxy or unsetSystemProxy. Each of those lists the subkeys with
 * getPotentialUserSIDs, opens every SID's settings key with full access, writes the values in a
 * fixed order and then calls notifySystemChanges. Only a listing failure is returned as an error;
 * a failing profile gives a DEBUG line and the loop moves on. The free functions at the end go
 * through one lazily built SystemProxy on the machine's registry.
 */
#include "sysproxy/sysproxy.h"

#include <memory>
#include <optional>
#include <string>

#include "base/log.h"

namespace halvoran::sysproxy {

namespace {

// Builds a path relative to HKEY_USERS: "S-1-5-21-1-2-3-1001" becomes
// "S-1-5-21-1-2-3-1001\Software\Microsoft\Windows\CurrentVersion\Internet Settings".
std::string settingsPath(const std::string& sid) {
  return sid + std::string(kInternetSettingsSubkey);
}

// "<prefix><sid>: <err>" as a DEBUG line without attributes.
void debugLine(std::string_view prefix, const std::string& sid, const Error& err) {
  // The level is checked first so that the line is only built when DEBUG output is kept.
  if (!log::Enabled(log::Level::kDebug)) return;
  std::string line(prefix);
  line += sid;
  line += ": ";
  line += err.message();
  log::Debug(line);
}

}  // namespace

void SystemProxy::Startup(const config::Config& cfg) {
  log::Info("Running startup configuration steps...");
  startup(cfg);
}

void SystemProxy::startup(const config::Config& cfg) {
  Status s = setSystemProxy(kProxyHost, std::to_string(cfg.GetProxyPort()));
  if (!s) log::Error("Failed to set system proxy", {{"err", s.error()}});
}

void SystemProxy::Shutdown() {
  log::Info("Running shutdown configuration steps...");
  shutdown();
}

void SystemProxy::shutdown() {
  Status s = unsetSystemProxy();
  if (!s) log::Error("Failed to unset system proxy", {{"err", s.error()}});
}

Result<std::vector<std::string>> SystemProxy::getPotentialUserSIDs() {
  Result<std::unique_ptr<RegistryKey>> users = registry_.OpenUsersKey("", kKeyRead);
  if (!users) return Error::Wrap("opening key", users.error());
  std::vector<std::string> sids;
  // Listing stops at the first index that returns nullopt, or after kMaxProfiles names. An error
  // at any index discards the names gathered so far and fails the whole listing. Every subkey name
  // is taken as it is; a name that has no settings key simply fails to open in the callers.
  for (uint32_t i = 0; i < kMaxProfiles; i++) {
    Result<std::optional<std::string>> name = (*users)->EnumSubkey(i);
    if (!name) return Error::Wrap("reading subkey names", name.error());
    if (!name->has_value()) break;
    sids.push_back(std::move(**name));
  }
  return sids;
}

Status SystemProxy::setSystemProxy(std::string_view host, std::string_view port) {
  Result<std::vector<std::string>> sids = getPotentialUserSIDs();
  if (!sids) return Error::Wrap("listing potential user SIDs", sids.error());
  std::string server = std::string(host) + ":" + std::string(port);
  for (const std::string& sid : *sids) {
    Result<std::unique_ptr<RegistryKey>> key =
        registry_.OpenUsersKey(settingsPath(sid), kKeyAllAccess);
    if (!key) {
      debugLine("Failed to open internet settings for ", sid, key.error());
      continue;
    }
    // The first write that fails skips the rest of this profile, its notification included. The
    // values written before it stay, for example ProxyEnable=1 without a new ProxyServer.
    if (Status s = (*key)->SetDWORD("ProxyEnable", 1); !s) {
      debugLine("Failed to set ProxyEnable for user ", sid, s.error());
      continue;
    }
    if (Status s = (*key)->SetString("ProxyServer", server); !s) {
      debugLine("Failed to set ProxyServer for user ", sid, s.error());
      continue;
    }
    if (Status s = (*key)->SetString("ProxyOverride", "<local>"); !s) {
      debugLine("Failed to set ProxyOverride for user ", sid, s.error());
      continue;
    }
    // A failed notification is only logged; the loop goes on and the call still returns Ok.
    if (Status s = notifySystemChanges(); !s) {
      debugLine("Failed to notify system of proxy changes for user ", sid, s.error());
    }
    // The key closes here, when `key` goes out of scope.
  }
  return Status::Ok();
}

Status SystemProxy::unsetSystemProxy() {
  Result<std::vector<std::string>> sids = getPotentialUserSIDs();
  // The listing error is returned as it is, without a wrapping context.
  if (!sids) return sids.error();
  for (const std::string& sid : *sids) {
    Result<std::unique_ptr<RegistryKey>> key =
        registry_.OpenUsersKey(settingsPath(sid), kKeyAllAccess);
    if (!key) {
      debugLine("Failed to open internet settings for ", sid, key.error());
      continue;
    }
    if (Status s = (*key)->SetDWORD("ProxyEnable", 0); !s) {
      debugLine("Failed to set ProxyEnable for user ", sid, s.error());
      continue;
    }
    if (Status s = notifySystemChanges(); !s) {
      debugLine("Failed to notify system of proxy changes for user ", sid, s.error());
    }
  }
  return Status::Ok();
}

Status SystemProxy::notifySystemChanges() {
  // Refresh is sent only after SettingsChanged has succeeded; if the first call fails, the second
  // is not made.
  if (Status s = registry_.InternetSetOption(kInternetOptionSettingsChanged); !s) {
    return Error::Wrap("InternetSetOption(SettingsChanged) failed", s.error());
  }
  if (Status s = registry_.InternetSetOption(kInternetOptionRefresh); !s) {
    return Error::Wrap("InternetSetOption(Refresh) failed", s.error());
  }
  return Status::Ok();
}

namespace {

// Made on first use and never destroyed, so that a fatal exit from any
// thread, also during static destruction, finds it intact.
SystemProxy& processProxy() {
  // The static's initializer runs once, even when threads race on the first call. The registry is
  // released from its unique_ptr, so it and the SystemProxy that refers to it are never freed.
  static SystemProxy* proxy = [] {
    Registry* registry = NewSystemRegistry().release();
    return new SystemProxy(*registry);
  }();
  return *proxy;
}

}  // namespace

void Startup(const config::Config& cfg) { processProxy().Startup(cfg); }
void Shutdown() { processProxy().Shutdown(); }

}  // namespace halvoran::sysproxy
