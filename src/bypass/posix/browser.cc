// The agent runs as a system service, outside any user's desktop session,
// so it has no browser of the user's to open: not supported here.
#include "bypass/browser.h"

namespace halvoran::bypass {
namespace {

class PosixBrowserOpener final : public BrowserOpener {
 public:
  bool Supported() const override { return false; }
  std::string_view OSName() const override { return "linux"; }
  Status Open(std::string_view) override { return Error("opening a browser is not supported"); }
};

}  // namespace

std::unique_ptr<BrowserOpener> NewPlatformBrowserOpener() {
  return std::make_unique<PosixBrowserOpener>();
}

}  // namespace halvoran::bypass
