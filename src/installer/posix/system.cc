// POSIX services for the installer.
#include "installer/system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/uuid.h"

namespace halvoran::installer {
namespace {

// Builds "op path: message" from an errno value using the portable generic_category text, so
// errors look the same on both platforms.
Error OsError(std::string_view op, const std::filesystem::path& path, int err) {
  return Error(std::string(op) + " " + path.string() + ": " + std::generic_category().message(err));
}

}  // namespace

std::filesystem::path DefaultProgramData() { return "/var/lib"; }

bool IsAdmin() { return geteuid() == 0; }

// Walks the path one component at a time, growing `prefix` and trying mkdir at each level; for
// "/a/b" it tries "/a" and then "/a/b".
Status MakeDirs(const std::filesystem::path& dir) {
  std::filesystem::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    if (part == part.root_path()) continue;  // the root itself, or an empty trailing part
    if (::mkdir(prefix.c_str(), 0755) == 0) continue;
    // A failed mkdir is still accepted when stat finds a directory there. An existing
    // non-directory reports ENOTDIR, and a failed stat reports the mkdir errno, which is saved
    // before stat can overwrite it.
    int err = errno;
    struct stat st {};
    if (::stat(prefix.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return OsError("mkdir", prefix, ENOTDIR);
    }
    return OsError("mkdir", prefix, err);
  }
  return Status::Ok();
}

Status ReplaceFile(const std::filesystem::path& path, std::string_view content, FileAccess access) {
  const mode_t mode = access == FileAccess::kPrivate ? 0600 : 0644;
  unsigned char rnd[8];
  if (Status s = RandomBytes(rnd, sizeof(rnd)); !s) return s.error();
  std::string suffix;
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char b : rnd) {
    suffix.push_back(kHex[b >> 4]);
    suffix.push_back(kHex[b & 15]);
  }
  std::filesystem::path tmp = path;
  // The temporary file is a hidden name in the same directory as `path`, ending in ".tmp-" and 16
  // hex digits from 8 random bytes, so that the later rename stays within one file system.
  tmp.replace_filename("." + path.filename().string() + ".tmp-" + suffix);

  // The new file has its final permissions before the first byte is written;
  // O_EXCL|O_NOFOLLOW refuses anything already at the temporary name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return OsError("open", path, errno);
  // Every failure after open closes the descriptor and removes the temporary file; all errors name
  // `path`, not the temporary name.
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return OsError(op, path, err);
  };
  // The umask may have narrowed the mode; set exactly what was asked for.
  if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  size_t done = 0;
  // Loops because write may store fewer bytes than asked for; a call interrupted by a signal
  // (EINTR) is retried.
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  // fsync comes before rename so the data is on disk before the new name points at it.
  if (::fsync(fd) != 0) return fail("write", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return OsError("write", path, err);
  }
  // rename swaps the directory entry in one step and replaces whatever is at `path`, a symbolic
  // link included, rather than following it.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return OsError("rename", path, err);
  }
  return Status::Ok();
}

}  // namespace halvoran::installer
