/*
 * Test helpers for the installer tests: per-test temporary directories made with mkdtemp and
 * removed recursively, a runner that spawns a built binary with an edited environment, and small
 * file readers. RunProgram builds null-terminated char* arrays that point into local string
 * vectors for envp and argv. It wires the child's descriptors through posix_spawn file actions,
 * then drains stdout and stderr with poll until both reach end-of-file or the 120-second deadline
 * passes. Only after that does it reap the child and turn its wait status into RunResult.status.
 */
#include "installer_test_util.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

extern char** environ;

namespace halvoran::installer::testing {

ScratchDir::ScratchDir() {
  // A TMPDIR that is set but empty counts as unset, so the template falls back to /tmp.
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/halvoran-installer-XXXXXX";
  char* made = ::mkdtemp(tmpl.data());
  // If mkdtemp fails, path_ stays empty and the destructor removes nothing.
  if (made != nullptr) path_ = made;
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string BinPath(const std::string& name) {
  const char* bin = std::getenv("HALVORAN_BIN");
  // With HALVORAN_BIN unset, the result is "./" followed by the name, relative to the test's
  // working directory.
  return std::string(bin ? bin : ".") + "/" + name;
}

RunResult RunProgram(const std::vector<std::string>& argv,
                     const std::vector<std::pair<std::string, std::string>>& set,
                     const std::vector<std::string>& unset) {
  RunResult r;
  std::vector<std::string> env_strings;
  // Each inherited entry is kept unless its key appears in unset or in set. Dropping keys found in
  // set means an overridden variable appears only once, with the new value appended below.
  for (char** e = environ; *e != nullptr; e++) {
    std::string kv(*e);
    // An entry with no '=' gives npos from find, so the whole entry is taken as the key.
    std::string key = kv.substr(0, kv.find('='));
    bool drop = false;
    for (const auto& u : unset) drop = drop || key == u;
    for (const auto& s : set) drop = drop || key == s.first;
    if (!drop) env_strings.push_back(kv);
  }
  for (const auto& s : set) env_strings.push_back(s.first + "=" + s.second);
  std::vector<char*> envp;
  // envp and argp hold pointers into env_strings and args, so both vectors must stay alive and
  // unchanged until posix_spawn returns.
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child, which keeps only the copies
  // dup2'd onto 1 and 2. On failure r.status stays -1 with empty output.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return r;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The child's stdin is /dev/null, so a program that reads input gets end-of-file instead of
  // waiting for the time limit.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argp[0], &fa, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The write ends were closed in the parent just above; without that, the read ends would never
  // report end-of-file. rc is an errno value returned by posix_spawn, not a value set in errno.
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    r.err = std::string("spawn failed: ") + std::strerror(rc);
    return r;
  }
  // The limit covers the whole run, not each read.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&r.out, &r.err};
  int open_fds = 2;
  bool killed = false;
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // When time runs out, the child is killed and any output still unread is discarded.
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // The poll timeout is the time left, so a child that stays quiet cannot stretch the overall
    // limit.
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    for (int i = 0; i < 2; i++) {
      // An fd of -1 marks a finished stream, and poll ignores negative descriptors.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof(buf));
      // A read of 0 is end-of-file; any error other than EINTR also ends that stream, so the loop
      // cannot spin forever on a broken descriptor.
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        open_fds--;
      }
    }
  }
  // This closes read ends still open after a kill or a poll error.
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  // The child is reaped even after SIGKILL, retrying on EINTR, so no zombie is left behind.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) {
    r.status = -1;
    r.err += "\n[killed after time limit]";
  } else if (WIFEXITED(status)) {
    r.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // The 128 + signal convention, for example 137 for SIGKILL (9), which the killed branch
    // overrides with -1.
    r.status = 128 + WTERMSIG(status);
  }
  return r;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A missing or unreadable file inserts nothing, so the result is an empty string.
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& content) {
  // trunc discards any earlier content before writing.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

int FileMode(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits; for
  // example, a 0600 file gives 384.
  return static_cast<int>(st.st_mode & 07777);
}

}  // namespace halvoran::installer::testing
