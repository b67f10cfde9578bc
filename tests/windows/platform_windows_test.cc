// The Win32 platform layer against the system it runs on (Wine here): the
// environment, files, adapter list, host name, version text, and the
// Crypt32 ROOT store.
// clang-format off
#include <winsock2.h>
#include <windows.h>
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
  ASSERT_TRUE(MakeDirs(JoinPath(path, "sub")).ok() == false);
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

TEST(WindowsRootStoreTest, AddFindInAnyCaseAndDeleteAllMatches) {
  auto opener = installer::NewSystemTrustStoreOpener();
  const std::string subject = "Halvoran Wine Test Root";
  // Start clean (an earlier run may have been interrupted).
  ASSERT_TRUE(installer::DeleteCertificatesBySubjectCN(*opener, true, subject).ok());
  Result<bool> before = installer::CertificateExistsBySubjectCN(*opener, true, subject);
  ASSERT_TRUE(before.ok()) << before.error().message();
  EXPECT_FALSE(*before);

  // Three matches (exact, small letters, with a suffix) and one near miss.
  for (auto [cn, serial] : std::vector<std::pair<std::string, long>>{
           {subject, 1}, {"halvoran wine test root", 2}, {subject + " 2", 3},
           {"Halvoran Wine Test", 4}}) {
    ASSERT_TRUE(installer::InstallIntoLocalMachineRoot(*opener, MakeCert(cn, serial)).ok()) << cn;
  }
  for (const std::string& query : {subject, Lower(subject), std::string("HALVORAN WINE TEST ROOT")}) {
    Result<bool> found = installer::CertificateExistsBySubjectCN(*opener, true, query);
    ASSERT_TRUE(found.ok());
    EXPECT_TRUE(*found) << query;
  }
  // The store itself, asked directly, holds three matches.
  auto count = [&](const wchar_t* text) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG,
                                     L"ROOT");
    EXPECT_NE(store, nullptr);
    int n = 0;
    PCCERT_CONTEXT c = nullptr;
    while ((c = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_W,
                                           text, c)) != nullptr) {
      n++;
    }
    CertCloseStore(store, 0);
    return n;
  };
  EXPECT_EQ(count(L"Halvoran Wine Test Root"), 3);
  EXPECT_EQ(count(L"Halvoran Wine Test"), 4);

  ASSERT_TRUE(installer::DeleteCertificatesBySubjectCN(*opener, true, subject).ok());
  EXPECT_EQ(count(L"Halvoran Wine Test Root"), 0);
  EXPECT_EQ(count(L"Halvoran Wine Test"), 1) << "the near miss stays";
  // Nothing left to delete is a success as well.
  EXPECT_TRUE(installer::DeleteCertificatesBySubjectCN(*opener, true, subject).ok());
  ASSERT_TRUE(installer::DeleteCertificatesBySubjectCN(*opener, true, "Halvoran Wine Test").ok());
  EXPECT_EQ(count(L"Halvoran Wine Test"), 0);
}

}  // namespace
}  // namespace halvoran::platform
