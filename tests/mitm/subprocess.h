// Runs a program with arguments, optional standard input and environment
// additions, capturing its output, killed when it overruns its time limit.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

// The parent's environment is copied into the child from this.
extern char** environ;

namespace halvoran::mitm::testing {

// out and err hold everything the child wrote before its pipes closed or it was killed.
struct ProcessResult {
  int exit_code = -1;  // -1 when killed or not started
  bool timed_out = false;
  std::string out;
  std::string err;
};

// Pipes are opened with O_CLOEXEC, so only the dup2 copies on descriptors 0 to 2 reach the child.
// extra_env entries are appended after the inherited ones. An entry must be in NAME=value form.
inline ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& input = "",
                                std::chrono::milliseconds limit = std::chrono::seconds(20),
                                const std::vector<std::string>& extra_env = {}) {
  ProcessResult r;
  int in[2], out[2], err[2];
  // If a pipe cannot be made, the result comes back unstarted with exit_code -1.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  for (const auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> env;
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);
  pid_t pid;
  // posix_spawnp searches PATH for args[0] and returns an error number directly instead of setting
  // errno.
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent closes the child's pipe ends so reads see EOF once the child exits.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    r.err = std::string("spawn failed: ") + std::strerror(rc);
    return r;
  }
  // SIGPIPE is ignored so that writing to a child that closed its stdin fails with an error and
  // does not kill the test process. This setting stays for the whole process.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  // With no input, stdin is closed at once so the child sees EOF immediately.
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool out_open = true, err_open = true;
  // Reading both outputs while writing stdin in the same poll loop keeps a child that fills its
  // output pipe from stalling the input writes.
  while (out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // After SIGKILL the loop exits, and waitpid below reaps the child.
    if (left.count() <= 0) {
      r.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
    // The stdin entry is last, so dropping it only takes lowering the count to 2.
    int nfds = in[1] >= 0 ? 3 : 2;
    if (!out_open) fds[0].fd = -1;
    if (!err_open) fds[1].fd = -1;
    // A failed poll, such as one interrupted by a signal, retries with a recomputed timeout.
    if (poll(fds, static_cast<nfds_t>(nfds), static_cast<int>(left.count())) < 0) continue;
    char buf[65536];
    if (out_open && (fds[0].revents & (POLLIN | POLLHUP))) {
      ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0)
        out_open = false;
      else
        r.out.append(buf, static_cast<size_t>(n));
    }
    if (err_open && (fds[1].revents & (POLLIN | POLLHUP))) {
      ssize_t n = read(err[0], buf, sizeof buf);
      if (n <= 0)
        err_open = false;
      else
        r.err.append(buf, static_cast<size_t>(n));
    }
    if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(in[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // Short writes resume on the next round. An error, or writing the whole input, closes stdin.
      if (n <= 0 || written == input.size()) {
        close(in[1]);
        in[1] = -1;
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  close(err[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // exit_code is set only for a normal exit, so a death by signal leaves it at -1.
  if (!r.timed_out && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  return r;
}

}  // namespace halvoran::mitm::testing
