// The agent runs as a Windows service in session 0, which has no desktop the
// user can see; a browser started from there would not reach the user. Until
// the agent has a helper in the user's session, opening is not supported.
#include "bypass/browser.h"

namespace halvoran::bypass {
namespace {

class WindowsBrowserOpener final : public BrowserOpener {
 public:
  bool Supported() const override { return false; }
  std::string_view OSName() const override { return "windows"; }
  Status Open(std::string_view) override { return Error("opening a browser is not supported"); }
};

}  // namespace

std::unique_ptr<BrowserOpener> NewPlatformBrowserOpener() {
  return std::make_unique<WindowsBrowserOpener>();
}

}  // namespace halvoran::bypass
