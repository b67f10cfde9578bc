// The machine's registry on Windows: HKEY_USERS through the registry
// functions, and InternetSetOptionW from Wininet.dll, loaded from the system
// directory only so that no copy beside the program or on the search path
// can stand in for it.
#include "sysproxy/registry.h"

// clang-format off
#include <windows.h>
// clang-format on

#include <string>

namespace halvoran::sysproxy {

namespace {

std::wstring widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view s) {
  if (s.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// The system's message for `code`, without the final line end. WinINet's
// own codes (12000 and up) have their texts in Wininet.dll, `module`.
Error systemError(DWORD code, HMODULE module = nullptr) {
  wchar_t* buf = nullptr;
  DWORD flags =
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
  if (module != nullptr) flags |= FORMAT_MESSAGE_FROM_HMODULE;
  DWORD n = FormatMessageW(flags, module, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) text = narrow(std::wstring_view(buf, n));
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  if (text.empty()) text = "Win32 error " + std::to_string(code);
  return Error(text);
}

class WinKey final : public RegistryKey {
 public:
  explicit WinKey(HKEY key) : key_(key) {}
  ~WinKey() override { RegCloseKey(key_); }
  WinKey(const WinKey&) = delete;
  WinKey& operator=(const WinKey&) = delete;

  Result<std::optional<std::string>> EnumSubkey(uint32_t index) override {
    // A key name has at most 255 characters.
    wchar_t name[256];
    DWORD len = 256;
    LSTATUS rc = RegEnumKeyExW(key_, index, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return std::optional<std::string>();
    if (rc != ERROR_SUCCESS) return systemError(static_cast<DWORD>(rc));
    return std::optional<std::string>(narrow(std::wstring_view(name, len)));
  }

  Status SetDWORD(std::string_view name, uint32_t value) override {
    // REG_DWORD is four bytes, least significant first.
    BYTE data[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                    static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
    std::wstring wname = widen(name);
    LSTATUS rc = RegSetValueExW(key_, wname.c_str(), 0, REG_DWORD, data, sizeof(data));
    if (rc != ERROR_SUCCESS) return systemError(static_cast<DWORD>(rc));
    return Status::Ok();
  }

  Status SetString(std::string_view name, std::string_view value) override {
    std::wstring wname = widen(name);
    std::wstring wvalue = widen(value);
    // REG_SZ data includes the terminating null character.
    DWORD bytes = static_cast<DWORD>((wvalue.size() + 1) * sizeof(wchar_t));
    LSTATUS rc = RegSetValueExW(key_, wname.c_str(), 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(wvalue.c_str()), bytes);
    if (rc != ERROR_SUCCESS) return systemError(static_cast<DWORD>(rc));
    return Status::Ok();
  }

 private:
  HKEY key_;
};

using InternetSetOptionWFn = BOOL(WINAPI*)(void* hInternet, DWORD dwOption, void* lpBuffer,
                                           DWORD dwBufferLength);

class WinRegistry final : public Registry {
 public:
  WinRegistry() {
    wininet_ = LoadLibraryExW(L"wininet.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (wininet_ == nullptr) {
      load_error_ = GetLastError();
      return;
    }
    // Through void(*)(), the generic function pointer type, as GetProcAddress
    // results are meant to be converted.
    auto proc = reinterpret_cast<void (*)()>(GetProcAddress(wininet_, "InternetSetOptionW"));
    set_option_ = reinterpret_cast<InternetSetOptionWFn>(proc);
    if (set_option_ == nullptr) load_error_ = GetLastError();
    // The module stays loaded for the life of the process.
  }

  Result<std::unique_ptr<RegistryKey>> OpenUsersKey(std::string_view path,
                                                    uint32_t access) override {
    std::wstring wpath = widen(path);
    HKEY key = nullptr;
    LSTATUS rc = RegOpenKeyExW(HKEY_USERS, wpath.empty() ? nullptr : wpath.c_str(), 0,
                               static_cast<REGSAM>(access), &key);
    if (rc != ERROR_SUCCESS) return systemError(static_cast<DWORD>(rc));
    return std::unique_ptr<RegistryKey>(new WinKey(key));
  }

  Status InternetSetOption(uint32_t option) override {
    if (set_option_ == nullptr) return systemError(load_error_);
    if (!set_option_(nullptr, static_cast<DWORD>(option), nullptr, 0)) {
      DWORD code = GetLastError();
      return systemError(code, code >= 12000 && code < 13000 ? wininet_ : nullptr);
    }
    return Status::Ok();
  }

 private:
  HMODULE wininet_ = nullptr;
  InternetSetOptionWFn set_option_ = nullptr;
  DWORD load_error_ = ERROR_SUCCESS;
};

}  // namespace

std::unique_ptr<Registry> NewSystemRegistry() { return std::make_unique<WinRegistry>(); }

}  // namespace halvoran::sysproxy
