/*
 * Installs a log sink that appends each formatted record to a mutex-guarded list and wakes any
 * waiter, then answers queries by matching the " msg=" attribute text exactly as the logger
 * encodes it. The destructor restores the standard-error sink and the INFO level.
 */
#include "support/captured_log.h"

#include "base/log.h"

namespace halvoran::test {

CapturedLog::CapturedLog() {
  log::SetMinLevel(log::Level::kDebug);
  // The sink can run on any logging thread, so each record is stored under mu_, and waiters are
  // notified only after the lock is released.
  log::SetSink([this](std::string_view record) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      records_.emplace_back(record);
      // The trailing newline is dropped so that a message at the very end of a record still passes
      // the end-of-record check in HasMessage.
      if (!records_.back().empty() && records_.back().back() == '\n') records_.back().pop_back();
    }
    cv_.notify_all();
  });
}

CapturedLog::~CapturedLog() {
  log::ResetToStderr();
  log::SetMinLevel(log::Level::kInfo);
}

std::vector<std::string> CapturedLog::Records() const {
  std::lock_guard<std::mutex> lock(mu_);
  return records_;
}

// The message is encoded through log::AppendText, so its quoting matches the logger's. The match
// must end at the record's end or at a space, so "started" does not match "msg=started_late".
bool CapturedLog::HasMessage(const std::string& record, std::string_view msg) {
  std::string want = " msg=";
  log::AppendText(want, msg);
  size_t p = record.find(want);
  if (p == std::string::npos) return false;
  size_t end = p + want.size();
  return end == record.size() || record[end] == ' ';
}

std::vector<std::string> CapturedLog::WithMessage(std::string_view msg) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const std::string& r : records_) {
    if (HasMessage(r, msg)) out.push_back(r);
  }
  return out;
}

bool CapturedLog::WaitFor(std::string_view msg, size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    size_t c = 0;
    for (const std::string& r : records_) c += HasMessage(r, msg);
    return c >= n;
  });
}

void CapturedLog::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  records_.clear();
}

std::string CapturedLog::Attr(std::string_view key, std::string_view value) {
  std::string out = " ";
  log::AppendText(out, key);
  out += "=";
  log::AppendText(out, value);
  return out;
}

}  // namespace halvoran::test
