// Helpers for the installer's tests: temporary directories, running a built
// program with a chosen environment, and reading files.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace halvoran::installer::testing {

class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct RunResult {
  // Exit status, or 128 + signal number; -1 when the program could not run.
  int status = -1;
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) to completion, at most 120 s. The child's environment
// is the test's own without the variables named in `unset`, plus `set`.
RunResult RunProgram(const std::vector<std::string>& argv,
                     const std::vector<std::pair<std::string, std::string>>& set,
                     const std::vector<std::string>& unset);

// <HALVORAN_BIN>/<name>.
std::string BinPath(const std::string& name);

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& content);
// Permission bits of a file (not following a final link), -1 when absent.
int FileMode(const std::filesystem::path& path);

}  // namespace halvoran::installer::testing
