// halvoran-win-probe: asks Windows (here: Wine) what the Linux-side tests
// cannot see themselves. One command per run; the answer goes to standard
// output as one line, failures to standard error with exit status 1.
//
//   query NAME                 state and accepted controls of a service
//   interrogate NAME           sends Interrogate, then prints the state
//   control NAME CODE          sends a control code (1 Stop, 2 Pause, ...)
//   wait NAME STATE SECONDS    waits until the service reports STATE
//   count-root SUBJECT         matching certificates in the machine's ROOT
//   add-root PEM-FILE          adds the certificate to the machine's ROOT
//   delete-root SUBJECT        removes the matching certificates from the
//                              machine's ROOT (its registry entries), prints
//                              how many
//   dacl PATH                  the file's access list in SDDL form
//   proxy-settings             ProxyEnable, ProxyServer, ProxyOverride of
//                              every profile under HKEY_USERS that has them
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <wincrypt.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Prints GetLastError in decimal and returns exit status 1. Callers that receive an error code as
// a return value store it with SetLastError first, so every failure reports through this one path.
int Fail(const char* what) {
  std::fprintf(stderr, "%s failed: %lu\n", what, GetLastError());
  return 1;
}

// The upper-case names are what the wait command compares against and what Print writes. Any state
// not listed becomes UNKNOWN.
const char* StateName(DWORD s) {
  switch (s) {
    case SERVICE_STOPPED:
      return "STOPPED";
    case SERVICE_START_PENDING:
      return "START_PENDING";
    case SERVICE_STOP_PENDING:
      return "STOP_PENDING";
    case SERVICE_RUNNING:
      return "RUNNING";
    case SERVICE_CONTINUE_PENDING:
      return "CONTINUE_PENDING";
    case SERVICE_PAUSE_PENDING:
      return "PAUSE_PENDING";
    case SERVICE_PAUSED:
      return "PAUSED";
  }
  return "UNKNOWN";
}

// The Linux-side tests compare this line verbatim, for example "state=RUNNING accepts=5 exit=0
// checkpoint=0 waithint=0". The accepts field is the decimal bitmask.
void Print(const SERVICE_STATUS& s) {
  std::printf("state=%s accepts=%lu exit=%lu checkpoint=%lu waithint=%lu\n",
              StateName(s.dwCurrentState), s.dwControlsAccepted, s.dwWin32ExitCode, s.dwCheckPoint,
              s.dwWaitHint);
}

// Connect access to the manager is enough to open a service. The manager handle is closed right
// away, while the service handle stays usable. Returns null if either open fails.
SC_HANDLE OpenService(const wchar_t* name, DWORD access) {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr) return nullptr;
  SC_HANDLE svc = OpenServiceW(scm, name, access);
  CloseServiceHandle(scm);
  return svc;
}

// wmain guarantees that argv[1] is the command and argv[2] the service name. All four rights are
// requested up front, so one handle serves every command.
int Service(int argc, wchar_t** argv) {
  std::wstring cmd = argv[1];
  SC_HANDLE svc = OpenService(
      argv[2], SERVICE_QUERY_STATUS | SERVICE_INTERROGATE | SERVICE_STOP | SERVICE_PAUSE_CONTINUE);
  if (svc == nullptr) return Fail("OpenService");
  SERVICE_STATUS s{};
  int rc = 0;
  if (cmd == L"query") {
    if (!QueryServiceStatus(svc, &s)) return Fail("QueryServiceStatus");
    Print(s);
  } else if (cmd == L"interrogate") {
    if (!ControlService(svc, SERVICE_CONTROL_INTERROGATE, &s)) return Fail("ControlService");
    Print(s);
  } else if (cmd == L"control" && argc >= 4) {
    // A code that is not a number parses as 0.
    DWORD code = static_cast<DWORD>(_wtoi(argv[3]));
    if (!ControlService(svc, code, &s)) return Fail("ControlService");
    Print(s);
  } else if (cmd == L"wait" && argc >= 5) {
    std::wstring want = argv[3];
    // Seconds become milliseconds: "20" gives a deadline 20000 ms from now. The wanted state must
    // be written exactly as StateName spells it, for example STOPPED.
    ULONGLONG deadline = GetTickCount64() + 1000ull * static_cast<ULONGLONG>(_wtoi(argv[4]));
    for (;;) {
      if (!QueryServiceStatus(svc, &s)) return Fail("QueryServiceStatus");
      std::string got = StateName(s.dwCurrentState);
      // Widening char by char is enough because every state name is ASCII.
      if (std::wstring(got.begin(), got.end()) == want) break;
      // The state is checked before the deadline, so a state reached in the last poll still
      // counts. On timeout the state still seen goes to standard error, the exit status is 1, and
      // the status line is printed anyway.
      if (GetTickCount64() > deadline) {
        std::fprintf(stderr, "still %s\n", got.c_str());
        rc = 1;
        break;
      }
      Sleep(50);
    }
    Print(s);
  } else {
    std::fprintf(stderr, "bad arguments\n");
    rc = 2;
  }
  CloseServiceHandle(svc);
  return rc;
}

// The subject text matches any certificate whose subject contains it, in any case. Passing the
// previous context to the next find releases it, and the loop ends when the find returns null.
int CountRoot(const wchar_t* subject) {
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                    CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, L"ROOT");
  if (store == nullptr) return Fail("CertOpenStore");
  int n = 0;
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_W,
                                         subject, c)) != nullptr) {
    n++;
  }
  CertCloseStore(store, 0);
  std::printf("%d\n", n);
  return 0;
}

// The file is read whole in binary. The first decode call, with no buffer, only reports the needed
// size, and the second fills the buffer. An empty or unreadable file reports through Fail.
int AddRoot(const wchar_t* pem_path) {
  std::ifstream in(pem_path, std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  DWORD size = 0;
  if (pem.empty() ||
      !CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            nullptr, &size, nullptr, nullptr)) {
    return Fail("CryptStringToBinary");
  }
  std::vector<BYTE> der(size);
  CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                       der.data(), &size, nullptr, nullptr);
  // This open omits the read-only flag. Replace-existing means that adding the same certificate
  // twice leaves one entry.
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"ROOT");
  if (store == nullptr) return Fail("CertOpenStore");
  BOOL ok = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                             CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  CertCloseStore(store, 0);
  if (!ok) return Fail("CertAddEncodedCertificateToStore");
  std::printf("added\n");
  return 0;
}

// Removes the registry entries that hold the machine's ROOT certificates
// (HKLM\SOFTWARE\Microsoft\SystemCertificates\ROOT\Certificates\<SHA-1>).
// Going to the registry directly makes the removal stick under Wine too,
// which does not keep deletions made through the system store.
int DeleteRoot(const wchar_t* subject) {
  // Works in two phases: collect the thumbprints from a read-only view and close it, then delete
  // the registry keys named by those thumbprints.
  HCERTSTORE store =
      CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                    CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, L"ROOT");
  if (store == nullptr) return Fail("CertOpenStore");
  std::vector<std::wstring> thumbprints;
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_W,
                                         subject, c)) != nullptr) {
    // A SHA-1 hash is 20 bytes, and n is updated to the bytes written. A certificate whose hash
    // property cannot be read is skipped.
    BYTE hash[20];
    DWORD n = sizeof(hash);
    if (!CertGetCertificateContextProperty(c, CERT_SHA1_HASH_PROP_ID, hash, &n)) continue;
    // Each byte becomes two upper-case hex digits, for example 0x3A gives "3A", so 20 bytes give
    // the 40-character key name.
    static const wchar_t kHex[] = L"0123456789ABCDEF";
    std::wstring hex;
    for (DWORD i = 0; i < n; i++) {
      hex += kHex[hash[i] >> 4];
      hex += kHex[hash[i] & 15];
    }
    thumbprints.push_back(hex);
  }
  CertCloseStore(store, 0);
  int deleted = 0;
  // A missing key is neither counted nor an error. That covers a certificate seen through the
  // system store with no key at this path, and a thumbprint listed twice. The printed number is
  // the count of keys actually removed.
  for (const std::wstring& t : thumbprints) {
    std::wstring key = L"SOFTWARE\\Microsoft\\SystemCertificates\\ROOT\\Certificates\\" + t;
    LONG rc = RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
    if (rc == ERROR_SUCCESS) {
      deleted++;
    } else if (rc != ERROR_FILE_NOT_FOUND) {
      SetLastError(static_cast<DWORD>(rc));
      return Fail("RegDeleteKey");
    }
  }
  std::printf("%d\n", deleted);
  return 0;
}

// GetNamedSecurityInfoW allocates the descriptor and the conversion allocates the text, and both
// are released with LocalFree. A typical line is "D:P(A;;FA;;;BA)(A;;FA;;;SY)".
int Dacl(const wchar_t* path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(path, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) {
    SetLastError(rc);
    return Fail("GetNamedSecurityInfo");
  }
  wchar_t* text = nullptr;
  if (!ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    return Fail("ConvertSecurityDescriptorToStringSecurityDescriptor");
  }
  std::printf("%ls\n", text);
  LocalFree(text);
  LocalFree(sd);
  return 0;
}

int ProxySettings() {
  const wchar_t* kSub = L"\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  // Enumeration runs until ERROR_NO_MORE_ITEMS. Any other error stops the command with exit status
  // 1.
  for (DWORD i = 0;; i++) {
    wchar_t name[256];
    // The length is reset on every pass because RegEnumKeyExW overwrites it with the length of the
    // name it returns.
    DWORD len = 256;
    LONG rc = RegEnumKeyExW(HKEY_USERS, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) {
      SetLastError(static_cast<DWORD>(rc));
      return Fail("RegEnumKeyEx");
    }
    std::wstring path = std::wstring(name) + kSub;
    DWORD enable = 0, size = sizeof(enable);
    // A profile without a ProxyEnable DWORD is skipped silently.
    if (RegGetValueW(HKEY_USERS, path.c_str(), L"ProxyEnable", RRF_RT_REG_DWORD, nullptr, &enable,
                     &size) != ERROR_SUCCESS) {
      continue;
    }
    // The server and override values are optional. Both buffers start empty so a missing value
    // prints as nothing, and size is reset before each read because RegGetValueW uses it both
    // ways.
    wchar_t server[512] = L"", over[512] = L"";
    size = sizeof(server);
    RegGetValueW(HKEY_USERS, path.c_str(), L"ProxyServer", RRF_RT_REG_SZ, nullptr, server, &size);
    size = sizeof(over);
    RegGetValueW(HKEY_USERS, path.c_str(), L"ProxyOverride", RRF_RT_REG_SZ, nullptr, over, &size);
    std::printf("%ls enable=%lu server=%ls override=%ls\n", name, enable, server, over);
  }
  return 0;
}

}  // namespace

// Wide arguments carry non-ASCII service names, subjects and paths intact. Service commands need
// at least three arguments and the others an exact count; anything else prints the usage and exits
// with status 2.
int wmain(int argc, wchar_t** argv) {
  if (argc >= 3 && (std::wstring(argv[1]) == L"query" || std::wstring(argv[1]) == L"interrogate" ||
                    std::wstring(argv[1]) == L"control" || std::wstring(argv[1]) == L"wait")) {
    return Service(argc, argv);
  }
  if (argc == 3 && std::wstring(argv[1]) == L"count-root") return CountRoot(argv[2]);
  if (argc == 3 && std::wstring(argv[1]) == L"add-root") return AddRoot(argv[2]);
  if (argc == 3 && std::wstring(argv[1]) == L"delete-root") return DeleteRoot(argv[2]);
  if (argc == 3 && std::wstring(argv[1]) == L"dacl") return Dacl(argv[2]);
  if (argc == 2 && std::wstring(argv[1]) == L"proxy-settings") return ProxySettings();
  std::fprintf(stderr, "usage: halvoran-win-probe COMMAND ARGS...\n");
  return 2;
}
