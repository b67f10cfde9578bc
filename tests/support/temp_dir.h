// A fresh directory under $TMPDIR (or /tmp) that is removed with everything
// in it when the object goes away.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace halvoran::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // path() / name as text.
  std::string File(std::string_view name) const;
  // Writes `content` to path() / name (replacing it) and returns the path.
  std::string Write(std::string_view name, std::string_view content) const;
  // Whole content of path() / name; empty when the file does not exist.
  std::string Read(std::string_view name) const;

 private:
  std::filesystem::path path_;
};

// Whole content of a file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace halvoran::test
