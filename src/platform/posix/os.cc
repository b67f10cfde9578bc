/*
 * Implements the os.h services on Linux with POSIX calls. Failures become Error values whose text
 * is the operation, the path and strerror of errno, built by SysError. ReadFile and
 * PosixAppendFile retry calls interrupted by signals, and ListAdapters reads link-layer entries
 * from getifaddrs.
 */
#include "platform/os.h"

#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netpacket/packet.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace halvoran::platform {

namespace {
Error SysError(const std::string& op, const std::string& path, int err) {
  return Error(op + " " + path + ": " + std::strerror(err));
}
}  // namespace

std::optional<std::string> GetEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string DefaultProgramData() { return "/var/lib"; }
char PathSeparator() { return '/'; }

Status MakeDirs(const std::string& path) {
  std::string cur;
  size_t i = 0;
  // Creates every prefix that ends before a '/', then the whole path: "/var/lib/Halvoran" tries
  // "/var", "/var/lib" and "/var/lib/Halvoran"; the empty prefix before a leading '/' is skipped,
  // and i <= size makes the last component count.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    cur = path.substr(0, j);
    if (!cur.empty()) {
      // An existing directory is not an error; the stat below decides the result.
      if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
        return SysError("mkdir", cur, errno);
      }
    }
    i = j + 1;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return SysError("stat", path, errno);
  return Status::Ok();
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved before close, which may overwrite it.
      int e = errno;
      ::close(fd);
      return SysError("read", path, e);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {
class PosixAppendFile final : public AppendFile {
 public:
  explicit PosixAppendFile(int fd) : fd_(fd) {}
  ~PosixAppendFile() override { ::close(fd_); }
  void Write(std::string_view data) override {
    // write may take only part of the data, so the loop resumes from the remainder; an interrupted
    // call is retried, while any other error drops what is left.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};
}  // namespace

Result<std::unique_ptr<AppendFile>> OpenAppendFile(const std::string& path) {
  // O_APPEND puts every write at the current end of file, and O_CLOEXEC keeps the descriptor out
  // of programs this process starts.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return SysError("open", path, errno);
  return std::unique_ptr<AppendFile>(new PosixAppendFile(fd));
}

Result<std::vector<NetworkAdapter>> ListAdapters() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Error(std::string("getifaddrs: ") + std::strerror(errno));
  std::vector<NetworkAdapter> out;
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // Only AF_PACKET entries carry a link-layer address, one per interface; entries for IP
    // addresses are skipped.
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_PACKET) continue;
    NetworkAdapter n;
    n.name = a->ifa_name;
    // An adapter counts as up only when it is both administratively up and running.
    n.up = (a->ifa_flags & IFF_UP) != 0 && (a->ifa_flags & IFF_RUNNING) != 0;
    n.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    auto* ll = reinterpret_cast<struct sockaddr_ll*>(a->ifa_addr);
    n.hardware_address.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
    // A zero address is no hardware address (tunnels report one).
    bool all_zero = true;
    for (uint8_t b : n.hardware_address) all_zero = all_zero && b == 0;
    if (all_zero) n.hardware_address.clear();
    out.push_back(std::move(n));
  }
  ::freeifaddrs(list);
  return out;
}

Result<std::string> HostName() {
  char buf[256];
  if (::gethostname(buf, sizeof(buf)) != 0) return Error(std::string("gethostname: ") + std::strerror(errno));
  // gethostname may leave a truncated name unterminated, so the last byte is forced to zero.
  buf[sizeof(buf) - 1] = 0;
  std::string h(buf);
  // Everything from the first dot on is dropped: "node1.lan" becomes "node1".
  if (size_t dot = h.find('.'); dot != std::string::npos) h.resize(dot);
  if (h.empty()) return Error("gethostname: empty host name");
  return h;
}

Result<std::string> OSVersion() {
  struct utsname u;
  if (::uname(&u) != 0) return Error(std::string("uname: ") + std::strerror(errno));
  // The kernel name and release, joined by one space.
  return std::string(u.sysname) + " " + u.release;
}

}  // namespace halvoran::platform
