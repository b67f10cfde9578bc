/*
 * Spawns a child with posix_spawn, with standard output on a pipe, standard input on /dev/null and
 * standard error optionally appended to a file. A Process wraps the child and owns its pid, the
 * pipe's read end and a pidfd. ReadLine buffers output across calls and returns one line at a
 * time. Wait reaps the child with WNOHANG polling, sleeping on the pidfd between checks, and
 * caches the decoded status. Signal and the destructor consult that status, so a reaped process is
 * never signalled. BinPath and SourcePath resolve against environment overrides or build-time
 * directories.
 */
#include "support/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace halvoran::test {
namespace {

using Clock = std::chrono::steady_clock;

// Clamps to 0 once the deadline has passed, so poll returns at once instead of treating a negative
// timeout as an unbounded wait.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Shell-style codes: the exit value, or 128 plus the signal number, so SIGKILL (9) gives 137.
// Anything else gives -1.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::string Errno(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

Result<std::unique_ptr<Process>> Process::Start(const std::vector<std::string>& argv,
                                                const ProcessOptions& options) {
  if (argv.empty()) return Error("no program to start");

  // The child's environment: ours, minus removed and replaced names.
  std::vector<std::string> env;
  // A name listed in options.env is dropped here and appended again below with its new value, so
  // the child never sees both.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    std::string_view name = kv.substr(0, kv.find('='));
    bool drop = false;
    for (const auto& u : options.unset_env) drop = drop || name == u;
    for (const auto& [k, v] : options.env) drop = drop || name == k;
    if (!drop) env.emplace_back(kv);
  }
  for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child. The only exception is the dup2 copy on
  // standard output, because dup2 does not carry the flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return Error(Errno("pipe"));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (options.stderr_path) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderr_path->c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  if (options.working_dir) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir->c_str());
  }
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  int rc = posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end so that the read end reports end of file once the child closes
  // its standard output.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return Error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }

  std::unique_ptr<Process> p(new Process());
  p->pid_ = pid;
  p->stdout_fd_ = fds[0];
  // pidfd_open is called through syscall and yields -1 when unavailable. Wait then falls back to
  // short sleeps.
  p->pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  return p;
}

Process::~Process() {
  // Only a child not yet reaped is killed, and Kill also reaps it.
  if (pid_ > 0 && !exit_status_) Kill();
  if (stdout_fd_ >= 0) close(stdout_fd_);
  if (pidfd_ >= 0) close(pidfd_);
}

Result<std::string> Process::ReadLine(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // Bytes after the newline stay in buffer_ for the next call, and the returned line excludes
    // the '\n'.
    size_t nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    pollfd pfd{stdout_fd_, POLLIN, 0};
    int n = poll(&pfd, 1, RemainingMs(deadline));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(Errno("poll"));
    if (n == 0) return Error("no line on standard output within the time limit");
    char buf[4096];
    ssize_t got = read(stdout_fd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Error(Errno("read"));
    // A partial line left at end of output is reported as an error, and its text remains in
    // buffer_.
    if (got == 0) return Error("standard output ended before a full line");
    buffer_.append(buf, static_cast<size_t>(got));
  }
}

void Process::Signal(int signal) {
  if (pid_ > 0 && !exit_status_) kill(pid_, signal);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    // The status is cached because a reaped pid cannot be waited on again. Later calls return the
    // cached value at once.
    if (r == pid_) {
      exit_status_ = DecodeStatus(status);
      return exit_status_;
    }
    // r == 0 means the child is still running, and EINTR simply retries. Any other failure gives
    // up without a status.
    if (r < 0 && errno != EINTR) return std::nullopt;
    int left = RemainingMs(deadline);
    if (left == 0) return std::nullopt;
    if (pidfd_ >= 0) {
      // Readable once the process has ended.
      pollfd pfd{pidfd_, POLLIN, 0};
      // The poll result is not inspected; the loop checks waitpid and the deadline again.
      poll(&pfd, 1, left);
    } else {
      // Kernels without pidfd: look again shortly.
      usleep(10000);
    }
  }
}

int Process::Kill(std::chrono::milliseconds grace) {
  Signal(SIGTERM);
  if (auto s = Wait(grace)) return *s;
  Signal(SIGKILL);
  auto s = Wait(std::chrono::seconds(30));
  // Gives -1 if the child has still not ended 30 seconds after SIGKILL.
  return s ? *s : -1;
}

std::string BinPath(std::string_view name) {
  const char* bin = std::getenv("HALVORAN_BIN");
  // A non-empty HALVORAN_BIN overrides the build-time binary directory. For example, "/tmp/b" with
  // "halvoran-devcloud" gives "/tmp/b/halvoran-devcloud".
  std::string dir = (bin != nullptr && *bin != '\0') ? bin : HALVORAN_BUILD_BIN_DIR;
  return dir + "/" + std::string(name);
}

std::string SourcePath(std::string_view relative) {
  const char* src = std::getenv("HALVORAN_SOURCE");
  // A non-empty HALVORAN_SOURCE likewise overrides the build-time source directory.
  std::string dir = (src != nullptr && *src != '\0') ? src : HALVORAN_SOURCE_DIR;
  return dir + "/" + std::string(relative);
}

}  // namespace halvoran::test
