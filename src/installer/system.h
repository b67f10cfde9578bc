// Operating-system services the installer needs besides the trust store.
// Implemented in posix/system.cc and windows/system.cc.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace halvoran::installer {

// The machine-wide data root used when "ProgramData" is unset or empty:
// C:\ProgramData on Windows, /var/lib elsewhere.
std::filesystem::path DefaultProgramData();

// Whether the process runs with administrator rights (Windows: an elevated
// token or membership of the Administrators group; elsewhere: effective user
// id 0).
bool IsAdmin();

// Creates `dir` and its missing parents (permissions 0755 where the system
// has them). An existing directory is fine.
Status MakeDirs(const std::filesystem::path& dir);

enum class FileAccess {
  // Readable by everyone, writable by the owner (0644).
  kPublic,
  // Readable and writable only by the owner and the administrators (0600;
  // on Windows a protected access list for Administrators and SYSTEM).
  kPrivate,
};

// Replaces the content of `path` with `content`. The data goes to a new file
// in the same directory that has the requested access from the moment it
// exists, and is then renamed over `path`; a symbolic link or a file with
// other permissions at `path` is replaced, never written through.
Status ReplaceFile(const std::filesystem::path& path, std::string_view content, FileAccess access);

}  // namespace halvoran::installer
