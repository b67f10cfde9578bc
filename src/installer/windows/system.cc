// Windows services for the installer.
#include "installer/system.h"

// windows.h comes first; the other Win32 headers build on it.
// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <algorithm>
#include <string>

#include "base/uuid.h"

// <windows.h> maps ReplaceFile to ReplaceFileW; this file defines the
// installer's own ReplaceFile.
#undef ReplaceFile

namespace halvoran::installer {
namespace {

// The system's message text for a Win32 error code.
std::string Win32Message(DWORD code) {
  // FORMAT_MESSAGE_ALLOCATE_BUFFER makes FormatMessageW allocate the text and store its address in
  // `buf`, which must then go back through LocalFree; `n` is the length in wide characters,
  // without the terminator.
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string out;
  if (n > 0 && buf != nullptr) {
    // The first call only measures the UTF-8 size; a failed measure leaves `out` empty, so the
    // numeric fallback below is used.
    int len =
        WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<size_t>(len > 0 ? len : 0));
    if (len > 0) {
      WideCharToMultiByte(CP_UTF8, 0, buf, static_cast<int>(n), out.data(), len, nullptr, nullptr);
    }
    // System messages end in a line break; trailing CR, LF and spaces are trimmed so the text fits
    // inside a one-line error.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) {
      out.pop_back();
    }
  }
  if (buf != nullptr) LocalFree(buf);
  // An unknown code or a failed conversion still gives a readable "Win32 error <code>".
  if (out.empty()) out = "Win32 error " + std::to_string(code);
  return out;
}

Error OsError(std::string_view op, const std::filesystem::path& path, DWORD code) {
  return Error(std::string(op) + " " + path.string() + ": " + Win32Message(code));
}

}  // namespace

std::filesystem::path DefaultProgramData() { return L"C:\\ProgramData"; }

// Any failed call along the way counts as not admin. TOKEN_DUPLICATE is requested because the
// group check below needs DuplicateToken.
bool IsAdmin() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &token)) return false;
  bool admin = false;
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  if (GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size) &&
      elevation.TokenIsElevated != 0) {
    admin = true;
  } else {
    // When the token is not elevated, or the elevation query fails, membership of the built-in
    // Administrators group decides.
    BYTE sid_buf[SECURITY_MAX_SID_SIZE];
    DWORD sid_size = sizeof(sid_buf);
    if (CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid_buf, &sid_size)) {
      // CheckTokenMembership wants an impersonation token; the process token
      // is a primary one, so check through a duplicate at identification
      // level.
      HANDLE impersonation = nullptr;
      if (DuplicateToken(token, SecurityIdentification, &impersonation)) {
        BOOL member = FALSE;
        if (CheckTokenMembership(impersonation, sid_buf, &member) && member) admin = true;
        CloseHandle(impersonation);
      }
    }
  }
  CloseHandle(token);
  return admin;
}

// create_directories reports no error for a directory that already exists, and the error_code
// overload keeps it from throwing.
Status MakeDirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Error("mkdir " + dir.string() + ": " + ec.message());
  return Status::Ok();
}

Status ReplaceFile(const std::filesystem::path& path, std::string_view content, FileAccess access) {
  unsigned char rnd[8];
  if (Status s = RandomBytes(rnd, sizeof(rnd)); !s) return s.error();
  std::wstring suffix;
  static const wchar_t kHex[] = L"0123456789abcdef";
  for (unsigned char b : rnd) {
    suffix.push_back(kHex[b >> 4]);
    suffix.push_back(kHex[b & 15]);
  }
  std::filesystem::path tmp = path;
  tmp.replace_filename(L"." + path.filename().wstring() + L".tmp-" + suffix);

  // The private form gets a protected access list (no inherited entries)
  // that grants full control to Administrators and SYSTEM only, applied as
  // the file is created.
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof(sa);
  PSECURITY_DESCRIPTOR sd = nullptr;
  // For kPrivate the descriptor is built from its SDDL text; a failure here is reported as an open
  // error on `path`.
  if (access == FileAccess::kPrivate) {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;BA)(A;;FA;;;SY)",
                                                              SDDL_REVISION_1, &sd, nullptr)) {
      return OsError("open", path, GetLastError());
    }
    sa.lpSecurityDescriptor = sd;
  }
  // CREATE_NEW fails if anything already has the temporary name, and share mode 0 keeps other
  // opens out while the file is written. kPublic passes no attributes, so the file gets the
  // default security descriptor.
  HANDLE h =
      CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, access == FileAccess::kPrivate ? &sa : nullptr,
                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  // The error is captured before LocalFree, which may change the thread's last error.
  DWORD open_err = GetLastError();
  if (sd != nullptr) LocalFree(sd);
  if (h == INVALID_HANDLE_VALUE) return OsError("open", path, open_err);

  size_t done = 0;
  while (done < content.size()) {
    // WriteFile takes a DWORD length, so the content is written in pieces of at most 1 MiB (1 <<
    // 20 bytes).
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(content.size() - done, 1u << 20));
    DWORD written = 0;
    if (!WriteFile(h, content.data() + done, chunk, &written, nullptr)) {
      DWORD err = GetLastError();
      CloseHandle(h);
      DeleteFileW(tmp.c_str());
      return OsError("write", path, err);
    }
    done += written;
  }
  // The flush comes before the move so the data is on disk before `path` names it.
  if (!FlushFileBuffers(h)) {
    DWORD err = GetLastError();
    CloseHandle(h);
    DeleteFileW(tmp.c_str());
    return OsError("write", path, err);
  }
  CloseHandle(h);
  // MOVEFILE_REPLACE_EXISTING lets the move replace an existing `path`; MOVEFILE_WRITE_THROUGH
  // returns only once the move has been flushed to disk.
  if (!MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD err = GetLastError();
    DeleteFileW(tmp.c_str());
    return OsError("rename", path, err);
  }
  return Status::Ok();
}

}  // namespace halvoran::installer
