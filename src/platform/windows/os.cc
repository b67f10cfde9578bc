// Operating-system services on Windows.
#include "platform/os.h"

// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <cstdio>
#include <vector>

#include "platform/windows/win32.h"

namespace halvoran::platform {

namespace {
// The message joins the operation, the path and win32::Message of the code.
Error SysError(const std::string& op, const std::string& path, DWORD code) {
  return Error(op + " " + path + ": " + win32::Message(code));
}

// Both backslash and forward slash separate components here.
bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }
}  // namespace

std::optional<std::string> GetEnv(const char* name) {
  std::wstring wname = win32::Widen(name);
  // Cleared first so that a zero return which sets no error code is not mistaken for an
  // ERROR_ENVVAR_NOT_FOUND left over from an earlier call.
  SetLastError(ERROR_SUCCESS);
  // With no buffer the call returns the size needed, terminator included.
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    // Zero is both "unset" and "set to the empty text".
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  for (;;) {
    std::wstring buf(n, L'\0');
    DWORD got = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
    if (got == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    // A return below the buffer size is the count of characters copied, without terminator;
    // otherwise it is the larger size now needed.
    if (got < n) {
      buf.resize(got);
      return win32::Narrow(buf);
    }
    n = got;  // grew in between; try again with the new size
  }
}

std::string DefaultProgramData() { return "C:\\ProgramData"; }
char PathSeparator() { return '\\'; }

Status MakeDirs(const std::string& path) {
  std::wstring w = win32::Widen(path);
  // Skip the root: a drive ("C:\"), or a UNC share ("\\server\share\").
  size_t start = 0;
  // A drive path such as "C:\a\b" starts after "C:" and then its separator, so "C:" and "C:\" are
  // never created.
  if (w.size() >= 2 && w[1] == L':') {
    start = 2;
  } else if (w.size() >= 2 && IsSeparator(w[0]) && IsSeparator(w[1])) {
    size_t seps = 0;
    // For "\\srv\share\dir" the scan stops just past the second separator after the leading pair,
    // so creation starts at "dir".
    for (start = 2; start < w.size() && seps < 2; start++) {
      if (IsSeparator(w[start])) seps++;
    }
  }
  while (start < w.size() && IsSeparator(w[start])) start++;
  // Each separator, and the end of the path, marks a prefix to create: "C:\a\b" tries "C:\a" then
  // "C:\a\b".
  for (size_t i = start; i <= w.size(); i++) {
    if (i < w.size() && !IsSeparator(w[i])) continue;
    std::wstring cur = w.substr(0, i);
    // Empty prefixes and ones ending in a separator, as doubled or trailing separators produce,
    // are skipped.
    if (cur.empty() || IsSeparator(cur.back())) continue;
    if (!CreateDirectoryW(cur.c_str(), nullptr)) {
      DWORD err = GetLastError();
      // Existing directories are passed over, and so is access denied; the attribute check below
      // decides whether the path ended up a directory.
      if (err != ERROR_ALREADY_EXISTS && err != ERROR_ACCESS_DENIED) {
        return SysError("mkdir", win32::Narrow(cur), err);
      }
    }
  }
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return SysError("stat", path, GetLastError());
  // A path that exists as a file is reported with ERROR_DIRECTORY.
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return SysError("mkdir", path, ERROR_DIRECTORY);
  }
  return Status::Ok();
}

Result<std::string> ReadFile(const std::string& path) {
  // Sharing read, write and delete lets other programs keep using the file while it is read.
  HANDLE h = CreateFileW(win32::Widen(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return SysError("open", path, GetLastError());
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof(buf), &n, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      return SysError("read", path, err);
    }
    // A successful read of zero bytes marks the end of file.
    if (n == 0) break;
    out.append(buf, n);
  }
  CloseHandle(h);
  return out;
}

namespace {
class WindowsAppendFile final : public AppendFile {
 public:
  explicit WindowsAppendFile(HANDLE h) : h_(h) {}
  ~WindowsAppendFile() override { CloseHandle(h_); }
  void Write(std::string_view data) override {
    while (!data.empty()) {
      // At most 1 MiB per call keeps the size within a DWORD; a failed call or one that writes
      // nothing ends the loop rather than spinning.
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 20));
      DWORD written = 0;
      if (!WriteFile(h_, data.data(), chunk, &written, nullptr) || written == 0) return;
      data.remove_prefix(written);
    }
  }

 private:
  HANDLE h_;
};
}  // namespace

Result<std::unique_ptr<AppendFile>> OpenAppendFile(const std::string& path) {
  // Append-only access: every write lands at the end, whoever else writes.
  // Others may read, write and rename the file while it is open.
  HANDLE h = CreateFileW(win32::Widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return SysError("open", path, GetLastError());
  return std::unique_ptr<AppendFile>(new WindowsAppendFile(h));
}

Result<std::vector<NetworkAdapter>> ListAdapters() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  // Starts at 16 KiB; on ERROR_BUFFER_OVERFLOW the call stores the needed size in size, and the
  // next attempt allocates that, for up to four tries.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the sizing call and the real one.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; attempt++) {
    buf.assign(size, 0);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr,
                              reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  // No adapters is an empty list, not an error.
  if (rc == ERROR_NO_DATA) return std::vector<NetworkAdapter>{};
  if (rc != ERROR_SUCCESS) return Error("GetAdaptersAddresses: " + win32::Message(rc));
  std::vector<NetworkAdapter> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    NetworkAdapter n;
    n.name = a->FriendlyName != nullptr ? win32::Narrow(a->FriendlyName) : std::string();
    // The friendly name is preferred; the adapter's internal name fills in when it is missing or
    // empty.
    if (n.name.empty() && a->AdapterName != nullptr) n.name = a->AdapterName;
    n.up = a->OperStatus == IfOperStatusUp;
    n.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    // Clamped so the copy never reads past the fixed PhysicalAddress array.
    ULONG len = std::min<ULONG>(a->PhysicalAddressLength, MAX_ADAPTER_ADDRESS_LENGTH);
    n.hardware_address.assign(a->PhysicalAddress, a->PhysicalAddress + len);
    out.push_back(std::move(n));
  }
  return out;
}

Result<std::string> HostName() {
  DWORD n = 0;
  // This sizing call is expected to fail with ERROR_MORE_DATA and store the needed length,
  // terminator included; any other result is an error.
  GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  DWORD err = GetLastError();
  if (err != ERROR_MORE_DATA || n == 0) return Error("GetComputerNameEx: " + win32::Message(err));
  std::wstring buf(n, L'\0');
  if (!GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &n)) {
    return Error("GetComputerNameEx: " + win32::Message(GetLastError()));
  }
  // On success n holds the characters copied without the terminator, so the resize drops the
  // trailing zero.
  buf.resize(n);
  if (buf.empty()) return Error("GetComputerNameEx: empty host name");
  return win32::Narrow(buf);
}

Result<std::string> OSVersion() {
  // RtlGetVersion tells the true version; GetVersionEx answers what the
  // program's manifest claims to support.
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  // ntdll.dll is mapped into every Windows process, so looking it up loads nothing.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return Error("ntdll: " + win32::Message(GetLastError()));
  auto fn = reinterpret_cast<RtlGetVersionFn>(
      reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  if (fn == nullptr) return Error("RtlGetVersion: " + win32::Message(GetLastError()));
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  // RtlGetVersion returns an NTSTATUS, where zero is success.
  if (LONG status = fn(&info); status != 0) {
    return Error("RtlGetVersion: status " + std::to_string(static_cast<unsigned long>(status)));
  }
  char text[96];
  std::snprintf(text, sizeof(text), "%d.%d.%d Build %d", static_cast<int>(info.dwMajorVersion),
                static_cast<int>(info.dwMinorVersion), static_cast<int>(info.dwBuildNumber),
                static_cast<int>(info.dwBuildNumber));
  return std::string(text);
}

}  // namespace halvoran::platform
