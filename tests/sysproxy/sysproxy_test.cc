// The registration logic against an in-memory registry that records every
// call, so the tests can check order, access masks, values and closes.
#include "sysproxy/sysproxy.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "support/captured_log.h"

namespace halvoran::sysproxy {
namespace {

// Suffix added to a SID to form its Internet Settings key path, as in "S-1-A" + kSettings.
const std::string kSettings = std::string(kInternetSettingsSubkey);

struct FakeValue {
  std::string type;  // "REG_DWORD" or "REG_SZ"
  std::string data;  // decimal for DWORDs
  bool operator==(const FakeValue&) const = default;
};

// A key exists only if it is the empty hive path or is in keys. Every open, set, notification and
// close is appended to trace. open_keys counts FakeKey objects still alive, so tests can check
// that every opened key was released.
class FakeRegistry final : public Registry {
 public:
  // Subkeys of HKEY_USERS in listing order.
  std::vector<std::string> profiles;
  // Keys that exist (relative to HKEY_USERS) with their values.
  std::map<std::string, std::map<std::string, FakeValue>> keys;
  // Fault injection.
  std::optional<std::string> open_hive_error;
  // EnumSubkey fails only at this exact index, after the earlier indexes have succeeded.
  std::optional<std::pair<uint32_t, std::string>> enum_error;  // at index
  std::set<std::string> deny_open;                             // key paths
  std::set<std::pair<std::string, std::string>> deny_write;    // (key path, value)
  // InternetSetOption fails with the given message for the options listed here.
  std::map<uint32_t, std::string> option_error;
  // Records.
  std::vector<std::string> trace;
  std::vector<uint32_t> enum_indexes;
  int open_keys = 0;

  void AddProfile(const std::string& sid, bool with_settings = true) {
    profiles.push_back(sid);
    // operator[] creates an empty values map, and that entry is what makes the settings key
    // openable.
    if (with_settings) keys[sid + kSettings];
  }

  Result<std::unique_ptr<RegistryKey>> OpenUsersKey(std::string_view path,
                                                    uint32_t access) override;
  Status InternetSetOption(uint32_t option) override {
    trace.push_back("notify " + std::to_string(option));
    auto it = option_error.find(option);
    if (it != option_error.end()) return Error(it->second);
    return Status::Ok();
  }
};

class FakeKey final : public RegistryKey {
 public:
  // Opening and closing are seen through the key's lifetime: construction raises open_keys, and
  // destruction lowers it and traces "close <path>".
  FakeKey(FakeRegistry& r, std::string path) : r_(r), path_(std::move(path)) { r_.open_keys++; }
  ~FakeKey() override {
    r_.open_keys--;
    r_.trace.push_back("close " + path_);
  }

  // Any key lists the profiles; an index past the end returns an empty optional, which ends the
  // listing, and each index asked for is recorded.
  Result<std::optional<std::string>> EnumSubkey(uint32_t index) override {
    r_.enum_indexes.push_back(index);
    if (r_.enum_error && r_.enum_error->first == index) return Error(r_.enum_error->second);
    if (index >= r_.profiles.size()) return std::optional<std::string>();
    return std::optional<std::string>(r_.profiles[index]);
  }
  Status SetDWORD(std::string_view name, uint32_t value) override {
    return set(name, {"REG_DWORD", std::to_string(value)});
  }
  Status SetString(std::string_view name, std::string_view value) override {
    return set(name, {"REG_SZ", std::string(value)});
  }

 private:
  Status set(std::string_view name, FakeValue v) {
    // The attempt is traced before the deny check, so a refused write shows in trace but leaves
    // keys unchanged.
    r_.trace.push_back("set " + path_ + " " + std::string(name) + "=" + v.data);
    if (r_.deny_write.count({path_, std::string(name)})) return Error("Access is denied.");
    r_.keys[path_][std::string(name)] = std::move(v);
    return Status::Ok();
  }

  FakeRegistry& r_;
  std::string path_;
};

Result<std::unique_ptr<RegistryKey>> FakeRegistry::OpenUsersKey(std::string_view path,
                                                                uint32_t access) {
  std::string p(path);
  // An empty path is traced as "HKEY_USERS", and the access mask is traced in decimal, as in "open
  // HKEY_USERS 131097".
  trace.push_back("open " + (p.empty() ? std::string("HKEY_USERS") : p) + " " +
                  std::to_string(access));
  // The hive opens unless open_hive_error is set; any other path opens only when it is in keys and
  // not in deny_open.
  if (p.empty()) {
    if (open_hive_error) return Error(*open_hive_error);
  } else if (deny_open.count(p) || !keys.count(p)) {
    return Error("The system cannot find the file specified.");
  }
  return std::unique_ptr<RegistryKey>(new FakeKey(*this, p));
}

// Only ProxyPort is set; nullopt leaves the port unset so the default applies.
config::Config withPort(std::optional<int64_t> port) {
  config::Config cfg;
  cfg.ProxyPort = port;
  return cfg;
}

TEST(SystemProxyTest, ThreeProfilesAreWrittenAndNotifiedInOrder) {
  FakeRegistry reg;
  for (const char* sid : {"S-1-5-18", "S-1-5-21-1-1001", ".DEFAULT"}) reg.AddProfile(sid);
  test::CapturedLog log;
  SystemProxy(reg).Startup(withPort(8081));

  // The hive is closed once listed.
  std::vector<std::string> want = {"open HKEY_USERS 131097", "close "};
  // For each profile in listing order: open with access 983103, set the three values in fixed
  // order, send option 39 then 37, and close the key before the next open.
  for (const char* sid : {"S-1-5-18", "S-1-5-21-1-1001", ".DEFAULT"}) {
    std::string k = sid + kSettings;
    want.push_back("open " + k + " 983103");
    want.push_back("set " + k + " ProxyEnable=1");
    want.push_back("set " + k + " ProxyServer=127.0.0.1:8081");
    want.push_back("set " + k + " ProxyOverride=<local>");
    want.push_back("notify 39");
    want.push_back("notify 37");
    want.push_back("close " + k);
  }
  EXPECT_EQ(reg.trace, want);
  // Every key that was opened has been closed again.
  EXPECT_EQ(reg.open_keys, 0);
  EXPECT_EQ(reg.keys["S-1-5-18" + kSettings]["ProxyEnable"], (FakeValue{"REG_DWORD", "1"}));
  EXPECT_EQ(reg.keys[".DEFAULT" + kSettings]["ProxyServer"],
            (FakeValue{"REG_SZ", "127.0.0.1:8081"}));
  EXPECT_EQ(log.Count("Running startup configuration steps..."), 1u);
  EXPECT_EQ(log.Count("Failed to set system proxy"), 0u);
}

TEST(SystemProxyTest, DefaultPortIs8080AndEarlierValuesAreReplaced) {
  FakeRegistry reg;
  reg.AddProfile("S-1-5-21-7-1001");
  reg.keys["S-1-5-21-7-1001" + kSettings]["ProxyServer"] = {"REG_SZ", "corp-proxy:3128"};
  reg.keys["S-1-5-21-7-1001" + kSettings]["ProxyEnable"] = {"REG_DWORD", "0"};
  // An unset port falls back to 8080, and the earlier ProxyServer and ProxyEnable are overwritten.
  SystemProxy(reg).Startup(withPort(std::nullopt));
  auto& values = reg.keys["S-1-5-21-7-1001" + kSettings];
  EXPECT_EQ(values["ProxyServer"], (FakeValue{"REG_SZ", "127.0.0.1:8080"}));
  EXPECT_EQ(values["ProxyEnable"], (FakeValue{"REG_DWORD", "1"}));
  EXPECT_EQ(values["ProxyOverride"], (FakeValue{"REG_SZ", "<local>"}));
}

// A failed write skips the rest of that profile: the values before it stay
// written, the ones after it and the notification do not happen, and the
// next profile is configured as usual.
TEST(SystemProxyTest, FailedWriteSkipsTheRestOfThatProfile) {
  struct Case {
    std::string value;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"ProxyEnable", "Failed to set ProxyEnable for user S-1-B: Access is denied."},
      {"ProxyServer", "Failed to set ProxyServer for user S-1-B: Access is denied."},
      {"ProxyOverride", "Failed to set ProxyOverride for user S-1-B: Access is denied."},
  };
  // The order in which values are written; for each denied value, the values before it must exist
  // in B, and it and later ones must not.
  const std::vector<std::string> order = {"ProxyEnable", "ProxyServer", "ProxyOverride"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    FakeRegistry reg;
    for (const char* sid : {"S-1-A", "S-1-B", "S-1-C"}) reg.AddProfile(sid);
    reg.deny_write.insert({"S-1-B" + kSettings, c.value});
    test::CapturedLog log;
    SystemProxy(reg).Startup(withPort(9000));

    auto& b = reg.keys["S-1-B" + kSettings];
    bool before = true;
    for (const std::string& v : order) {
      if (v == c.value) before = false;
      EXPECT_EQ(b.count(v), before ? 1u : 0u) << v;
    }
    EXPECT_EQ(log.Count(c.line), 1u);
    std::vector<std::string> lines = log.WithMessage(c.line);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("level=DEBUG"), std::string::npos);
    // Notifications for A and C only; the key of B is still closed.
    int notifies = 0;
    // rfind(prefix, 0) == 0 tests for a prefix; two notifications each for A and C give 4.
    for (const std::string& t : reg.trace) notifies += t.rfind("notify", 0) == 0;
    EXPECT_EQ(notifies, 4);
    EXPECT_EQ(reg.keys["S-1-C" + kSettings]["ProxyOverride"].data, "<local>");
    EXPECT_EQ(reg.open_keys, 0);
    EXPECT_EQ(log.Count("Failed to set system proxy"), 0u);
  }
}

TEST(SystemProxyTest, ProxyServerFailureKeepsProxyEnableOneWithoutNotification) {
  FakeRegistry reg;
  reg.AddProfile("S-1-5-21-9-1001");
  reg.deny_write.insert({"S-1-5-21-9-1001" + kSettings, "ProxyServer"});
  // Writing stops at the failed ProxyServer, leaving ProxyEnable at 1 with no ProxyOverride and no
  // notification.
  SystemProxy(reg).Startup(withPort(8080));
  auto& values = reg.keys["S-1-5-21-9-1001" + kSettings];
  EXPECT_EQ(values["ProxyEnable"].data, "1");
  EXPECT_EQ(values.count("ProxyOverride"), 0u);
  for (const std::string& t : reg.trace) EXPECT_EQ(t.rfind("notify", 0), std::string::npos) << t;
}

TEST(SystemProxyTest, ProfilesWithoutInternetSettingsAreSkippedAtDebug) {
  FakeRegistry reg;
  reg.AddProfile("S-1-5-21-3-1001");
  reg.AddProfile("S-1-5-21-3-1001_Classes", /*with_settings=*/false);
  reg.AddProfile("S-1-5-19");
  test::CapturedLog log;
  // The _Classes entry has no settings key, so its open fails and is logged at DEBUG while the
  // profiles on either side of it are still written.
  SystemProxy(reg).Startup(withPort(8080));
  std::string line =
      "Failed to open internet settings for S-1-5-21-3-1001_Classes: The system cannot find the "
      "file specified.";
  ASSERT_EQ(log.Count(line), 1u);
  EXPECT_NE(log.WithMessage(line)[0].find("level=DEBUG"), std::string::npos);
  EXPECT_EQ(reg.keys["S-1-5-19" + kSettings]["ProxyEnable"].data, "1");
  EXPECT_EQ(reg.keys["S-1-5-21-3-1001" + kSettings]["ProxyEnable"].data, "1");

  log.Clear();
  SystemProxy(reg).Shutdown();
  // Shutdown logs the same line again, so it lists and opens profiles the same way Startup does.
  EXPECT_EQ(log.Count(line), 1u);
}

TEST(SystemProxyTest, NotificationFailuresAreDebugLines) {
  struct Case {
    uint32_t option;
    std::string line;
    std::vector<std::string> notifies;
  };
  // A failed SettingsChanged (39) stops before Refresh (37) is sent, while a failed Refresh comes
  // after both; either way the values were already written and the key is closed last.
  const std::vector<Case> cases = {
      {39,
       "Failed to notify system of proxy changes for user S-1-A: "
       "InternetSetOption(SettingsChanged) failed: The parameter is incorrect.",
       {"notify 39"}},
      {37,
       "Failed to notify system of proxy changes for user S-1-A: InternetSetOption(Refresh) "
       "failed: The parameter is incorrect.",
       {"notify 39", "notify 37"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    FakeRegistry reg;
    reg.AddProfile("S-1-A");
    reg.option_error[c.option] = "The parameter is incorrect.";
    test::CapturedLog log;
    SystemProxy(reg).Startup(withPort(8080));
    EXPECT_EQ(log.Count(c.line), 1u);
    std::vector<std::string> notifies;
    for (const std::string& t : reg.trace) {
      if (t.rfind("notify", 0) == 0) notifies.push_back(t);
    }
    EXPECT_EQ(notifies, c.notifies);
    EXPECT_EQ(reg.keys["S-1-A" + kSettings]["ProxyOverride"].data, "<local>");
    EXPECT_EQ(reg.trace.back(), "close S-1-A" + kSettings);
    EXPECT_EQ(log.Count("Failed to set system proxy"), 0u);
  }
}

TEST(SystemProxyTest, ShutdownTurnsProxyOffAndLeavesTheOtherValues) {
  FakeRegistry reg;
  for (const char* sid : {"S-1-A", "S-1-B"}) reg.AddProfile(sid);
  SystemProxy proxy(reg);
  proxy.Startup(withPort(8123));
  reg.trace.clear();
  test::CapturedLog log;
  // Shutdown repeats the listing and opening but writes only ProxyEnable=0 before the two
  // notifications.
  proxy.Shutdown();

  std::vector<std::string> want = {"open HKEY_USERS 131097", "close "};
  for (const char* sid : {"S-1-A", "S-1-B"}) {
    std::string k = sid + kSettings;
    want.insert(want.end(), {"open " + k + " 983103", "set " + k + " ProxyEnable=0", "notify 39",
                             "notify 37", "close " + k});
  }
  EXPECT_EQ(reg.trace, want);
  for (const char* sid : {"S-1-A", "S-1-B"}) {
    auto& v = reg.keys[sid + kSettings];
    EXPECT_EQ(v["ProxyEnable"], (FakeValue{"REG_DWORD", "0"}));
    EXPECT_EQ(v["ProxyServer"], (FakeValue{"REG_SZ", "127.0.0.1:8123"}));
    EXPECT_EQ(v["ProxyOverride"], (FakeValue{"REG_SZ", "<local>"}));
  }
  EXPECT_EQ(log.Count("Running shutdown configuration steps..."), 1u);

  // Again: harmless, same steps.
  reg.trace.clear();
  // A second Shutdown produces the identical trace, so nothing left by the first changes what it
  // does.
  proxy.Shutdown();
  EXPECT_EQ(reg.trace, want);
  EXPECT_EQ(log.Count("Running shutdown configuration steps..."), 2u);
  EXPECT_EQ(log.Count("Failed to unset system proxy"), 0u);
}

TEST(SystemProxyTest, ListingFailureIsTheOnlyError) {
  struct Case {
    std::string name;
    std::optional<std::string> open_error;
    std::optional<std::pair<uint32_t, std::string>> enum_error;
    std::string set_err;
    std::string unset_err;
  };
  // setSystemProxy adds a "listing potential user SIDs: " prefix that unsetSystemProxy's message
  // lacks. Enumeration fails at index 1, after S-1-A was listed, yet S-1-A gets no values, so no
  // profile is written unless the whole listing succeeds.
  const std::vector<Case> cases = {
      {"open", "Access is denied.", std::nullopt,
       "listing potential user SIDs: opening key: Access is denied.",
       "opening key: Access is denied."},
      {"enumerate", std::nullopt, std::make_pair(1u, std::string("More data is available.")),
       "listing potential user SIDs: reading subkey names: More data is available.",
       "reading subkey names: More data is available."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRegistry reg;
    for (const char* sid : {"S-1-A", "S-1-B"}) reg.AddProfile(sid);
    reg.open_hive_error = c.open_error;
    reg.enum_error = c.enum_error;
    SystemProxy proxy(reg);

    Status set = proxy.setSystemProxy("127.0.0.1", "8080");
    ASSERT_FALSE(set.ok());
    EXPECT_EQ(set.error().message(), c.set_err);
    ASSERT_NE(set.error().Cause(), nullptr);
    Status unset = proxy.unsetSystemProxy();
    ASSERT_FALSE(unset.ok());
    EXPECT_EQ(unset.error().message(), c.unset_err);
    // Nothing was written to any profile.
    EXPECT_TRUE(reg.keys["S-1-A" + kSettings].empty());

    test::CapturedLog log;
    // Startup and Shutdown turn those errors into one ERROR-level line each, with the message as
    // the err attribute.
    proxy.Startup(withPort(8080));
    proxy.Shutdown();
    std::vector<std::string> set_lines = log.WithMessage("Failed to set system proxy");
    std::vector<std::string> unset_lines = log.WithMessage("Failed to unset system proxy");
    ASSERT_EQ(set_lines.size(), 1u);
    ASSERT_EQ(unset_lines.size(), 1u);
    EXPECT_NE(set_lines[0].find("level=ERROR"), std::string::npos);
    EXPECT_NE(set_lines[0].find(test::CapturedLog::Attr("err", c.set_err)), std::string::npos)
        << set_lines[0];
    EXPECT_NE(unset_lines[0].find(test::CapturedLog::Attr("err", c.unset_err)), std::string::npos)
        << unset_lines[0];
    EXPECT_EQ(reg.open_keys, 0);
  }
}

TEST(SystemProxyTest, AtMostOneThousandProfiles) {
  FakeRegistry reg;
  // 1003 profiles exist, but only indexes 0 to 999 are asked for, so the listing ends at 1000
  // without a call for index 1000.
  for (int i = 0; i < 1003; i++) reg.AddProfile("S-1-5-21-" + std::to_string(i));
  SystemProxy proxy(reg);
  Result<std::vector<std::string>> sids = proxy.getPotentialUserSIDs();
  ASSERT_TRUE(sids.ok());
  ASSERT_EQ(sids->size(), 1000u);
  EXPECT_EQ(sids->front(), "S-1-5-21-0");
  EXPECT_EQ(sids->back(), "S-1-5-21-999");
  EXPECT_EQ(reg.enum_indexes.back(), 999u);

  proxy.Startup(withPort(8080));
  EXPECT_EQ(reg.keys["S-1-5-21-999" + kSettings]["ProxyEnable"].data, "1");
  // keys[...] inserts an entry, so empty() here means nothing was written to that profile.
  EXPECT_TRUE(reg.keys["S-1-5-21-1000" + kSettings].empty());
  EXPECT_TRUE(reg.keys["S-1-5-21-1002" + kSettings].empty());
}

TEST(SystemProxyTest, FewerProfilesEndAtTheEndOfTheList) {
  FakeRegistry reg;
  reg.AddProfile("S-1-A");
  Result<std::vector<std::string>> sids = SystemProxy(reg).getPotentialUserSIDs();
  ASSERT_TRUE(sids.ok());
  EXPECT_EQ(*sids, std::vector<std::string>{"S-1-A"});
  // Index 1 returns the empty answer that ends the list; an empty registry gives an empty list
  // rather than an error.
  EXPECT_EQ(reg.enum_indexes, (std::vector<uint32_t>{0, 1}));

  FakeRegistry empty;
  Result<std::vector<std::string>> none = SystemProxy(empty).getPotentialUserSIDs();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace halvoran::sysproxy
