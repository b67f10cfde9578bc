// The Windows "ROOT" system certificate store through Crypt32.dll, loaded
// from the system directory only.
#include "installer/trust_store.h"

// windows.h comes first; the other Win32 headers build on it.
// clang-format off
#include <windows.h>
#include <wincrypt.h>
// clang-format on

#include <string>

namespace halvoran::installer {
namespace {

// Reads the system text for a Win32 code and converts it from UTF-16 to UTF-8, trimming the
// trailing line break; it falls back to the numeric code when no text comes back.
std::string Win32Message(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out;
  if (n > 0 && buf != nullptr) {
    int len =
        WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    if (len > 0) {
      out.resize(static_cast<size_t>(len));
      WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
      out.pop_back();
    }
  }
  if (buf != nullptr) LocalFree(buf);
  if (out.empty()) out = "Win32 error " + std::to_string(code);
  return out;
}

// Converts UTF-8 to UTF-16 in two passes, the first for the length and the second for the
// conversion; empty input or a failed measure gives an empty string.
std::wstring Widen(std::string_view s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

using CertOpenStoreFn = HCERTSTORE(WINAPI*)(LPCSTR, DWORD, HCRYPTPROV_LEGACY, DWORD, const void*);
using CertCloseStoreFn = BOOL(WINAPI*)(HCERTSTORE, DWORD);
using CertAddEncodedFn = BOOL(WINAPI*)(HCERTSTORE, DWORD, const BYTE*, DWORD, DWORD,
                                       PCCERT_CONTEXT*);
using CertFindFn = PCCERT_CONTEXT(WINAPI*)(HCERTSTORE, DWORD, DWORD, DWORD, const void*,
                                           PCCERT_CONTEXT);
using CertDeleteFn = BOOL(WINAPI*)(PCCERT_CONTEXT);
using CertFreeFn = BOOL(WINAPI*)(PCCERT_CONTEXT);

// Entry points resolved from crypt32.dll. Callers check only `open`: it is null whenever the load
// failed or any entry point is missing, and `load_error` then holds the Win32 code to report.
struct Crypt32 {
  CertOpenStoreFn open = nullptr;
  CertCloseStoreFn close = nullptr;
  CertAddEncodedFn add = nullptr;
  CertFindFn find = nullptr;
  CertDeleteFn remove = nullptr;
  CertFreeFn free_context = nullptr;
  DWORD load_error = 0;
};

// A function of `m` by name; null when it is missing. (Through void* because
// FARPROC has no parameters of its own.)
template <typename F>
F Proc(HMODULE m, const char* name) {
  // The cast goes through void* so the conversion from FARPROC to the exact function type F
  // compiles without a cast-function-type warning.
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

// Resolved once; the module stays loaded for the life of the process.
const Crypt32& LoadCrypt32() {
  // A function-local static is initialised once, on first use, and thread-safely under C++11
  // rules. A failed load is cached too, so every later call reports the same load_error without
  // retrying.
  static const Crypt32 api = [] {
    Crypt32 a;
    // LOAD_LIBRARY_SEARCH_SYSTEM32 limits the search to the system directory, so a crypt32.dll in
    // the application directory or on PATH is never loaded.
    HMODULE m = LoadLibraryExW(L"crypt32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (m == nullptr) {
      a.load_error = GetLastError();
      return a;
    }
    a.open = Proc<CertOpenStoreFn>(m, "CertOpenStore");
    a.close = Proc<CertCloseStoreFn>(m, "CertCloseStore");
    a.add = Proc<CertAddEncodedFn>(m, "CertAddEncodedCertificateToStore");
    a.find = Proc<CertFindFn>(m, "CertFindCertificateInStore");
    a.remove = Proc<CertDeleteFn>(m, "CertDeleteCertificateFromStore");
    a.free_context = Proc<CertFreeFn>(m, "CertFreeCertificateContext");
    // All six functions are needed; nulling `open` marks the whole table as unusable, with
    // ERROR_PROC_NOT_FOUND as the reason.
    if (!a.open || !a.close || !a.add || !a.find || !a.remove || !a.free_context) {
      a.load_error = ERROR_PROC_NOT_FOUND;
      a.open = nullptr;
    }
    return a;
  }();
  return api;
}

// Owns one open store handle and closes it in the destructor. `api_` refers to the static table
// from LoadCrypt32, which outlives every store.
class SystemRootStore final : public TrustStore {
 public:
  SystemRootStore(const Crypt32& api, HCERTSTORE store) : api_(api), store_(store) {}
  ~SystemRootStore() override { api_.close(store_, 0); }

  Status Add(const std::vector<uint8_t>& der) override {
    // CERT_STORE_ADD_REPLACE_EXISTING replaces a matching certificate already in the store instead
    // of failing. The null last argument asks for no context of the added certificate, so nothing
    // needs freeing.
    if (!api_.add(store_, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                  CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      return Error("CertAddEncodedCertificateToStore failed: " + Win32Message(GetLastError()));
    }
    return Status::Ok();
  }

  bool Contains(std::string_view subject_text) override {
    // The caller owns a found context and must free it; only whether one was found matters here.
    PCCERT_CONTEXT found = Find(subject_text);
    if (found == nullptr) return false;
    api_.free_context(found);
    return true;
  }

  Status DeleteAll(std::string_view subject_text) override {
    // Each round searches again from the start, because the deleted context cannot be used to
    // continue the enumeration. The loop ends when a search finds nothing, so a store with no
    // match returns Ok at once.
    for (;;) {
      PCCERT_CONTEXT found = Find(subject_text);
      if (found == nullptr) return Status::Ok();
      // The deletion releases the context, also when it fails.
      if (!api_.remove(found)) {
        return Error("CertDeleteCertificateFromStore failed: " + Win32Message(GetLastError()));
      }
    }
  }

 private:
  // Always from the beginning of the store.
  PCCERT_CONTEXT Find(std::string_view subject_text) {
    std::wstring text = Widen(subject_text);
    // The null last argument starts the search at the first certificate. The text is widened
    // because CERT_FIND_SUBJECT_STR_W takes a UTF-16 string.
    return api_.find(store_, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_W, text.c_str(), nullptr);
  }

  const Crypt32& api_;
  HCERTSTORE store_;
};

class SystemRootOpener final : public TrustStoreOpener {
 public:
  Result<std::unique_ptr<TrustStore>> OpenRoot(bool local_machine) override {
    const Crypt32& api = LoadCrypt32();
    if (api.open == nullptr) return Error("CertOpenStore failed: " + Win32Message(api.load_error));
    // CERT_STORE_OPEN_EXISTING_FLAG refuses to create a missing store.
    // CERT_STORE_DEFER_CLOSE_UNTIL_LAST_FREE_FLAG keeps the store open until every context taken
    // from it has been freed.
    DWORD flags =
        (local_machine ? CERT_SYSTEM_STORE_LOCAL_MACHINE : CERT_SYSTEM_STORE_CURRENT_USER) |
        CERT_STORE_OPEN_EXISTING_FLAG | CERT_STORE_DEFER_CLOSE_UNTIL_LAST_FREE_FLAG;
    HCERTSTORE store = api.open(CERT_STORE_PROV_SYSTEM_W, 0, 0, flags, L"ROOT");
    if (store == nullptr) return Error("CertOpenStore failed: " + Win32Message(GetLastError()));
    // The explicit unique_ptr<TrustStore> converts the derived pointer to the type the Result
    // holds.
    return std::unique_ptr<TrustStore>(std::make_unique<SystemRootStore>(api, store));
  }
};

}  // namespace

std::unique_ptr<TrustStoreOpener> NewSystemTrustStoreOpener() {
  return std::make_unique<SystemRootOpener>();
}

}  // namespace halvoran::installer
