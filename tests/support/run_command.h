// Runs a program to completion from a test and collects what it wrote:
//
//   auto r = test::RunCommand({"/usr/bin/curl", "-s", url});
//   ASSERT_TRUE(r.ok()) << r.error().message();
//   EXPECT_EQ(r->exit_code, 0);
//
// The program is looked up on PATH when argv[0] has no slash. It is killed
// when it has not ended within the time limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace halvoran::test {

struct CommandResult {
  // Exit status, or 128 + signal number when a signal ended the program.
  int exit_code = -1;
  std::string out;
  std::string err;
};

struct CommandOptions {
  // Written to the program's standard input, which is then closed.
  std::string input;
  std::chrono::milliseconds time_limit = std::chrono::seconds(60);
};

Result<CommandResult> RunCommand(const std::vector<std::string>& argv,
                                 const CommandOptions& options = {});

// Full path of a program found on PATH; none when it is not installed.
std::optional<std::string> FindProgram(const std::string& name);

// curl -sS --max-time 20 with `args`; a failure to run it fails the test.
CommandResult Curl(std::vector<std::string> args);

}  // namespace halvoran::test
