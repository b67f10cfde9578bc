// The process-wide structured logger.
//
// A record is one line of key=value pairs: time, level, msg, then the
// attributes in the order the caller gave them:
//   time=2026-12-15T07:20:01.123+01:00 level=INFO msg="HalvoranAgent service starting" port=8080
// A key or value is bare when it is non-empty text without spaces, '=', '"'
// or non-printing characters, and quoted with backslash escapes otherwise.
// Numbers and booleans are plain; durations use duration text.
//
// Plain lines (the line logger: print-style lines of libraries and fatal
// messages) become records at INFO, or DEBUG when the plain level is lowered.
//
// Every call is safe from any thread; each record is written whole.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/duration.h"
#include "base/result.h"

namespace halvoran::log {

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

std::string_view LevelName(Level level);

// An attribute value. An empty optional is written as <nil>.
class Value {
 public:
  struct Nil {};
  using Storage = std::variant<Nil, std::string, std::string_view, int64_t, uint64_t, double,
                               bool, Duration>;

  Value() : v_(Nil{}) {}
  Value(std::string_view s) : v_(s) {}
  Value(const char* s) : v_(std::string_view(s)) {}
  Value(const std::string& s) : v_(std::string_view(s)) {}
  Value(std::string&& s) : v_(std::move(s)) {}
  Value(bool b) : v_(b) {}
  template <typename T,
            std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Value(T n) {
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(n);
    } else {
      v_ = static_cast<uint64_t>(n);
    }
  }
  Value(double d) : v_(d) {}
  Value(Duration d) : v_(d) {}
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<Duration>(d)) {}
  Value(const ::halvoran::Error& e) : v_(std::string(e.message())) {}
  template <typename T>
  Value(const std::optional<T>& o) {
    if (o) {
      if constexpr (std::is_same_v<T, std::string>) {
        v_ = std::string(*o);  // owned: the optional may be a temporary
      } else {
        *this = Value(*o);
      }
    }
  }

  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

struct Attr {
  std::string_view key;
  Value value;
};

using Attrs = std::initializer_list<Attr>;

void Log(Level level, std::string_view msg, Attrs attrs = {});
inline void Debug(std::string_view msg, Attrs attrs = {}) { Log(Level::kDebug, msg, attrs); }
inline void Info(std::string_view msg, Attrs attrs = {}) { Log(Level::kInfo, msg, attrs); }
inline void Warn(std::string_view msg, Attrs attrs = {}) { Log(Level::kWarn, msg, attrs); }
inline void Error(std::string_view msg, Attrs attrs = {}) { Log(Level::kError, msg, attrs); }
bool Enabled(Level level);

// The line logger. A final line feed is dropped.
void Line(std::string_view line);
void Printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes the line as a plain line, also to standard error when the log goes
// elsewhere, runs the fatal hook, and ends the process with status 1.
[[noreturn]] void Fatal(std::string_view line);
[[noreturn]] void Fatalf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Set-up. The logger starts on standard error at minimum level INFO with
// plain lines at INFO.
using Sink = std::function<void(std::string_view record)>;
void SetSink(Sink sink, bool is_stderr = false);
void ResetToStderr();
void SetMinLevel(Level level);
void SetPlainLevel(Level level);
// Runs once, before a fatal exit (for example to undo system settings).
void SetFatalHook(std::function<void()> hook);
// Replaces the exit of Fatal; tests use it to observe fatal exits. The
// function must not return.
void SetExitForTesting(std::function<void(int)> exit_fn);

// Formatting, exposed for tests and other text sinks.
void AppendValue(std::string& out, const Value& v);
void AppendText(std::string& out, std::string_view s);
std::string FormatRecord(std::chrono::system_clock::time_point t, Level level,
                         std::string_view msg, Attrs attrs);
std::string FormatTime(std::chrono::system_clock::time_point t);

}  // namespace halvoran::log
