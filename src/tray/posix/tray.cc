// No notification area here: the agent runs without a tray icon.
#include "tray/tray.h"

namespace halvoran::tray {

Result<std::unique_ptr<Tray>> NewTray() {
  return Error("system tray is not available on this system");
}

}  // namespace halvoran::tray
