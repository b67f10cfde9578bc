/*
 * Checks the text form of durations: units from ns up to h, fractions without trailing zeros,
 * minutes and seconds always written once hours or minutes appear, a leading minus for negatives,
 * and INT64_MIN itself.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

namespace halvoran {
namespace {

using namespace std::chrono_literals;

TEST(DurationTest, Text) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\xC2\xB5s"},
      {1500ns, "1.5\xC2\xB5s"},
      {500ms, "500ms"},
      {1500us, "1.5ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {60s, "1m0s"},
      {1h, "1h0m0s"},
      {3723s + 500ms, "1h2m3.5s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
  }
}

}  // namespace
}  // namespace halvoran
