#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "platform/platform.h"
#include "support/temp_dir.h"

namespace halvoran::platform {
namespace {

NetworkAdapter A(bool up, bool loopback, std::vector<uint8_t> hw) {
  NetworkAdapter a;
  a.up = up;
  a.loopback = loopback;
  a.hardware_address = std::move(hw);
  return a;
}

TEST(IdentityTest, MacAddressChoice) {
  std::vector<uint8_t> eth0 = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  std::vector<uint8_t> eth1 = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  struct Case {
    const char* name;
    std::vector<NetworkAdapter> list;
    const char* want;
  } cases[] = {
      {"first of two active", {A(true, false, eth0), A(true, false, eth1)}, "00:1a:2b:3c:4d:5e"},
      {"only loopback up", {A(true, true, eth0), A(false, false, eth1)}, ""},
      {"up without address skipped", {A(true, false, {}), A(true, false, eth1)}, "aa:bb:cc:dd:ee:ff"},
      {"down skipped", {A(false, false, eth0), A(true, false, eth1)}, "aa:bb:cc:dd:ee:ff"},
      {"none", {}, ""},
      {"one byte", {A(true, false, {0x0f})}, "0f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PickMacAddress(c.list), c.want) << c.name;
  }
}

TEST(IdentityTest, DataDirFollowsProgramData) {
  setenv("ProgramData", "/x/y", 1);
  EXPECT_EQ(DataDir(), "/x/y/Halvoran");
  setenv("ProgramData", "", 1);
  EXPECT_EQ(DataDir(), DefaultProgramData() + "/Halvoran");
  unsetenv("ProgramData");
  EXPECT_EQ(DataDir(), DefaultProgramData() + "/Halvoran");
}

TEST(IdentityTest, LoadConfigReportsPathOrDecoderError) {
  test::TempDir dir;
  setenv("ProgramData", dir.path().c_str(), 1);
  Result<config::Config> c = LoadConfig();
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.error().message().find(dir.path().string() + "/Halvoran/config.json"), std::string::npos)
      << c.error().message();
  std::filesystem::create_directories(dir.path() / "Halvoran");
  dir.Write("Halvoran/config.json", R"({"device_identifier":"abc","region":"r"})");
  c = LoadConfig();
  ASSERT_TRUE(c.ok()) << c.error().message();
  EXPECT_EQ(GetDeviceID(*c), "abc");
  unsetenv("ProgramData");
}

}  // namespace
}  // namespace halvoran::platform
