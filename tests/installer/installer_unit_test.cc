/*
 * Unit tests for the installer's pure helpers, each driven by fixed inputs with exact expected
 * outputs. They cover config JSON encoding, reading the device identifier back out of config text,
 * strict signed 64-bit decimal parsing with its error messages, and choosing the data directory
 * from two candidate roots.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "installer/installer.h"

namespace halvoran::installer {
namespace {

TEST(EncodeConfigTest, WritesSevenKeysInOrder) {
  Config c;
  c.HalvoranProjectToken = "tok<&>\"\\\n";
  c.Region = "eu-west-1";
  c.Platform = "";
  c.DeviceIdentifier = "id";
  c.APIPort = -1;
  c.ProxyPort = INT64_MIN;
  c.Debug = true;
  EXPECT_EQ(EncodeConfig(c),
            "{\n"
            "    \"halvoran_project_token\": \"tok\\u003c\\u0026\\u003e\\\"\\\\\\n\",\n"
            "    \"region\": \"eu-west-1\",\n"
            "    \"platform\": \"\",\n"
            "    \"device_identifier\": \"id\",\n"
            "    \"api_port\": -1,\n"
            "    \"proxy_port\": -9223372036854775808,\n"
            "    \"debug\": true\n"
            "}");
}

// Only a string value under the exact, case-sensitive key, inside a well-formed top-level object,
// counts. The types of other fields are ignored. Truncated text, text with bytes before the
// object, a bare string, null, an array or an empty string all give "".
TEST(ReadDeviceIdentifierTest, TakesOnlyAUsableText) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {R"({"device_identifier":"a"})", "a"},
      {R"({"DEVICE_identifier":"a","device_identifier":"b"})", "b"},
      {R"({"device_identifier":"a","debug":"yes","api_port":1.5})", "a"},
      {R"({"device_identifier":""})", ""},
      {R"({"device_identifier":null})", ""},
      {R"({"device_identifier":["a"]})", ""},
      {R"({"device_identifier":"a")", ""},
      {"\xef\xbb\xbf{\"device_identifier\":\"a\"}", ""},
      {"", ""},
      {"\"a\"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadDeviceIdentifier(c.text), c.want) << c.text;
}

// Accepted input is an optional single + or -, then digits (leading zeros allowed) within the
// int64 range. Whitespace, underscores, trailing characters or a lone sign are invalid syntax;
// well-formed digits beyond the range are out of range.
TEST(ParseInt64Test, AcceptsSignedDecimalsInRange) {
  struct Case {
    std::string text;
    bool ok;
    int64_t value;
    std::string err;
  };
  const Case cases[] = {
      {"0", true, 0, ""},
      {"8081", true, 8081, ""},
      {"70000", true, 70000, ""},
      {"+42", true, 42, ""},
      {"-42", true, -42, ""},
      {"-0", true, 0, ""},
      {"007", true, 7, ""},
      {"9223372036854775807", true, INT64_MAX, ""},
      {"-9223372036854775808", true, INT64_MIN, ""},
      {"9223372036854775808", false, 0, "parsing \"9223372036854775808\": value out of range"},
      {"-9223372036854775809", false, 0, "parsing \"-9223372036854775809\": value out of range"},
      {"99999999999999999999999", false, 0,
       "parsing \"99999999999999999999999\": value out of range"},
      {"", false, 0, "parsing \"\": invalid syntax"},
      {"+", false, 0, "parsing \"+\": invalid syntax"},
      {"80a", false, 0, "parsing \"80a\": invalid syntax"},
      {"8_0", false, 0, "parsing \"8_0\": invalid syntax"},
      {" 80", false, 0, "parsing \" 80\": invalid syntax"},
      {"80\n", false, 0, "parsing \"80\\n\": invalid syntax"},
      {"--1", false, 0, "parsing \"--1\": invalid syntax"},
  };
  for (const Case& c : cases) {
    Result<int64_t> r = ParseInt64(c.text);
    // ASSERT stops at the first ok() mismatch, so *r is never read from a failed result.
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*r, c.value) << c.text;
    } else {
      // The message quotes the input with escapes, so "80\n" appears with a backslash-n.
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(ProgramDataHalvoranTest, JoinsAndFallsBack) {
  // A trailing slash on the first root is not doubled, and an empty first root falls back to the
  // second.
  EXPECT_EQ(ProgramDataHalvoran("/srv/pd", "/var/lib"), "/srv/pd/Halvoran");
  EXPECT_EQ(ProgramDataHalvoran("/srv/pd/", "/var/lib"), "/srv/pd/Halvoran");
  EXPECT_EQ(ProgramDataHalvoran("", "/var/lib"), "/var/lib/Halvoran");
}

}  // namespace
}  // namespace halvoran::installer
