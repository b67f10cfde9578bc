// The registry seam used by the system proxy registration: the few registry
// operations under HKEY_USERS and the Internet-settings change notification.
//
// Windows (windows/registry.cc) uses the registry functions and
// InternetSetOptionW from Wininet.dll in the system directory. Linux
// (posix/registry.cc) keeps a file-backed store under the data directory;
// see posix/file_registry.h for its layout.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace halvoran::sysproxy {

// Access masks as the registry functions take them.
inline constexpr uint32_t kKeyRead = 0x20019;
inline constexpr uint32_t kKeyAllAccess = 0xF003F;

// InternetSetOptionW options.
inline constexpr uint32_t kInternetOptionRefresh = 37;
inline constexpr uint32_t kInternetOptionSettingsChanged = 39;

// An open key. Destroying it closes the key.
class RegistryKey {
 public:
  virtual ~RegistryKey() = default;
  // Name of the subkey at `index`; nullopt once the list has ended.
  virtual Result<std::optional<std::string>> EnumSubkey(uint32_t index) = 0;
  // REG_DWORD, 4 bytes little-endian.
  virtual Status SetDWORD(std::string_view name, uint32_t value) = 0;
  // REG_SZ.
  virtual Status SetString(std::string_view name, std::string_view value) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Opens HKEY_USERS\`path` with `access`; the empty path opens HKEY_USERS
  // itself. Path components are separated by backslashes.
  virtual Result<std::unique_ptr<RegistryKey>> OpenUsersKey(std::string_view path,
                                                            uint32_t access) = 0;
  // InternetSetOptionW(NULL, option, NULL, 0). The error text is the
  // system's message for the error code the call left.
  virtual Status InternetSetOption(uint32_t option) = 0;
};

// The machine's registry: the Win32 registry on Windows, the file-backed
// store under the data directory elsewhere. Never fails to construct; a
// missing facility shows up as errors of the operations.
std::unique_ptr<Registry> NewSystemRegistry();

}  // namespace halvoran::sysproxy
