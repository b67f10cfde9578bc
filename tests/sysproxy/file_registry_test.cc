// The Linux file-backed registry: real files in a temporary directory, and
// the registration logic running over it.
#include "sysproxy/posix/file_registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "support/captured_log.h"
#include "support/temp_dir.h"
#include "sysproxy/sysproxy.h"

namespace halvoran::sysproxy {
namespace {

namespace fs = std::filesystem;

// A missing or unparsable file records a test failure and yields a default json::Value, so the
// calling test reaches its other checks.
json::Value readJson(const std::string& path) {
  Result<json::Value> v = json::Parse(test::ReadFile(path));
  EXPECT_TRUE(v.ok()) << path << ": " << (v.ok() ? "" : v.error().message());
  return v.ok() ? *v : json::Value();
}

// (type, data as text) of one value in a values.json document.
std::pair<std::string, std::string> valueOf(const json::Value& doc, std::string_view name) {
  // A missing value gives ("", "") and one lacking type or data gives ("?", "?"); numeric data
  // becomes decimal text so DWORDs and strings compare alike.
  const json::Value* v = doc.Find(name);
  if (v == nullptr) return {"", ""};
  const json::Value* type = v->Find("type");
  const json::Value* data = v->Find("data");
  if (type == nullptr || data == nullptr) return {"?", "?"};
  return {type->as_string(),
          data->is_string() ? data->as_string() : std::to_string(data->as_int())};
}

// Names come in the order doc.members() yields them, which the test uses to check where values
// were placed.
std::vector<std::string> memberNames(const json::Value& doc) {
  std::vector<std::string> names;
  for (const auto& m : doc.members()) names.push_back(m.first);
  return names;
}

TEST(FileRegistryTest, RegistersAndUnregistersEveryLoadedProfile) {
  test::TempDir dir;
  std::string root = dir.path().string();
  for (const char* sid : {"S-1-5-21-42-1001", "S-1-5-18"}) {
    ASSERT_TRUE(CreateUserProfile(root, sid).ok());
  }
  // A class hive has no Internet Settings key.
  fs::create_directories(dir.path() / "HKEY_USERS" / "S-1-5-21-42-1001_Classes");
  // An earlier value of the user's own survives with its place.
  std::string user_values = InternetSettingsValuesPath(root, "S-1-5-21-42-1001");
  // Write takes a name relative to the temporary directory, so the absolute values path is made
  // relative first.
  dir.Write(fs::relative(user_values, dir.path()).string(),
            R"({"AutoConfigURL": {"type": "REG_SZ", "data": "http://wpad/proxy.pac"},
                "ProxyServer": {"type": "REG_SZ", "data": "corp:3128"}})");

  FileRegistry reg(root);
  SystemProxy proxy(reg);
  test::CapturedLog log;
  config::Config cfg;
  cfg.ProxyPort = 8089;
  proxy.Startup(cfg);

  for (const char* sid : {"S-1-5-21-42-1001", "S-1-5-18"}) {
    SCOPED_TRACE(sid);
    json::Value doc = readJson(InternetSettingsValuesPath(root, sid));
    EXPECT_EQ(valueOf(doc, "ProxyEnable"),
              std::make_pair(std::string("REG_DWORD"), std::string("1")));
    EXPECT_EQ(valueOf(doc, "ProxyServer"),
              std::make_pair(std::string("REG_SZ"), std::string("127.0.0.1:8089")));
    EXPECT_EQ(valueOf(doc, "ProxyOverride"),
              std::make_pair(std::string("REG_SZ"), std::string("<local>")));
  }
  json::Value user = readJson(user_values);
  // ProxyServer keeps its earlier place although its data was replaced, and the two new values
  // follow in the order Startup sets them.
  EXPECT_EQ(memberNames(user), (std::vector<std::string>{"AutoConfigURL", "ProxyServer",
                                                         "ProxyEnable", "ProxyOverride"}));
  EXPECT_EQ(valueOf(user, "AutoConfigURL").second, "http://wpad/proxy.pac");
  // The _Classes directory is listed like a profile, and the failed open of its Internet Settings
  // path is logged exactly once, with the full file path.
  EXPECT_EQ(log.Count("Failed to open internet settings for S-1-5-21-42-1001_Classes: open " +
                      (dir.path() / "HKEY_USERS" / "S-1-5-21-42-1001_Classes" / "Software" /
                       "Microsoft" / "Windows" / "CurrentVersion" / "Internet Settings")
                          .string() +
                      ": no such key"),
            1u);
  // Two profiles written: two pairs, settings-changed first.
  EXPECT_EQ(dir.Read("notifications.log"),
            "39 SettingsChanged\n37 Refresh\n39 SettingsChanged\n37 Refresh\n");

  // Shutdown sets only ProxyEnable to 0; ProxyServer and ProxyOverride keep what Startup wrote.
  proxy.Shutdown();
  for (const char* sid : {"S-1-5-21-42-1001", "S-1-5-18"}) {
    json::Value doc = readJson(InternetSettingsValuesPath(root, sid));
    EXPECT_EQ(valueOf(doc, "ProxyEnable").second, "0");
    EXPECT_EQ(valueOf(doc, "ProxyServer").second, "127.0.0.1:8089");
    EXPECT_EQ(valueOf(doc, "ProxyOverride").second, "<local>");
  }
  EXPECT_EQ(valueOf(readJson(user_values), "AutoConfigURL").second, "http://wpad/proxy.pac");
  EXPECT_EQ(log.Count("Failed to set system proxy") + log.Count("Failed to unset system proxy"),
            0u);
  // No temporary files stay behind.
  for (const auto& e : fs::directory_iterator(fs::path(user_values).parent_path())) {
    // Only values.json may remain in the key's directory, so nothing written beside it is left
    // over.
    EXPECT_EQ(e.path().filename(), "values.json");
  }
}

TEST(FileRegistryTest, ListsProfileDirectoriesInOrderAndNothingElse) {
  test::TempDir dir;
  std::string root = dir.path().string();
  // Created out of order on purpose: the listing must come back sorted, and the stray plain file
  // in HKEY_USERS must not appear in it.
  for (const char* sid : {"S-1-5-20", ".DEFAULT", "S-1-5-19"}) {
    ASSERT_TRUE(CreateUserProfile(root, sid).ok());
  }
  dir.Write("HKEY_USERS/stray-file", "x");
  FileRegistry reg(root);
  Result<std::vector<std::string>> sids = SystemProxy(reg).getPotentialUserSIDs();
  ASSERT_TRUE(sids.ok()) << sids.error().message();
  EXPECT_EQ(*sids, (std::vector<std::string>{".DEFAULT", "S-1-5-19", "S-1-5-20"}));
}

// A hive directory that does not exist gives no profiles and no error, and neither Startup nor
// Shutdown creates it.
TEST(FileRegistryTest, MissingHiveHasNoProfiles) {
  test::TempDir dir;
  FileRegistry reg(dir.File("registry"));
  test::CapturedLog log;
  SystemProxy proxy(reg);
  proxy.Startup(config::Config{});
  proxy.Shutdown();
  EXPECT_EQ(log.Count("Failed to set system proxy"), 0u);
  EXPECT_EQ(log.Count("Failed to unset system proxy"), 0u);
  EXPECT_FALSE(fs::exists(dir.path() / "registry"));
}

TEST(FileRegistryTest, UnreadableHiveIsAListingError) {
  test::TempDir dir;
  // A regular file where the HKEY_USERS directory belongs makes the listing fail; Startup logs
  // that once at ERROR with the wrapped open error.
  dir.Write("HKEY_USERS", "not a directory");
  FileRegistry reg(dir.path().string());
  test::CapturedLog log;
  SystemProxy(reg).Startup(config::Config{});
  std::vector<std::string> lines = log.WithMessage("Failed to set system proxy");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=ERROR"), std::string::npos);
  EXPECT_NE(lines[0].find("listing potential user SIDs: opening key: open "), std::string::npos)
      << lines[0];
}

TEST(FileRegistryTest, DamagedValuesFileIsLeftAloneAndTheProfileSkipped) {
  test::TempDir dir;
  std::string root = dir.path().string();
  ASSERT_TRUE(CreateUserProfile(root, "S-1-A").ok());
  ASSERT_TRUE(CreateUserProfile(root, "S-1-B").ok());
  std::string a = fs::relative(InternetSettingsValuesPath(root, "S-1-A"), dir.path()).string();
  // Truncated JSON and a JSON array each leave the file exactly as written and log a DEBUG failure
  // for S-1-A, while S-1-B still gets the default port 8080.
  for (const char* damaged : {"{\"ProxyEnable\": ", "[1, 2]"}) {
    SCOPED_TRACE(damaged);
    dir.Write(a, damaged);
    FileRegistry reg(root);
    test::CapturedLog log;
    SystemProxy(reg).Startup(config::Config{});
    EXPECT_EQ(dir.Read(a), damaged);
    std::vector<std::string> recs = log.Records();
    bool found = false;
    for (const std::string& r : recs) {
      found |= r.find("level=DEBUG") != std::string::npos &&
               r.find("Failed to set ProxyEnable for user S-1-A: reading ") != std::string::npos;
    }
    EXPECT_TRUE(found);
    json::Value b = readJson(InternetSettingsValuesPath(root, "S-1-B"));
    EXPECT_EQ(valueOf(b, "ProxyServer").second, "127.0.0.1:8080");
  }
}

TEST(FileRegistryTest, KeyPathsStayInsideTheHive) {
  test::TempDir dir;
  std::string root = dir.path().string();
  ASSERT_TRUE(CreateUserProfile(root, "S-1-A").ok());
  FileRegistry reg(root);
  // Each name either climbs out of the hive or has an empty or odd component: parent references, a
  // forward slash, a doubled or leading backslash, and ".".
  for (const char* bad : {"..", "S-1-A\\..\\..", "a/b", "S-1-A\\\\Software", "\\S-1-A", "."}) {
    SCOPED_TRACE(bad);
    Result<std::unique_ptr<RegistryKey>> key = reg.OpenUsersKey(bad, kKeyAllAccess);
    ASSERT_FALSE(key.ok());
    EXPECT_NE(key.error().message().find("invalid key name"), std::string::npos);
  }
  // Profile creation rejects the same kinds of names, and nothing appears beside the hive.
  EXPECT_FALSE(CreateUserProfile(root, "../escape").ok());
  EXPECT_FALSE(CreateUserProfile(root, "a\\b").ok());
  EXPECT_FALSE(fs::exists(dir.path() / "escape"));
  // A well-formed path inside a created profile still opens, so the failures above come from the
  // name checks.
  EXPECT_TRUE(reg.OpenUsersKey("S-1-A\\Software", kKeyRead).ok());
}

TEST(FileRegistryTest, WritesAreOnlyForExistingKeys) {
  test::TempDir dir;
  FileRegistry reg(dir.path().string());
  // An empty path opens HKEY_USERS itself although no hive directory was created; writing a value
  // there fails and enumeration reports no subkeys.
  Result<std::unique_ptr<RegistryKey>> hive = reg.OpenUsersKey("", kKeyRead);
  ASSERT_TRUE(hive.ok());
  EXPECT_FALSE((*hive)->SetDWORD("ProxyEnable", 1).ok());
  Result<std::optional<std::string>> first = (*hive)->EnumSubkey(0);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(first->has_value());
}

// The process-wide functions use the store under $ProgramData/Halvoran, and
// a fatal exit that runs Shutdown from the fatal hook leaves the proxy off.
TEST(FileRegistryDeathTest, FatalExitAfterRegistrationSwitchesTheProxyOff) {
  // The child is a fork of this process, so it writes into this test's
  // directory.
  GTEST_FLAG_SET(death_test_style, "fast");
  test::TempDir dir;
  // The process-wide Startup and Shutdown use $ProgramData/Halvoran/registry, so the variable is
  // set before the profile is created and before the child runs.
  ASSERT_EQ(::setenv("ProgramData", dir.path().c_str(), 1), 0);
  std::string root = (dir.path() / "Halvoran" / "registry").string();
  ASSERT_TRUE(CreateUserProfile(root, "S-1-5-21-5-1001").ok());
  std::string values = InternetSettingsValuesPath(root, "S-1-5-21-5-1001");
  // Exit code 3 flags a Startup that did not enable the proxy; otherwise the fatal hook must run
  // Shutdown before log::Fatal exits with code 1 and the message on stderr.
  EXPECT_EXIT(
      {
        config::Config cfg;
        cfg.ProxyPort = 8099;
        Startup(cfg);
        if (valueOf(readJson(values), "ProxyEnable").second != "1") ::_exit(3);
        log::SetFatalHook([] { Shutdown(); });
        log::Fatal("listen tcp 127.0.0.1:8099: address already in use");
      },
      testing::ExitedWithCode(1), "address already in use");
  // Read in the parent after the child exited: ProxyEnable is 0 while ProxyServer still names port
  // 8099, so Shutdown ran and only switched the proxy off.
  json::Value doc = readJson(values);
  EXPECT_EQ(valueOf(doc, "ProxyEnable").second, "0");
  EXPECT_EQ(valueOf(doc, "ProxyServer").second, "127.0.0.1:8099");
  ::unsetenv("ProgramData");
}

}  // namespace
}  // namespace halvoran::sysproxy
