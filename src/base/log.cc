/*
 * Turns log calls into one-line text records and hands each one, under a single mutex, to the
 * installed sink or to standard error. Log, Line and Printf are filtered by the atomic minimum
 * level. FormatRecord then builds "time=... level=... msg=..." and appends the attributes, with
 * AppendText choosing bare or quoted text. Fatal skips the filter and copies the line to standard
 * error when the sink writes elsewhere. It also takes the fatal hook out of the shared state
 * before exiting. The setters change the sink, hook and test exit under the same mutex that guards
 * writes.
 */
#include "base/log.h"
#include "base/utf8.h"

#include <atomic>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace halvoran::log {
namespace {

// Shared by Emit, Fatal and the setters; mu guards every field. sink_is_stderr tells Fatal whether
// the record has already reached standard error.
struct State {
  std::mutex mu;
  Sink sink;
  bool sink_is_stderr = true;
  std::function<void()> fatal_hook;
  std::function<void(int)> exit_fn;
};

State& state() {
  static State* s = new State();  // never destroyed: usable until the process ends
  return *s;
}

std::atomic<int> g_min_level{static_cast<int>(Level::kInfo)};
std::atomic<int> g_plain_level{static_cast<int>(Level::kInfo)};

void WriteStderr(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}

// False for C0 controls, DEL, C1 controls, soft hyphen, the line and paragraph separators and the
// byte-order mark; AppendQuoted escapes these.
bool IsPrintable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;  // C1 controls
  if (cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
  return true;
}

// Empty text is quoted so an empty key or value still shows as "". Text that is not valid UTF-8 is
// also quoted. So are printable characters that look like spaces (U+00A0, U+2000 to U+200A,
// U+3000). For example, "a b" is quoted but "é" stays bare.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == ' ' || c == '=' || c == '"' || c < 0x21 || c == 0x7F) return true;
      i++;
      continue;
    }
    uint32_t cp;
    size_t n = DecodeUtf8(s, i, cp);
    if (n == 0 || !IsPrintable(cp) || cp == 0xA0 || (cp >= 0x2000 && cp <= 0x200A) ||
        cp == 0x3000) {
      return true;
    }
    i += n;
  }
  return false;
}

const char kHex[] = "0123456789abcdef";

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      uint32_t cp;
      size_t n = DecodeUtf8(s, i, cp);
      if (n == 0) {
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
        i++;
      } else if (!IsPrintable(cp)) {
        char tmp[12];
        std::snprintf(tmp, sizeof(tmp), cp > 0xFFFF ? "\\U%08x" : "\\u%04x", cp);
        out += tmp;
        i += n;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    i++;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// The record is formatted before the lock is taken, so only the write is serialized. The line feed
// is added here so every sink call receives one whole line.
void Emit(Level level, std::string_view msg, Attrs attrs) {
  std::string rec = FormatRecord(std::chrono::system_clock::now(), level, msg, attrs);
  rec.push_back('\n');
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (s.sink) {
    s.sink(rec);
  } else {
    WriteStderr(rec);
  }
}

// ap2 is needed because the first vsnprintf consumes ap. Output under 512 bytes is copied from the
// stack buffer. Longer output is formatted again into a string of n+1 bytes, leaving room for the
// terminator, and then trimmed to n. A formatting error gives an empty string.
std::string VFormat(const char* format, va_list ap) {
  va_list ap2;
  va_copy(ap2, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof(small), format, ap);
  std::string out;
  if (n < 0) {
    va_end(ap2);
    return out;
  }
  if (static_cast<size_t>(n) < sizeof(small)) {
    out.assign(small, n);
  } else {
    out.resize(n + 1);
    std::vsnprintf(out.data(), out.size(), format, ap2);
    out.resize(n);
  }
  va_end(ap2);
  return out;
}

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  // Reached only for a Level outside the four enumerators, such as a plain level cast from an
  // arbitrary int.
  return "INFO";
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

void AppendValue(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Value::Nil>) {
          out += "<nil>";
        } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
          AppendText(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Duration>) {
          out += FormatDuration(x);
        } else {
          // to_chars without a format gives the shortest text that reads back to the same double.
          char buf[32];
          auto r = std::to_chars(buf, buf + sizeof(buf), x);
          out.append(buf, r.ptr);
        }
      },
      v.storage());
}

std::string FormatTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // time_point_cast rounds toward zero, so before the epoch secs can lie after t. Stepping back
  // one second keeps ms within 0..999.
  if (secs > t) secs -= seconds(1);
  int ms = static_cast<int>(duration_cast<milliseconds>(t - secs).count());
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm local{};
  {
    // localtime's buffer is shared; the logger's callers come through here
    // one at a time.
    static std::mutex mu;
    std::lock_guard<std::mutex> lock(mu);
    if (std::tm* p = std::localtime(&tt)) local = *p;
  }
  char date[32];
  std::strftime(date, sizeof(date), "%Y-%m-%dT%H:%M:%S", &local);
  char zone[8];
  std::strftime(zone, sizeof(zone), "%z", &local);
  char out[64];
  // A zero or unknown offset is written as Z. Otherwise "+0100" becomes "+01:00": the first three
  // characters, a colon, then the last two.
  if (std::string_view(zone) == "+0000" || std::string_view(zone) == "-0000" || zone[0] == 0) {
    std::snprintf(out, sizeof(out), "%s.%03dZ", date, ms);
  } else {
    std::snprintf(out, sizeof(out), "%s.%03d%.3s:%.2s", date, ms, zone, zone + 3);
  }
  return out;
}

std::string FormatRecord(std::chrono::system_clock::time_point t, Level level,
                         std::string_view msg, Attrs attrs) {
  std::string out;
  out.reserve(96 + msg.size() + attrs.size() * 24);
  out += "time=";
  out += FormatTime(t);
  out += " level=";
  out += LevelName(level);
  out += " msg=";
  AppendText(out, msg);
  for (const Attr& a : attrs) {
    out.push_back(' ');
    AppendText(out, a.key);
    out.push_back('=');
    AppendValue(out, a.value);
  }
  return out;
}

bool Enabled(Level level) {
  // The enumerators are ordered -4, 0, 4, 8, so comparing their ints orders the levels.
  return static_cast<int>(level) >= g_min_level.load(std::memory_order_relaxed);
}

void Log(Level level, std::string_view msg, Attrs attrs) {
  if (!Enabled(level)) return;
  Emit(level, msg, attrs);
}

void Line(std::string_view line) {
  // Only one final line feed is dropped; "a\n\n" keeps one line feed, which AppendText then
  // quotes.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  Log(static_cast<Level>(g_plain_level.load(std::memory_order_relaxed)), line);
}

void Printf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string s = VFormat(format, ap);
  va_end(ap);
  Line(s);
}

void Fatal(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  // A fatal line is always recorded, whatever the minimum level.
  Emit(static_cast<Level>(g_plain_level.load(std::memory_order_relaxed)), line, {});
  State& s = state();
  std::function<void()> hook;
  std::function<void(int)> exit_fn;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.sink_is_stderr) {
      WriteStderr(std::string(line) + "\n");
    }
    // The hook is moved out and cleared, so a Fatal raised inside it or on another thread finds
    // none. It runs after the lock is released so it can itself log.
    hook = std::move(s.fatal_hook);
    s.fatal_hook = nullptr;
    exit_fn = s.exit_fn;
  }
  if (hook) hook();
  if (exit_fn) exit_fn(1);
  // Reached only if exit_fn returns or is unset. _Exit skips atexit handlers and static
  // destructors, so stdio buffers are flushed first.
  std::fflush(nullptr);
  std::_Exit(1);
}

void Fatalf(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string s = VFormat(format, ap);
  va_end(ap);
  Fatal(s);
}

void SetSink(Sink sink, bool is_stderr) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.sink = std::move(sink);
  // With no sink, records go to standard error, so the flag is forced true and Fatal does not
  // write the line twice.
  s.sink_is_stderr = is_stderr || !s.sink;
}

void ResetToStderr() { SetSink(nullptr, true); }

void SetMinLevel(Level level) { g_min_level.store(static_cast<int>(level)); }
void SetPlainLevel(Level level) { g_plain_level.store(static_cast<int>(level)); }

void SetFatalHook(std::function<void()> hook) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.fatal_hook = std::move(hook);
}

void SetExitForTesting(std::function<void(int)> exit_fn) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.exit_fn = std::move(exit_fn);
}

}  // namespace halvoran::log
