/*
 * Table-driven tests for the bypass API's parsing helpers. The functions under test split request
 * targets into a percent-decoded path and a raw query, read the first value of a query key, read
 * the first JSON value of a bypass request body, and check Origin values against served hosts and
 * the API's own address. Each row pairs an input with its expected result, so edge cases such as
 * bad escapes, trailing data, wrong types, ports, letter case and trailing dots read side by side.
 */
#include "bypass/api_parse.h"

#include <gtest/gtest.h>

namespace halvoran::bypass {
namespace {

TEST(ApiParseTest, TargetsGiveDecodedPathAndRawQuery) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  };
  // Paths are percent-decoded (%73 gives s), but a bad escape such as %zz leaves the path as
  // written. An absolute URL keeps only its path and query, and one with no path gives an empty
  // path.
  const Case cases[] = {
      {"/bypass", "/bypass", ""},
      {"/bypasspage?token=abc&x=1", "/bypasspage", "token=abc&x=1"},
      {"/bypas%73", "/bypass", ""},
      {"/bypass/", "/bypass/", ""},
      {"http://localhost:8082/bypasspage?token=t", "/bypasspage", "token=t"},
      {"http://localhost:8082", "", ""},
      {"*", "*", ""},
      {"/a%zz", "/a%zz", ""},
  };
  for (const Case& c : cases) {
    Target t = ParseTarget(c.target);
    EXPECT_EQ(t.path, c.path) << c.target;
    EXPECT_EQ(t.raw_query, c.query) << c.target;
  }
}

TEST(ApiParseTest, QueryGivesTheFirstValueOfAKey) {
  struct Case {
    const char* query;
    std::optional<std::string> want;
  };
  // Keys and values are decoded, with + becoming a space. A value with a bad escape or a semicolon
  // is skipped, so a later duplicate key wins. A key without = yields an empty value, and empty
  // pairs from stray & are ignored.
  const Case cases[] = {
      {"token=abc", "abc"},
      {"x=1&token=first&token=second", "first"},
      {"token=", ""},
      {"token", ""},
      {"tok%65n=a+b%20c", "a b c"},
      {"token=bad%zz&token=good", "good"},
      {"token=a;b&token=c", "c"},
      {"other=1", std::nullopt},
      {"", std::nullopt},
      {"&&token=x&", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(QueryFirstValue(c.query, "token"), c.want) << c.query;
}

TEST(ApiParseTest, BypassBodyReadsTheFirstJSONValueOnly) {
  struct Case {
    const char* body;
    bool ok;
    const char* name;
    std::optional<bool> bypassed;
  };
  // Only the first JSON value is read, so a second object or junk after it is ignored, and key
  // matching ignores case. null and {} give an empty name. bypassed must be a boolean or null, the
  // name a string, and the top-level value an object or null.
  const Case cases[] = {
      {R"({"consumption_name":"ChatGPT"})", true, "ChatGPT", std::nullopt},
      {R"({"consumption_name":"ChatGPT","bypassed":false})", true, "ChatGPT", false},
      {R"({"consumption_name":"ChatGPT","bypassed":null})", true, "ChatGPT", std::nullopt},
      {R"(  {"CONSUMPTION_NAME":"a","other":[1,{"x":"}"}]} {"consumption_name":"b"} junk)", true,
       "a", std::nullopt},
      {"null", true, "", std::nullopt},
      {"null trailing", true, "", std::nullopt},
      {"{}", true, "", std::nullopt},
      {"", false, "", std::nullopt},
      {"   \r\n", false, "", std::nullopt},
      {"{", false, "", std::nullopt},
      {R"({"consumption_name":"a")", false, "", std::nullopt},
      {R"({"consumption_name":"a","bypassed":"true"})", false, "", std::nullopt},
      {R"({"consumption_name":5})", false, "", std::nullopt},
      {"[]", false, "", std::nullopt},
      {"\"text\"", false, "", std::nullopt},
      {"true", false, "", std::nullopt},
      {"42", false, "", std::nullopt},
      {"}", false, "", std::nullopt},
      {"nul", false, "", std::nullopt},
  };
  for (const Case& c : cases) {
    auto r = ParseBypassRequestBody(c.body);
    ASSERT_EQ(r.ok(), c.ok) << c.body;
    if (!c.ok) continue;
    EXPECT_EQ(r->consumption_name, c.name) << c.body;
    EXPECT_EQ(r->bypassed, c.bypassed) << c.body;
  }
}

TEST(ApiParseTest, OriginsAreCheckedAgainstServedHostsAndTheAPIItself) {
  // Accepts chat.example and its subdomains. notchat.example fails the suffix check because the
  // dot is required.
  auto served = [](std::string_view host) {
    return host == "chat.example" || host.ends_with(".chat.example");
  };
  struct Case {
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"https://chat.example", true},
      {"https://CHAT.Example", true},
      {"https://sub.chat.example:8443", true},
      {"https://chat.example.", true},
      {"http://localhost:8082", true},
      {"http://127.0.0.1:8082", true},
      {"http://[::1]:8082", true},
      {"http://chat.example", false},
      {"https://evil.example", false},
      {"https://notchat.example", false},
      {"https://chat.example.evil.example", false},
      {"http://localhost", false},
      {"http://localhost:8083", false},
      {"https://localhost:8082", false},
      {"http://127.0.0.2:8082", false},
      {"null", false},
      {"", false},
      {"https://chat.example/path", false},
      {"https://user@chat.example", false},
      {"https://chat.example:99999", false},
      {"https://chat.example:", false},
      {"file://chat.example", false},
      {"https://[::1", false},
  };
  for (const Case& c : cases) {
    std::optional<Origin> o = ParseOrigin(c.origin);
    bool allowed = o && IsAllowedOrigin(*o, 8082, served);
    EXPECT_EQ(allowed, c.allowed) << c.origin;
  }
  // Without a served-host test only the API's own pages pass.
  EXPECT_FALSE(IsAllowedOrigin(*ParseOrigin("https://chat.example"), 8082, nullptr));
  EXPECT_TRUE(IsAllowedOrigin(*ParseOrigin("http://localhost:8082"), 8082, nullptr));
}

}  // namespace
}  // namespace halvoran::bypass
