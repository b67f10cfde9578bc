/*
 * Runs an external program to completion for a test and returns what it wrote. FindProgram
 * resolves argv[0]: a name with a slash is used as given, and any other name is looked up on PATH.
 * RunCommand then spawns the program with its three standard streams on pipes. A single poll loop
 * feeds options.input to standard input while draining standard output and standard error into the
 * result. The loop ends when both output pipes reach end of file or the time limit passes, and the
 * child is then reaped with waitpid, after a SIGKILL on time-out.
 */
#include "support/run_command.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

extern char** environ;

namespace halvoran::test {
namespace {

// Owns both ends of one pipe, read end in fd[0] and write end in fd[1] as pipe2 fills them; the
// destructor closes whatever CloseEnd has not, so every early return releases them.
struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd) {
      if (f >= 0) close(f);
    }
  }
  // Setting -1 keeps the destructor and the poll set-up from touching an end that is already
  // closed.
  void CloseEnd(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
};

}  // namespace

std::optional<std::string> FindProgram(const std::string& name) {
  // A name containing a slash is only checked for execute permission and is never searched.
  if (name.find('/') != std::string::npos) {
    return access(name.c_str(), X_OK) == 0 ? std::optional<std::string>(name) : std::nullopt;
  }
  const char* path = std::getenv("PATH");
  // Without PATH the three fallback directories are tried in order; for example "curl" tries
  // /usr/local/bin/curl first.
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string full = dir + "/" + name;
    struct stat st;
    // The regular-file test stops a directory with execute permission from matching.
    if (stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(full.c_str(), X_OK) == 0) {
      return full;
    }
  }
  return std::nullopt;
}

Result<CommandResult> RunCommand(const std::vector<std::string>& argv,
                                 const CommandOptions& options) {
  if (argv.empty()) return Error("no program given");
  // A program that exits before reading all its input must not end the test.
  signal(SIGPIPE, SIG_IGN);
  std::optional<std::string> program = FindProgram(argv[0]);
  if (!program) return Error("program not found: " + argv[0]);

  Pipe in, out, err;
  // O_CLOEXEC keeps the parent's pipe ends out of the child; the dup2 actions below copy the
  // child's ends onto 0, 1 and 2, and dup2 clears close-on-exec on those copies.
  if (pipe2(in.fd, O_CLOEXEC) != 0 || pipe2(out.fd, O_CLOEXEC) != 0 ||
      pipe2(err.fd, O_CLOEXEC) != 0) {
    return Error(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fd[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, program->c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Error(std::string("spawn: ") + std::strerror(rc));
  // The parent closes the child's ends, so the output pipes reach end of file once the child
  // closes them; otherwise read would never return 0 below.
  in.CloseEnd(0);
  out.CloseEnd(1);
  err.CloseEnd(1);

  CommandResult result;
  size_t written = 0;
  if (options.input.empty()) in.CloseEnd(1);
  // Non-blocking, so a write larger than the free pipe space takes what fits and returns instead
  // of stalling the reads of stdout and stderr.
  if (in.fd[1] >= 0) fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
  auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  bool timed_out = false;
  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out.fd[0] >= 0) fds[n++] = {out.fd[0], POLLIN, 0};
    if (err.fd[0] >= 0) fds[n++] = {err.fd[0], POLLIN, 0};
    if (in.fd[1] >= 0) fds[n++] = {in.fd[1], POLLOUT, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    int pr = poll(fds, n, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr < 0) break;
    for (int i = 0; i < n; i++) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in.fd[1]) {
        ssize_t w = write(in.fd[1], options.input.data() + written, options.input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // Any error other than EAGAIN, such as EPIPE once the child closed its input (SIGPIPE is
        // ignored), gives up on the rest of the input.
        if (w < 0 && errno != EAGAIN) written = options.input.size();
        if (written >= options.input.size()) in.CloseEnd(1);
        continue;
      }
      char buf[65536];
      ssize_t r = read(fds[i].fd, buf, sizeof(buf));
      std::string& sink = fds[i].fd == out.fd[0] ? result.out : result.err;
      if (r > 0) {
        sink.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        if (fds[i].fd == out.fd[0]) {
          out.CloseEnd(0);
        } else {
          err.CloseEnd(0);
        }
      }
    }
  }
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out) return Error("program did not end in time: " + argv[0]);
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    // For example, a program ended by SIGKILL (9) reports 137.
    result.exit_code = 128 + WTERMSIG(status);
  }
  return result;
}

CommandResult Curl(std::vector<std::string> args) {
  // curl's own 20-second limit sits below RunCommand's 30 seconds, so curl reports its time-out
  // before it would be killed.
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  Result<CommandResult> r = RunCommand(argv, CommandOptions{"", std::chrono::seconds(30)});
  // A failure to run curl fails the test, and a default CommandResult (exit_code -1) is returned
  // so the caller can go on.
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : CommandResult{};
}

}  // namespace halvoran::test
