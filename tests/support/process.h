// Starting a built program from a test: its standard output comes back
// through a pipe (so a test can wait for the line a server prints when it is
// ready), and the process is ended when the object goes away.
//
//   auto p = test::Process::Start({test::BinPath("halvoran-devcloud"), "--data", dir});
//   std::string line = p->ReadLine();   // "listening on http://127.0.0.1:40123"
//
// Standard output is a pipe that only ReadLine drains: a program that writes
// more than the pipe holds (64 KiB) without being read waits until it is.
// Send chatty output to standard error (ProcessOptions::stderr_path).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace halvoran::test {

struct ProcessOptions {
  // Variables set (or replaced) in the child's environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Variables removed from the child's environment.
  std::vector<std::string> unset_env;
  // Standard error goes to this file when set, else to the test's own.
  std::optional<std::string> stderr_path;
  std::optional<std::string> working_dir;
};

class Process {
 public:
  // Starts argv[0] (a path) with the arguments that follow.
  static Result<std::unique_ptr<Process>> Start(const std::vector<std::string>& argv,
                                                const ProcessOptions& options = {});
  // Ends the process (Kill) if it is still running.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }

  // Next line of standard output without its line feed. Fails when the
  // output ends or no line arrives within `timeout`.
  Result<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Sends `signal` to the process.
  void Signal(int signal);
  // Waits up to `timeout` for the process to end. The result is the exit
  // status, or 128 + signal number when a signal ended it; none on time-out.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL when it has not ended within `grace`; returns the
  // exit status as Wait does.
  int Kill(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  Process() = default;

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int pidfd_ = -1;
  std::optional<int> exit_status_;
  std::string buffer_;
};

// Path of a built program: $HALVORAN_BIN/name.
std::string BinPath(std::string_view name);
// Path inside the source tree: $HALVORAN_SOURCE/relative.
std::string SourcePath(std::string_view relative);

}  // namespace halvoran::test
