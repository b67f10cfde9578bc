// Captures the process-wide structured log for the life of the object, at
// DEBUG and above, so a test can look for the records a component writes.
// The log goes back to standard error afterwards.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace halvoran::test {

class CapturedLog {
 public:
  CapturedLog();
  ~CapturedLog();
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Every record so far, as formatted lines.
  std::vector<std::string> Records() const;
  // Records whose message is exactly `msg`.
  std::vector<std::string> WithMessage(std::string_view msg) const;
  size_t Count(std::string_view msg) const { return WithMessage(msg).size(); }
  // Waits until at least n records carry `msg`; false when `limit` passes
  // first (a guard against hanging tests, not a timing check).
  bool WaitFor(std::string_view msg, size_t n = 1,
               std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  void Clear();

  // The text " key=value" as the logger writes an attribute with a text value.
  static std::string Attr(std::string_view key, std::string_view value);

 private:
  static bool HasMessage(const std::string& record, std::string_view msg);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::string> records_;
};

}  // namespace halvoran::test
