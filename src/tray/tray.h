// The tray icon facility: a notification-area icon with a menu, run by a
// window message loop on the calling thread.
//
//   Result<std::unique_ptr<tray::Tray>> t = tray::NewTray();
//   if (!t) { /* no tray here: log t.error() and go on without one */ }
//   (*t)->Run([&] {
//     (*t)->SetIcon(tray::HalvoranIcon());
//     tray::MenuItem& item = (*t)->AddMenuItem("Restart Halvoran Agent",
//                                              "Restart the Halvoran Agent");
//     item.OnClicked([&] { /* hand over to the watcher */ });
//   }, [] {});
//
// Windows has the real facility (windows/tray.cc); on other systems NewTray
// reports that no tray is available.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "base/result.h"

namespace halvoran::tray {

class MenuItem {
 public:
  virtual ~MenuItem() = default;
  // Runs `fn` on the message loop's thread for every click; keep it short
  // (hand the click over to another task).
  virtual void OnClicked(std::function<void()> fn) = 0;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Shows the icon and runs the message loop on the calling thread. Calls
  // `on_ready` on that thread once the icon exists, and `on_exit` after the
  // loop has ended and the icon is gone, before returning. Returns after
  // Quit, or with an error when the icon cannot be created.
  virtual Status Run(std::function<void()> on_ready, std::function<void()> on_exit) = 0;
  // Sets the icon image from the bytes of an ICO file; the size that suits
  // the notification area is taken from it. Call from `on_ready` or later.
  virtual Status SetIcon(std::span<const uint8_t> ico) = 0;
  // Adds an item to the icon's menu. Call from `on_ready` or later. The
  // item lives as long as the tray.
  virtual MenuItem& AddMenuItem(std::string_view title, std::string_view tooltip) = 0;
  // Asks the loop to end; safe from any thread, also before Run has
  // started. Only the first call has an effect.
  virtual void Quit() = 0;
};

// The system's tray; an error when this system has none.
Result<std::unique_ptr<Tray>> NewTray();

// The agent's icon: an ICO file with the sizes 16, 24, 32, 48, 64, 96, 128
// and 256, 32 bits per pixel, uncompressed bitmaps. Generated at build time
// by halvoran-icongen.
extern const unsigned char halvoranIcon[];
extern const std::size_t halvoranIconSize;
inline std::span<const uint8_t> HalvoranIcon() {
  return {reinterpret_cast<const uint8_t*>(halvoranIcon), halvoranIconSize};
}

}  // namespace halvoran::tray
