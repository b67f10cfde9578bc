// A file-backed stand-in for HKEY_USERS, so that runs on Linux show what the
// system proxy registration wrote.
//
// Layout under the store's directory (the agent uses <data dir>/registry):
//
//   HKEY_USERS/                       the hive; each subdirectory is a
//     <SID>/                          loaded profile, listed in byte order
//       Software/Microsoft/Windows/CurrentVersion/Internet Settings/
//         values.json                 the key's values
//   notifications.log                 one line per InternetSetOption call
//
// A key is a directory; a key's values live in its values.json:
//
//   {
//     "ProxyEnable": {"type": "REG_DWORD", "data": 1},
//     "ProxyServer": {"type": "REG_SZ", "data": "127.0.0.1:8080"}
//   }
//
// Values that are not written keep their place and content. Opening a key
// that has no directory fails, as opening a missing registry key does; a
// missing HKEY_USERS directory is a hive with no profiles. To "load" a
// profile for a demo or a test, create its Internet Settings directory:
//
//   sid=S-1-5-21-1-2-3-1001
//   key="Software/Microsoft/Windows/CurrentVersion/Internet Settings"
//   mkdir -p "$ProgramData/Halvoran/registry/HKEY_USERS/$sid/$key"
//
// (CreateUserProfile does the same). Access masks are not enforced; the
// file system's permissions apply.
#pragma once

#include <string>
#include <string_view>

#include "sysproxy/registry.h"

namespace halvoran::sysproxy {

class FileRegistry final : public Registry {
 public:
  // `dir` holds HKEY_USERS/ and notifications.log.
  explicit FileRegistry(std::string dir) : dir_(std::move(dir)) {}

  Result<std::unique_ptr<RegistryKey>> OpenUsersKey(std::string_view path,
                                                    uint32_t access) override;
  // Records the call in notifications.log ("<option> <name>"); the system
  // has nothing to notify.
  Status InternetSetOption(uint32_t option) override;

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// Creates HKEY_USERS/<sid>/Software/.../Internet Settings under `dir`.
Status CreateUserProfile(const std::string& dir, std::string_view sid);
// Path of that profile's values.json.
std::string InternetSettingsValuesPath(const std::string& dir, std::string_view sid);

}  // namespace halvoran::sysproxy
