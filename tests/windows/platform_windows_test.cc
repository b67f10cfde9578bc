// The Win32 platform layer against the system it runs on (Wine here): the
// environment, files, adapter list, host name, version text, and the
// Crypt32 ROOT store.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cctype>
#include <fstream>
#include <regex>
#include <sstream>

#include "installer/certs.h"
#include "installer/trust_store.h"
#include "platform/os.h"
#include "platform/platform.h"
#include "platform/windows/root_store.h"

namespace halvoran::platform {
namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A fresh directory under the system's temporary directory.
std::string FreshDir() {
  wchar_t tmp[MAX_PATH];
  DWORD n = GetTempPathW(MAX_PATH, tmp);
  EXPECT_GT(n, 0u);
  std::wstring dir = std::wstring(tmp, n) + L"halvoran-test-" + std::to_wstring(GetCurrentProcessId()) +
                     L"-" + std::to_wstring(GetTickCount64());
  int len = WideCharToMultiByte(CP_UTF8, 0, dir.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(len - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, dir.c_str(), -1, out.data(), len, nullptr, nullptr);
  return out;
}

TEST(WindowsEnvTest, UnsetEmptyAndUnicodeValues) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"HALVORAN_TEST_VAR", nullptr));
  EXPECT_FALSE(GetEnv("HALVORAN_TEST_VAR").has_value());
  ASSERT_TRUE(SetEnvironmentVariableW(L"HALVORAN_TEST_VAR", L""));
  std::optional<std::string> empty = GetEnv("HALVORAN_TEST_VAR");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, "");
  ASSERT_TRUE(SetEnvironmentVariableW(L"HALVORAN_TEST_VAR", L"D:\\Daten\\\u00e4\u00f6\u00fc"));
  EXPECT_EQ(GetEnv("HALVORAN_TEST_VAR"), std::optional<std::string>("D:\\Daten\\\xc3\xa4\xc3\xb6\xc3\xbc"));
  SetEnvironmentVariableW(L"HALVORAN_TEST_VAR", nullptr);
}

TEST(WindowsEnvTest, DataDirFollowsProgramData) {
  wchar_t saved[1024];
  DWORD n = GetEnvironmentVariableW(L"ProgramData", saved, 1024);
  SetEnvironmentVariableW(L"ProgramData", nullptr);
  EXPECT_EQ(DataDir(), "C:\\ProgramData\\Halvoran");
  SetEnvironmentVariableW(L"ProgramData", L"");
  EXPECT_EQ(DataDir(), "C:\\ProgramData\\Halvoran");
  SetEnvironmentVariableW(L"ProgramData", L"D:\\Data\\");
  EXPECT_EQ(DataDir(), "D:\\Data\\Halvoran");
  SetEnvironmentVariableW(L"ProgramData", n > 0 && n < 1024 ? saved : nullptr);
}

TEST(WindowsFileTest, MakeDirsAppendAndRead) {
  std::string base = FreshDir();
  std::string dir = JoinPath(JoinPath(JoinPath(base, "a"), "b"), "Halvoran");
  ASSERT_TRUE(MakeDirs(dir).ok());
  ASSERT_TRUE(MakeDirs(dir).ok()) << "an existing directory is fine";
  // Forward slashes are separators too.
  std::string mixed = base + "/c/d";
  ASSERT_TRUE(MakeDirs(mixed).ok());
  EXPECT_NE(GetFileAttributesA((base + "\\c\\d").c_str()), INVALID_FILE_ATTRIBUTES);

  std::string path = JoinPath(dir, "agent-service.log");
  for (const char* line : {"first\n", "second\n"}) {
    // Each open appends; nothing written earlier is lost.
    auto f = OpenAppendFile(path);
    ASSERT_TRUE(f.ok()) << f.error().message();
    (*f)->Write(line);
  }
  {
    auto f1 = OpenAppendFile(path);
    auto f2 = OpenAppendFile(path);
    ASSERT_TRUE(f1.ok() && f2.ok());
    (*f1)->Write("third\n");
    (*f2)->Write("fourth\n");
    (*f1)->Write("fifth\n");
  }
  Result<std::string> text = ReadFile(path);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(*text, "first\nsecond\nthird\nfourth\nfifth\n");

  Result<std::string> missing = ReadFile(JoinPath(dir, "nope.json"));
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("nope.json"), std::string::npos);

  // A file where a directory should be.
  EXPECT_FALSE(MakeDirs(JoinPath(path, "sub")).ok());
}

TEST(WindowsHostTest, VersionTextFromTheSystem) {
  Result<std::string> v = OSVersion();
  ASSERT_TRUE(v.ok()) << v.error().message();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(*v, m, std::regex(R"((\d+)\.(\d+)\.(\d+) Build (\d+))"))) << *v;
  EXPECT_EQ(m[3].str(), m[4].str());
  // The registry's record of the same build.
  wchar_t build[32];
  DWORD size = sizeof(build);
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                         L"CurrentBuildNumber", RRF_RT_REG_SZ, nullptr, build, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(m[3].str(), std::to_string(_wtoi(build)));
}

TEST(WindowsHostTest, PhysicalDnsHostName) {
  Result<std::string> h = HostName();
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_FALSE(h->empty());
  EXPECT_EQ(h->find('.'), std::string::npos);
  // The test runner passes the name the host itself reports.
  std::optional<std::string> expected = GetEnv("HALVORAN_EXPECTED_HOST_NAME");
  ASSERT_TRUE(expected.has_value()) << "HALVORAN_EXPECTED_HOST_NAME is not set";
  std::string e = *expected;
  if (size_t dot = e.find('.'); dot != std::string::npos) e.resize(dot);
  EXPECT_EQ(Lower(*h), Lower(e));
  EXPECT_EQ(GetDeviceName(), *h);
}

TEST(WindowsHostTest, AdapterListMatchesTheHost) {
  Result<std::vector<NetworkAdapter>> list = ListAdapters();
  ASSERT_TRUE(list.ok()) << list.error().message();
  ASSERT_FALSE(list->empty());
  bool loopback = false;
  for (const NetworkAdapter& a : *list) {
    EXPECT_FALSE(a.name.empty());
    if (a.loopback) {
      loopback = true;
      continue;
    }
    // Under Wine each adapter is one of the host's interfaces; the host's
    // own record of its hardware address must agree.
    std::ifstream f("Z:\\sys\\class\\net\\" + a.name + "\\address");
    if (!f) continue;
    std::string addr;
    std::getline(f, addr);
    if (addr == "00:00:00:00:00:00") continue;
    EXPECT_EQ(FormatMacAddress(a.hardware_address), addr) << a.name;
  }
  EXPECT_TRUE(loopback) << "no software loopback adapter listed";
  // The MAC address picked from the real list is one of a listed adapter.
  std::string mac = GetMacAddress();
  EXPECT_EQ(mac, PickMacAddress(*list));
}

// A self-signed certificate with the given subject common name.
std::vector<uint8_t> MakeCert(const std::string& cn, long serial) {
  // Each call makes a new key, so certificates differ even with equal names.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Halvoran Tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, key);
  X509_sign(x, key, EVP_sha256());
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  std::vector<uint8_t> out(der, der + (len > 0 ? len : 0));
  OPENSSL_free(der);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

// A subject text no other run shares.
std::string UniqueSubject(const std::string& base) {
  return base + " " + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64());
}

// Matching certificates in the machine's ROOT store, as a fresh reader sees
// them.
int CountRoot(const std::string& subject) {
  std::wstring text(subject.begin(), subject.end());
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                   CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG,
                                   L"ROOT");
  EXPECT_NE(store, nullptr);
  if (store == nullptr) return -1;
  int n = 0;
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_W,
                                         text.c_str(), c)) != nullptr) {
    n++;
  }
  CertCloseStore(store, 0);
  return n;
}

// Test clean-up through the registry-backed store, whose deletions Wine
// keeps (Wine drops deletions made through the machine's ROOT system store
// when the handle closes; Windows keeps them).
void RemoveFromRegistryRoot(const std::string& subject) {
  std::wstring text(subject.begin(), subject.end());
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0,
                                   CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  ASSERT_NE(store, nullptr);
  for (;;) {
    PCCERT_CONTEXT c = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                  CERT_FIND_SUBJECT_STR_W, text.c_str(), nullptr);
    if (c == nullptr || !CertDeleteCertificateFromStore(c)) break;
  }
  CertCloseStore(store, 0);
}

TEST(WindowsRootStoreTest, AddFindInAnyCaseAndDeleteAllMatches) {
  auto opener = installer::NewSystemTrustStoreOpener();
  const std::string subject = UniqueSubject("Halvoran Wine Test Root");
  Result<bool> before = installer::CertificateExistsBySubjectCN(*opener, true, subject);
  ASSERT_TRUE(before.ok()) << before.error().message();
  EXPECT_FALSE(*before);

  // Three matches (exact, small letters, with a suffix) and one near miss.
  const std::string near_miss = subject.substr(0, subject.size() - 1);
  for (auto [cn, serial] : std::vector<std::pair<std::string, long>>{
           {subject, 1}, {Lower(subject), 2}, {subject + " 2", 3}, {near_miss, 4}}) {
    ASSERT_TRUE(installer::InstallIntoLocalMachineRoot(*opener, MakeCert(cn, serial)).ok()) << cn;
  }
  // Adding the same certificate again replaces it.
  std::vector<uint8_t> again = MakeCert(subject + " 3", 5);
  ASSERT_TRUE(installer::InstallIntoLocalMachineRoot(*opener, again).ok());
  ASSERT_TRUE(installer::InstallIntoLocalMachineRoot(*opener, again).ok());
  EXPECT_EQ(CountRoot(subject + " 3"), 1);
  for (const std::string& query : {subject, Lower(subject)}) {
    Result<bool> found = installer::CertificateExistsBySubjectCN(*opener, true, query);
    ASSERT_TRUE(found.ok());
    EXPECT_TRUE(*found) << query;
  }
  EXPECT_EQ(CountRoot(subject), 4);
  EXPECT_EQ(CountRoot(near_miss), 5);

  // One open store: every match goes, the near miss stays.
  {
    auto store = opener->OpenRoot(true);
    ASSERT_TRUE(store.ok()) << store.error().message();
    ASSERT_TRUE((*store)->DeleteAll(subject).ok());
    EXPECT_FALSE((*store)->Contains(subject));
    EXPECT_FALSE((*store)->Contains(Lower(subject)));
    EXPECT_TRUE((*store)->Contains(near_miss));
    // Nothing left to delete is a success as well.
    EXPECT_TRUE((*store)->DeleteAll(subject).ok());
  }
  RemoveFromRegistryRoot(near_miss);
  EXPECT_EQ(CountRoot(near_miss), 0);
}

TEST(WindowsRootStoreTest, OpenSslTrustsWhatTheRootStoreHolds) {
  auto opener = installer::NewSystemTrustStoreOpener();
  const std::string subject = UniqueSubject("Halvoran Wine Verify Root");
  std::vector<uint8_t> der = MakeCert(subject, 11);
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(cert, nullptr);

  auto verifies = [&] {
    X509_STORE* store = X509_STORE_new();
    Result<int> added = AddWindowsRootCerts(store);
    EXPECT_TRUE(added.ok()) << added.error().message();
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, cert, nullptr);
    bool ok = X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    return ok;
  };
  EXPECT_FALSE(verifies()) << "not trusted before it is in the store";
  ASSERT_TRUE(installer::InstallIntoLocalMachineRoot(*opener, der).ok());
  EXPECT_TRUE(verifies()) << "trusted once the machine's ROOT store holds it";
  RemoveFromRegistryRoot(subject);
  EXPECT_FALSE(verifies()) << "no longer trusted after its removal";
  X509_free(cert);
}

}  // namespace
}  // namespace halvoran::platform

