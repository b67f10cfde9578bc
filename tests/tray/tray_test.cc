// Without a notification area the facility says so, so that the agent can
// log it and run without the icon.
#include "tray/tray.h"

#include <gtest/gtest.h>

namespace halvoran::tray {
namespace {

TEST(TrayTest, UnavailableHere) {
  Result<std::unique_ptr<Tray>> t = NewTray();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().message(), "system tray is not available on this system");
}

}  // namespace
}  // namespace halvoran::tray
