// Injectable time. Components that keep TTLs, periods or debounce windows
// take a Clock so tests can move time without sleeping.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

namespace halvoran {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  // Monotonic time for lifetimes and periods.
  virtual time_point Now() const = 0;
  // Wall-clock time for records.
  virtual std::chrono::system_clock::time_point WallNow() const = 0;
};

class SystemClock final : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() const override {
    return std::chrono::system_clock::now();
  }
  // A shared instance for production wiring.
  static std::shared_ptr<Clock> Shared() {
    static std::shared_ptr<Clock> c = std::make_shared<SystemClock>();
    return c;
  }
};

// A clock that moves only when told to.
class FakeClock final : public Clock {
 public:
  time_point Now() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  std::chrono::system_clock::time_point WallNow() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return wall_ + (now_ - time_point());
  }
  template <typename D>
  void Advance(D d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  }

 private:
  mutable std::mutex mu_;
  time_point now_{std::chrono::hours(1)};
  std::chrono::system_clock::time_point wall_{std::chrono::seconds(1765000000)};
};

}  // namespace halvoran
