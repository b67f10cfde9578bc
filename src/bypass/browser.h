// Opening an address in the signed-in user's default browser: a platform
// hook, chosen at build time (posix/ or windows/).
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"

namespace halvoran::bypass {

class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  // False where this build cannot open a browser for the user.
  virtual bool Supported() const = 0;
  // The operating system's name, for log records ("linux", "windows").
  virtual std::string_view OSName() const = 0;
  // Opens `url`. The error text must not contain the address.
  virtual Status Open(std::string_view url) = 0;
};

// The implementation for the platform this program was built for.
std::unique_ptr<BrowserOpener> NewPlatformBrowserOpener();

}  // namespace halvoran::bypass
