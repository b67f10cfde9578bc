/*
 * Tests the process-wide logger: how values are quoted, the record layout and time stamp forms,
 * level filtering for records and plain lines, records kept whole under concurrent writers, and
 * Fatal. LogCapture swaps the global sink for a locked vector, and its destructor puts output back
 * on stderr and both levels back to Info, so later tests start from those defaults. Body strips
 * the time stamp so the rest of a record can be compared exactly.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

namespace halvoran::log {
namespace {

using namespace std::chrono_literals;

// Collects records written through the process-wide logger.
class LogCapture {
 public:
  LogCapture() {
    SetSink([this](std::string_view r) {
      // The sink is called from several threads at once in the concurrency test, so each append
      // takes the lock.
      std::lock_guard<std::mutex> l(mu_);
      lines_.emplace_back(r);
    });
  }
  ~LogCapture() {
    ResetToStderr();
    SetMinLevel(Level::kInfo);
    SetPlainLevel(Level::kInfo);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

std::string Body(const std::string& line) {
  // Drops "time=... " so the rest can be compared exactly.
  size_t sp = line.find(' ');
  // With no space, npos + 1 wraps to 0 and the whole line is returned.
  return line.substr(sp + 1);
}

// Strings are quoted only when empty or holding spaces, '=', quotes, control bytes or bytes that
// aren't UTF-8; a lone backslash and valid multibyte text stay bare. Other values print plainly,
// an empty optional as <nil>, an error as its quoted text.
TEST(LogTest, QuotingTable) {
  struct Case {
    Value v;
    const char* want;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\there", "\"tab\\there\""},
      {"line\n", "\"line\\n\""},
      {"back\\slash", "back\\slash"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFF", "\"bad\\xff\""},
      {"bell\x07", "\"bell\\a\""},
      {"nul" + std::string(1, '\0'), "\"nul\\x00\""},
      {int64_t{-42}, "-42"},
      {uint64_t{18446744073709551615ULL}, "18446744073709551615"},
      {8080, "8080"},
      {true, "true"},
      {false, "false"},
      {1.5, "1.5"},
      {Duration(90s), "1m30s"},
      {std::chrono::milliseconds(500), "500ms"},
      {std::optional<std::string>(), "<nil>"},
      {std::optional<std::string>("x y"), "\"x y\""},
      {std::optional<int64_t>(7), "7"},
      {::halvoran::Error("failed: boom"), "\"failed: boom\""},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendValue(out, c.v);
    EXPECT_EQ(out, c.want);
  }
}

TEST(LogTest, RecordLayout) {
  // The time zone comes from the environment, so the pattern accepts Z or any offset and pins only
  // the 123 ms fraction.
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1765000000)) + 123ms;
  std::string rec = FormatRecord(t, Level::kWarn, "Failed to fetch rules",
                                 {{"err", "dial tcp: refused"}, {"attempt", 3}, {"ok", false}});
  std::regex re(
      R"(^time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.123(Z|[+-]\d\d:\d\d) level=WARN msg="Failed to fetch rules" err="dial tcp: refused" attempt=3 ok=false$)");
  EXPECT_TRUE(std::regex_match(rec, re)) << rec;
}

TEST(LogTest, TimeZoneForms) {
  // tzset makes the new TZ take effect: in POSIX form "CET-1" is one hour east, giving +01:00, and
  // "UTC+5:30" is five and a half hours west, so the same instant reads 5h30 earlier with -05:30.
  setenv("TZ", "UTC", 1);
  tzset();
  auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1765000000)) + 7ms;
  EXPECT_EQ(FormatTime(t), "2025-12-06T05:46:40.007Z");
  setenv("TZ", "CET-1", 1);
  tzset();
  EXPECT_EQ(FormatTime(t), "2025-12-06T06:46:40.007+01:00");
  setenv("TZ", "UTC+5:30", 1);
  tzset();
  EXPECT_EQ(FormatTime(t), "2025-12-06T00:16:40.007-05:30");
  unsetenv("TZ");
  tzset();
}

TEST(LogTest, LevelsAndPlainLines) {
  LogCapture cap;
  // The minimum level starts at Info, so this Debug is dropped; Line becomes an INFO record
  // without its trailing newline.
  Debug("hidden");
  Info("shown", {{"k", "v"}});
  Line("plain line\n");
  SetMinLevel(Level::kDebug);
  Debug("now shown");
  SetPlainLevel(Level::kDebug);
  Printf("[%03d] INFO: %s", 7, "hello");
  SetMinLevel(Level::kInfo);
  // Printf uses the plain level, now Debug, which is below the restored Info minimum, so this line
  // is filtered out.
  Printf("dropped at info");
  Warn("w");
  Error("e");
  std::vector<std::string> lines = cap.lines();
  std::vector<std::string> want = {
      "level=INFO msg=shown k=v\n",
      "level=INFO msg=\"plain line\"\n",
      "level=DEBUG msg=\"now shown\"\n",
      "level=DEBUG msg=\"[007] INFO: hello\"\n",
      "level=WARN msg=w\n",
      "level=ERROR msg=e\n",
  };
  ASSERT_EQ(lines.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(Body(lines[i]), want[i]);
}

TEST(LogTest, RecordsStayWholeAcrossThreads) {
  LogCapture cap;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([t] {
      for (int i = 0; i < 200; i++) Info("concurrent", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& t : ts) t.join();
  std::vector<std::string> lines = cap.lines();
  ASSERT_EQ(lines.size(), 800u);
  // Each of the 800 captured lines must be one complete record, which shows no two writes
  // interleaved.
  std::regex re(R"(^time=\S+ level=INFO msg=concurrent thread=\d i=\d+\n$)");
  for (const std::string& l : lines) ASSERT_TRUE(std::regex_match(l, re)) << l;
}

TEST(LogTest, FatalWritesLineRunsHookAndExitsWithOne) {
  LogCapture cap;
  std::optional<int> code;
  bool hook_ran = false;
  SetFatalHook([&] { hook_ran = true; });
  struct Exited {};
  // The exit hook throws, so the test survives Fatal and can check the code it passed.
  SetExitForTesting([&](int c) {
    code = c;
    throw Exited{};
  });
  EXPECT_THROW(Fatal("Failed to load CA Cert"), Exited);
  SetExitForTesting(nullptr);
  EXPECT_EQ(code, 1);
  EXPECT_TRUE(hook_ran);
  ASSERT_EQ(cap.lines().size(), 1u);
  // Fatal's record is written at INFO level.
  EXPECT_EQ(Body(cap.lines()[0]), "level=INFO msg=\"Failed to load CA Cert\"\n");
}

}  // namespace
}  // namespace halvoran::log
