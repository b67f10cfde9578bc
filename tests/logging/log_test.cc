/*
 * Tests building and serializing log entries for intercepted HTTP requests. CreateLogEntry copies
 * a request and caller metadata into a LogEntry timestamped from a FakeClock, and Marshal or
 * AppendJSON write it as compact JSON with keys in sorted order. Along the way the request is
 * normalized: credential headers are dropped, header names are canonicalized and merged, the
 * method is limited to known uppercase verbs, the protocol is written as HTTP/1.1, and the
 * resource becomes the decoded URL path. Table tests check the helpers IsCredentialHeader,
 * CanonicalHeaderKey, CopyHeaders and URLPath directly.
 */
#include "logging/log.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/clock.h"
#include "base/json.h"

namespace halvoran::logging {
namespace {

// Combines a lowercase method, an escaped path with a query, HTTP/1.0, credential headers in mixed
// case, two names that differ only in case, and a body holding invalid UTF-8.
HTTPRequest FixtureRequest() {
  HTTPRequest r;
  r.Method = "get";
  r.URL = "https://chat.example/api/a%20b/conv?x=1&y=<z>";
  r.Proto = "HTTP/1.0";
  r.Headers = {{"content-type", "application/json"},
               {"AUTHORIZATION", "Bearer s3cret"},
               {"cookie", "session=abc"},
               {"x-multi", "1"},
               {"X-MULTI", "2"},
               {"Proxy-Authorization", "Basic eDp5"},
               {"Set-Cookie", "q=1"},
               {"accept", "*/*"},
               {"x-note", "<b>&amp;</b>"}};
  r.Body = "{\"p\":\"\xff\xfe hi\"}";
  return r;
}

TEST(LogEntryTest, MarshalsTheFixtureByteForByte) {
  FakeClock clock;  // wall time 1765003600 s
  HTTPRequest req = FixtureRequest();
  // The positional arguments land in userId, deviceId, consumptionName, consumptionType,
  // modelName, prompt, request body, logAction, softwareVersion and ip, as the expected text
  // shows.
  LogEntry e = CreateLogEntry(req, kSourceWindowsEndpointProxy, "user@example.com", "dev-1",
                              "ChatGPT", "website", "gpt-4o", "<script>alert('x')</script> & more",
                              req.Body, kLogActionBlocked, "Debian 12", "203.0.113.7", clock);
  auto text = Marshal(e);
  ASSERT_TRUE(text.ok()) << text.error().message();
  const std::string want =
      R"({"dateCreated":1765003600000,"executionTime":0,"logAction":"blocked",)"
      R"("metadata":{"consumptionName":"ChatGPT","consumptionType":"website","deviceId":"dev-1",)"
      R"("libraryType":"halvoran-endpoint-proxy","libraryVersion":"v1.0.0-alpha",)"
      R"("modelName":"gpt-4o",)"
      R"("prompt":"\u003cscript\u003ealert('x')\u003c/script\u003e \u0026 more",)"
      R"("softwareVersion":"Debian 12","source":"windows-endpoint-proxy",)"
      R"("userId":"user@example.com"},)"
      R"("oauth":{"sub":"","subject":""},)"
      R"("request":{"body":"{\"p\":\"\ufffd\ufffd hi\"}",)"
      R"("headers":{"Accept":["*/*"],"Content-Type":["application/json"],"X-Multi":["1","2"],)"
      R"("X-Note":["\u003cb\u003e\u0026amp;\u003c/b\u003e"]},)"
      R"("httpProtocol":"HTTP/1.1","ip":"203.0.113.7","method":"GET","resource":"/api/a b/conv",)"
      R"("uri":"https://chat.example/api/a%20b/conv?x=1\u0026y=\u003cz\u003e"},)"
      R"("response":{"body":"","headers":{},"statusCode":0},"version":"1.0.0-alpha"})";
  EXPECT_EQ(*text, want);
  // The output must also parse back as valid JSON.
  auto parsed = json::Parse(*text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message();
  // AppendJSON writes the same bytes after what is already there.
  std::string out = "x";
  ASSERT_TRUE(AppendJSON(e, out));
  EXPECT_EQ(out, "x" + want);
}

TEST(LogEntryTest, CredentialHeadersNeverReachTheEntry) {
  // Matching ignores case but must cover the whole name, so names with an added prefix or suffix
  // are not credentials.
  const char* kCredential[] = {
      "Authorization",       "authorization", "AUTHORIZATION", "proxy-authorization",
      "Proxy-AUTHORIZATION", "Cookie",        "cOOKIE",        "set-cookie",
      "SET-COOKIE"};
  for (const char* name : kCredential) {
    EXPECT_TRUE(IsCredentialHeader(name)) << name;
  }
  for (const char* name : {"Authorization2", "X-Authorization", "Cookies", "Set-Cookie2", ""}) {
    EXPECT_FALSE(IsCredentialHeader(name)) << name;
  }
  HTTPRequest req;
  req.Method = "POST";
  req.URL = "https://a.example/";
  for (const char* name : kCredential) req.Headers.emplace_back(name, "secret-value");
  FakeClock clock;
  LogEntry e = CreateLogEntry(req, "s", "", "", "", "", "", "", "", "informed", "", "", clock);
  // Every header is a credential, so none are copied.
  EXPECT_TRUE(e.Request.Headers.empty());
  // CopyHeaders applies the same filter to the response side.
  CopyHeaders(req.Headers, e.Response.Headers);
  EXPECT_TRUE(e.Response.Headers.empty());
  auto text = Marshal(e);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->find("secret-value"), std::string::npos);
  // An empty header map is still written as {} rather than left out.
  EXPECT_NE(text->find(R"("headers":{},"httpProtocol")"), std::string::npos);
}

// A new entry has executionTime 0 and a response with empty body, empty headers and status 0. An
// empty request gives an empty body and empty headers.
TEST(LogEntryTest, FreshEntryHasAnEmptyResponseSide) {
  FakeClock clock;
  LogEntry e =
      CreateLogEntry(HTTPRequest{}, "s", "", "", "", "", "", "", "", "informed", "", "", clock);
  auto text = Marshal(e);
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find(R"("executionTime":0,)"), std::string::npos);
  EXPECT_TRUE(text->ends_with(
      R"("response":{"body":"","headers":{},"statusCode":0},"version":"1.0.0-alpha"})"));
  EXPECT_NE(text->find(R"("request":{"body":"","headers":{},"httpProtocol":"HTTP/1.1",)"),
            std::string::npos);
}

TEST(LogEntryTest, DateCreatedIsWallTimeInWholeMilliseconds) {
  FakeClock clock;
  // Milliseconds are truncated, not rounded: 2999 µs adds 2 ms, so the result is 1765003600 × 1000
  // + 2.
  clock.Advance(std::chrono::microseconds(2999));
  LogEntry e =
      CreateLogEntry(HTTPRequest{}, "s", "", "", "", "", "", "", "", "informed", "", "", clock);
  EXPECT_EQ(e.DateCreated, 1765003600002);
}

TEST(LogEntryTest, MethodsOutsideTheListBecomeGET) {
  // Only the nine uppercase standard verbs pass through unchanged. Lowercase, mixed case, unknown,
  // empty or padded methods all become GET.
  const std::pair<const char*, const char*> kCases[] = {
      {"GET", "GET"},      {"POST", "POST"}, {"PUT", "PUT"},         {"DELETE", "DELETE"},
      {"PATCH", "PATCH"},  {"HEAD", "HEAD"}, {"OPTIONS", "OPTIONS"}, {"CONNECT", "CONNECT"},
      {"TRACE", "TRACE"},  {"get", "GET"},   {"post", "GET"},        {"Post", "GET"},
      {"PROPFIND", "GET"}, {"", "GET"},      {"POST ", "GET"}};
  for (const auto& [in, want] : kCases) {
    HTTPRequest req;
    req.Method = in;
    FakeClock clock;
    EXPECT_EQ(CreateLogEntry(req, "", "", "", "", "", "", "", "", "", "", "", clock).Request.Method,
              want)
        << in;
  }
}

TEST(LogEntryTest, HeaderNamesTakeTheirCanonicalForm) {
  // Each dash-separated word gets an uppercase first letter and a lowercase rest, and underscores
  // do not split words. A name with a space, a colon or a non-ASCII byte is returned unchanged.
  const std::pair<const char*, const char*> kCases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"x-hv-app-key", "X-Hv-App-Key"},
      {"accept", "Accept"},
      {"-x--y-", "-X--Y-"},
      {"www-authenticate", "Www-Authenticate"},
      {"x_under", "X_under"},
      {"bad name", "bad name"},
      {"colon:x", "colon:x"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const auto& [in, want] : kCases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;

  // Values of names that differ only in case are merged, in order.
  Header h;
  CopyHeaders({{"x-a", "1"}, {"X-B", "b"}, {"X-A", "2"}, {"x-A", "3"}}, h);
  // The three case variants of x-a merge under X-A, so only two keys remain.
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h["X-A"], (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(h["X-B"], (std::vector<std::string>{"b"}));
}

TEST(LogEntryTest, ResourceIsTheDecodedPathWithoutQuery) {
  // URLPath takes the path after the scheme and host, percent-decodes it (%2F becomes a real
  // slash) and drops the query and fragment. A URL with no path gives "", and an origin-form input
  // is used as given. A malformed escape leaves the whole path undecoded, and multi-byte escapes
  // decode to raw bytes.
  const std::pair<const char*, const char*> kCases[] = {
      {"https://a.example/v1/chat?x=1", "/v1/chat"},
      {"https://a.example/a%20b%2Fc#frag", "/a b/c"},
      {"https://a.example", ""},
      {"https://a.example?q=/x", ""},
      {"http://a.example:8080/p/", "/p/"},
      {"/origin/form?x", "/origin/form"},
      {"/bad%zz%4", "/bad%zz%4"},
      {"https://a.example/%e2%82%ac", "/\xE2\x82\xAC"},
  };
  for (const auto& [in, want] : kCases) EXPECT_EQ(URLPath(in), want) << in;
}

TEST(LogEntryTest, ExecutionTimeIsWrittenWithoutAFractionWhenWhole) {
  FakeClock clock;
  LogEntry e =
      CreateLogEntry(HTTPRequest{}, "s", "", "", "", "", "", "", "", "informed", "", "", clock);
  // Whole values are written with no fraction or exponent; fractional ones keep their decimals.
  const std::pair<double, const char*> kCases[] = {{1500, R"("executionTime":1500,)"},
                                                   {12.5, R"("executionTime":12.5,)"}};
  for (const auto& [v, want] : kCases) {
    e.ExecutionTime = v;
    auto text = Marshal(e);
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find(want), std::string::npos) << *text;
  }
  e.Response.StatusCode = 401;
  e.Response.Headers["Content-Type"] = {"text/plain"};
  // NaN makes Marshal fail with this exact message instead of emitting invalid JSON.
  e.ExecutionTime = std::numeric_limits<double>::quiet_NaN();
  auto bad = Marshal(e);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "json: unsupported value: NaN");
  // Once ExecutionTime is finite again, the same entry marshals, with the status code and response
  // headers in place.
  e.ExecutionTime = 7;
  auto good = Marshal(e);
  ASSERT_TRUE(good.ok());
  EXPECT_NE(good->find(R"("headers":{"Content-Type":["text/plain"]},"statusCode":401})"),
            std::string::npos);
}

}  // namespace
}  // namespace halvoran::logging
