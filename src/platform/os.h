// Operating-system services behind one interface. The implementations live
// in posix/os.cc and windows/os.cc; CMake picks one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace halvoran::platform {

struct NetworkAdapter {
  std::string name;
  bool up = false;
  bool loopback = false;
  std::vector<uint8_t> hardware_address;
};

// Environment variable; nullopt when unset.
std::optional<std::string> GetEnv(const char* name);

// The directory that holds the data directory when "ProgramData" is unset or
// empty ("C:\ProgramData" on Windows, "/var/lib" elsewhere).
std::string DefaultProgramData();
char PathSeparator();

// Creates the directory and its parents (0755); the result says whether it
// exists afterwards.
Status MakeDirs(const std::string& path);
Result<std::string> ReadFile(const std::string& path);

// An append-only file for the log: created with mode 0644 when missing.
class AppendFile {
 public:
  virtual ~AppendFile() = default;
  virtual void Write(std::string_view data) = 0;
};
Result<std::unique_ptr<AppendFile>> OpenAppendFile(const std::string& path);

// Network adapters in the order the system lists them.
Result<std::vector<NetworkAdapter>> ListAdapters();
// The computer's (physical DNS) host name without domain.
Result<std::string> HostName();
// The operating system's version text ("%d.%d.%d Build %d" on Windows).
Result<std::string> OSVersion();

}  // namespace halvoran::platform
