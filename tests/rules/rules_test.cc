/*
 * Tests of the rules document parser and serializer and of the host and request helpers. They
 * decode the shared realistic document, show that keys match without letter case and that nulls
 * leave zero values, list documents rejected for wrong JSON types, pin Marshal's exact output and
 * its round trip, and check host normalisation, suffix matching and Request::URL.
 */
#include "rules/rules.h"

#include <gtest/gtest.h>

#include <string>

#include "rules/testdata.h"

namespace halvoran::rules {
namespace {

TEST(RulesDocumentTest, DecodesTheRealisticDocument) {
  Result<Rules> doc = ParseRules(testdata::RulesJSON());
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  const Constants& c = doc->Constants;
  // These constants are the values of the shared document; the manager tests rely on 300000 ms
  // giving a 5-minute TTL and policy period.
  EXPECT_EQ(c.RemoteCacheTimeoutMS, 300000);
  EXPECT_EQ(c.LocalCacheTimeoutMS, 60000);
  EXPECT_EQ(c.InformDebouncePeriodMS, 3600000);
  EXPECT_EQ(c.PolicyUpdateIntervalMS, 300000);
  EXPECT_EQ(c.LogMaxSize, 1048576);
  EXPECT_EQ(c.LogMaxItems, 100);
  EXPECT_EQ(c.LogMaxAgeMS, 10000);
  EXPECT_EQ(doc->SensitiveHeaders.size(), 3u);
  ASSERT_EQ(doc->Patterns.size(), 8u);
  const Pattern& p = doc->Patterns[0];
  EXPECT_EQ(p.Name, "ChatGPT");
  EXPECT_EQ(p.Hostname, "chatgpt.com");
  EXPECT_EQ(p.ModelLocation, std::optional<std::string>("request.body.model"));
  ASSERT_EQ(p.Fragments.size(), 2u);
  EXPECT_EQ(p.Fragments[1].Type, "website");
  EXPECT_EQ(p.Fragments[1].Filters[0].Match, "request-method");
  // A location absent from the JSON stays an empty optional rather than an empty string.
  EXPECT_FALSE(doc->Patterns[1].ModelLocation.has_value());
  EXPECT_FALSE(p.Fragments[0].Filters[0].JSONPath.has_value());
}

TEST(RulesDocumentTest, KeysMatchWithoutLetterCaseAndNullsLeaveZeroValues) {
  // Upper-case, lower-case and mixed key spellings all land in the same fields; unknown keys such
  // as UNKNOWN and extra are ignored, and null values leave the field at zero or empty.
  Result<Rules> doc = ParseRules(R"({
    "constants": {"remote_cache_timeout_ms": 5, "LOG_MAX_ITEMS": null, "UNKNOWN": "x"},
    "patterns": [{"NAME": "A", "HostName": "a.test", "modellocation": null,
                  "fragments": [{"TYPE": "chat", "Filters": [{"MATCH": "url", "JSON-PATH": "$.a"}]}]}],
    "block_rules": null, "extra": [1, 2]})");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(doc->Constants.RemoteCacheTimeoutMS, 5);
  EXPECT_EQ(doc->Constants.LogMaxItems, 0);
  ASSERT_EQ(doc->Patterns.size(), 1u);
  EXPECT_EQ(doc->Patterns[0].Hostname, "a.test");
  EXPECT_FALSE(doc->Patterns[0].ModelLocation.has_value());
  EXPECT_EQ(doc->Patterns[0].Fragments[0].Filters[0].JSONPath, std::optional<std::string>("$.a"));
  EXPECT_TRUE(doc->BlockRules.empty());

  // An empty object is a valid document with no patterns.
  Result<Rules> empty = ParseRules("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->Patterns.empty());
}

TEST(RulesDocumentTest, WrongTypesRejectTheDocument) {
  // Integer fields accept only JSON integers that fit in int64: 1.5, "100", 1e2 and 2^63 are all
  // rejected, as are containers of the wrong shape and empty or cut-off text.
  for (const char* body : {
           R"({"CONSTANTS":{"LOG_MAX_ITEMS":1.5}})",
           R"({"CONSTANTS":{"LOG_MAX_ITEMS":"100"}})",
           R"({"CONSTANTS":{"LOG_MAX_ITEMS":1e2}})",
           R"({"CONSTANTS":{"LOG_MAX_SIZE":9223372036854775808}})",
           R"({"CONSTANTS":[]})",
           R"({"PATTERNS":{}})",
           R"({"PATTERNS":[{"fragments":"chat"}]})",
           R"({"PATTERNS":[{"hostname":1}]})",
           R"({"PATTERNS":[{"fragments":[{"filters":[{"regex":["a"]}]}]}]})",
           R"({"SENSITIVE_HEADERS":"authorization"})",
           R"([])",
           "",
           "{",
       }) {
    EXPECT_FALSE(ParseRules(body).ok()) << body;
  }
}

TEST(RulesDocumentTest, MarshalLeavesOutAbsentOptionalsAndRoundTrips) {
  Result<Rules> doc = ParseRules(R"({"PATTERNS":[{"name":"A","hostname":"a.test",
      "promptLocation":"request.body.p","fragments":[{"type":"chat","filters":[
      {"match":"url","regex":"/x"}]}]}],"BLOCK_RULES":[{"k":[1,null]}]})");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  Result<std::string> text = Marshal(*doc);
  ASSERT_TRUE(text.ok());
  // Every constant is written even when zero and an empty SENSITIVE_HEADERS as [], but optional
  // pattern fields that were absent are left out; BLOCK_RULES passes through as given.
  EXPECT_EQ(*text,
            R"({"CONSTANTS":{"REMOTE_CACHE_TIMEOUT_MS":0,"LOCAL_CACHE_TIMEOUT_MS":0,)"
            R"("INFORM_DEBOUNCE_PERIOD_MS":0,"POLICY_UPDATE_INTERVAL_MS":0,"LOG_MAX_SIZE":0,)"
            R"("LOG_MAX_ITEMS":0,"LOG_MAX_TIME_MS":0},"SENSITIVE_HEADERS":[],)"
            R"("BLOCK_RULES":[{"k":[1,null]}],"PATTERNS":[{"name":"A","hostname":"a.test",)"
            R"("promptLocation":"request.body.p","fragments":[{"type":"chat","filters":[)"
            R"({"match":"url","regex":"/x"}]}]}]})");

  Result<Rules> full = ParseRules(testdata::RulesJSON());
  ASSERT_TRUE(full.ok());
  Result<std::string> once = Marshal(*full);
  ASSERT_TRUE(once.ok());
  Result<Rules> back = ParseRules(*once);
  ASSERT_TRUE(back.ok()) << back.error().message();
  // Marshal, parse and marshal again must give the same text as the first Marshal.
  EXPECT_EQ(*Marshal(*back), *once);
}

TEST(HostTest, Normalization) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c :
       {Case{"chatgpt.com", "chatgpt.com"}, Case{"chatgpt.com:443", "chatgpt.com"},
        Case{"www.chatgpt.com:443", "chatgpt.com"}, Case{"www.www.chatgpt.com", "www.chatgpt.com"},
        Case{"WWW.chatgpt.com", "WWW.chatgpt.com"}, Case{"www.", ""}, Case{":443", ""},
        Case{"[::1]:443", "["}, Case{"", ""}}) {
    EXPECT_EQ(NormalizeHost(c.in), c.want) << c.in;
  }
  // A host matches when it equals the pattern or ends with "." plus the pattern; "ab.c" has no dot
  // before "b.c" and fails, and the comparison is case-sensitive.
  EXPECT_TRUE(HostMatchesPattern("b.c", "b.c"));
  EXPECT_TRUE(HostMatchesPattern("a.b.c", "b.c"));
  EXPECT_TRUE(HostMatchesPattern("x.a.b.c", "b.c"));
  EXPECT_FALSE(HostMatchesPattern("ab.c", "b.c"));
  EXPECT_FALSE(HostMatchesPattern("B.c", "b.c"));
  EXPECT_FALSE(HostMatchesPattern("c", "b.c"));
}

TEST(RequestTest, URLJoinsSchemeHostAndTarget) {
  Request r;
  r.host = "chatgpt.com:443";
  r.target = "/backend-api/conversation?x=1";
  // The scheme is always https and the host keeps its port.
  EXPECT_EQ(r.URL(), "https://chatgpt.com:443/backend-api/conversation?x=1");
}

}  // namespace
}  // namespace halvoran::rules
