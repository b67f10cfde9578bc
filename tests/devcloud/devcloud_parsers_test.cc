/*
 * Tests the devcloud's parsers directly, without starting a server. They cover command-line
 * options, the faults document and the per-endpoint FaultBook, guardrail rules and requests,
 * verdict encoding, the policy-request check, query decoding, NDJSON log batches and media types.
 * Each parser returns a Result. A test either asserts ok() before reading the value or expects
 * every entry in a table of bad inputs to be refused. kRules and Request build the fixtures that
 * the guardrail tests share.
 */
#include <gtest/gtest.h>

#include "devcloud/faults.h"
#include "devcloud/guardrails.h"
#include "devcloud/options.h"
#include "devcloud/requests.h"

namespace halvoran::devcloud {
namespace {

TEST(OptionsTest, ParsesEveryOption) {
  // Both the separate-value form and the --name=value form are accepted. The bracketed IPv6 listen
  // address is split into a host without brackets and a port.
  auto o = ParseOptions({"--data", "/d", "--listen=[::1]:8080", "--token", "t", "--tls",
                         "--log-status", "201", "--services", "127.0.0.1:0"});
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o->data_dir, "/d");
  EXPECT_EQ(o->listen.host, "::1");
  EXPECT_EQ(o->listen.port, 8080);
  EXPECT_EQ(o->token, "t");
  EXPECT_TRUE(o->tls);
  EXPECT_EQ(o->log_status, 201);
  ASSERT_TRUE(o->services.has_value());
  EXPECT_EQ(o->services->host, "127.0.0.1");
}

TEST(OptionsTest, DefaultsToLoopbackPortZeroWithoutCredential) {
  auto o = ParseOptions({"--data=/d"});
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(o->listen.host, "127.0.0.1");
  EXPECT_EQ(o->listen.port, 0);
  EXPECT_FALSE(o->token.has_value());
  EXPECT_FALSE(o->tls);
  EXPECT_EQ(o->log_status, 200);
}

TEST(OptionsTest, RejectsBadCommandLines) {
  // Refused: no arguments, no --data, --data without a value, log status 202, a host name instead
  // of an IP literal, port 65536, a missing port, an IPv6 literal without a colon before the port,
  // a value given to the --tls flag, and an unknown option.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"--listen", "127.0.0.1:0"},
      {"--data"},
      {"--data", "/d", "--log-status", "202"},
      {"--data", "/d", "--listen", "localhost:80"},
      {"--data", "/d", "--listen", "127.0.0.1:65536"},
      {"--data", "/d", "--listen", "127.0.0.1"},
      {"--data", "/d", "--listen", "[::1]80"},
      {"--data", "/d", "--tls=yes"},
      {"--data", "/d", "--bogus"},
  };
  for (const auto& args : bad) {
    // The arguments are joined only to label a failing case.
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_FALSE(ParseOptions(args).ok()) << joined;
  }
}

TEST(FaultsTest, ParsesEachKindOfFault) {
  // Each key names an endpoint, the same names that FaultBook::Next takes. The four entries
  // together cover status with body, delay, malformed, and drop with count.
  auto f = ParseFaults(
      R"({"policy": {"status": 500, "body": "down"}, "logging": {"delay_ms": 40000},
          "rules": {"malformed": true}, "guardrail": {"drop": true, "count": 3}})");
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f->at("policy").status, 500);
  EXPECT_EQ(f->at("policy").body, "down");
  EXPECT_EQ(f->at("logging").delay_ms, 40000);
  // A delay alone does not replace the answer, so the normal response still follows after the
  // wait.
  EXPECT_FALSE(f->at("logging").ReplacesAnswer());
  EXPECT_TRUE(f->at("rules").malformed);
  EXPECT_TRUE(f->at("guardrail").drop);
  EXPECT_EQ(f->at("guardrail").count, 3);
}

TEST(FaultsTest, RejectsInvalidDocuments) {
  // Refused: a non-object document, truncated JSON, a status given as text, a status of 42, a
  // negative delay, and an endpoint value that is not an object.
  for (const char* text : {"[]", "{", R"({"ip": {"status": "500"}})", R"({"ip": {"status": 42}})",
                           R"({"ip": {"delay_ms": -1}})", R"({"ip": 3})"}) {
    EXPECT_FALSE(ParseFaults(text).ok()) << text;
  }
  // Whitespace alone parses as a document with no faults.
  EXPECT_TRUE(ParseFaults(" \n").ok());
}

TEST(FaultBookTest, CountsPerEndpointAndStartsAgainWhenTheFileChanges) {
  // FaultBook keeps one count per endpoint for the current file text. Next returns a fault to
  // apply, or an empty optional once the count is used up or the endpoint has no fault.
  FaultBook book;
  const std::string two = R"({"ip": {"drop": true, "count": 2}})";
  EXPECT_TRUE(book.Next("ip", two)->has_value());
  EXPECT_FALSE(book.Next("rules", two)->has_value());
  EXPECT_TRUE(book.Next("ip", two)->has_value());
  // The third ip call finds the count of 2 spent, because the rules call in between did not use
  // any of it.
  EXPECT_FALSE(book.Next("ip", two)->has_value());
  // A changed file starts the count again.
  const std::string one = R"({"ip": {"drop": true, "count": 1}})";
  // Different text resets the counts, so count 1 applies once more.
  EXPECT_TRUE(book.Next("ip", one)->has_value());
  EXPECT_FALSE(book.Next("ip", one)->has_value());
  // Text that does not parse makes Next fail instead of returning no fault.
  EXPECT_FALSE(book.Next("ip", "{not json").ok());
}

// The first rule is tied to g-block and matches case-insensitively. The second has no guardrail,
// matches SSN as a whole word and applies only to chat. The extra x member of an intervention is
// not copied into verdicts.
constexpr char kRules[] = R"({"rules": [
  {"guardrail": "g-block", "pattern": "(?i)password",
   "interventions": [{"name": "Secrets", "reason": "a password", "type": "secret", "x": 1}]},
  {"pattern": "\\bSSN\\b", "consumptionTypes": ["chat"],
   "interventions": [{"name": "PII", "reason": "a social security number", "type": "pii"}]}
]})";

// Builds a guardrail request body with its members in a fixed order. inform and block are inserted
// as JSON array text just as given, content is inserted unescaped, and type defaults to chat.
std::string Request(std::string_view inform, std::string_view block, std::string_view content,
                    std::string_view type = "chat") {
  return "{\"inform_guardrail_policy_uuids\":" + std::string(inform) +
         ",\"block_guardrail_policy_uuids\":" + std::string(block) + ",\"content\":\"" +
         std::string(content) + "\",\"fallback_content\":false,\"consumption_type\":\"" +
         std::string(type) + "\"}";
}

TEST(GuardrailsTest, VerdictFollowsTheRules) {
  auto rules = ParseGuardrailRules(kRules);
  ASSERT_TRUE(rules.ok()) << rules.error().message();
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      // Blocking guardrail that matches.
      {Request("[]", R"(["g-block"])", "my PASSWORD is x"),
       R"({"blocked":true,"interventions":[{"name":"Secrets","reason":"a password","type":"secret"}]})"},
      // The same guardrail only informs.
      {Request(R"(["g-block"])", "[]", "my password"),
       R"({"blocked":false,"interventions":[{"name":"Secrets","reason":"a password","type":"secret"}]})"},
      // Guardrail not requested: its rule does not apply.
      {Request("[]", R"(["other"])", "my password"), R"({"blocked":false,"interventions":[]})"},
      // Rule without guardrail blocks when any block guardrail is requested.
      {Request("[]", R"(["other"])", "my SSN here"),
       R"({"blocked":true,"interventions":[{"name":"PII","reason":"a social security number","type":"pii"}]})"},
      // ... but not for a consumption type it does not name.
      {Request("[]", R"(["other"])", "my SSN here", "code"),
       R"({"blocked":false,"interventions":[]})"},
      // Nothing matches.
      {Request("[]", R"(["g-block"])", "hello"), R"({"blocked":false,"interventions":[]})"},
  };
  for (const auto& c : cases) {
    auto req = ParseGuardrailRequest(c.body);
    ASSERT_TRUE(req.ok()) << req.error().message();
    // The encoded verdict is compared as exact text, so member order and spacing are part of what
    // is tested.
    EXPECT_EQ(EncodeVerdict(Decide(*rules, *req)), c.want) << c.body;
  }
}

TEST(GuardrailsTest, RejectsInvalidRulesAndRequests) {
  // An invalid regular expression or a rules value that is not an array is refused. Empty text
  // counts as no rules.
  EXPECT_FALSE(ParseGuardrailRules(R"({"rules": [{"pattern": "("}]})").ok());
  EXPECT_FALSE(ParseGuardrailRules(R"({"rules": {}})").ok());
  EXPECT_TRUE(ParseGuardrailRules("").ok());
  // Refused: text that is not JSON, a non-object, empty content, a list written as null, a list of
  // numbers, the two uuid lists in swapped order, and fallback_content given as text. The swapped
  // case shows that member order is checked.
  for (const std::string& body : {
           std::string("not json"),
           std::string("[]"),
           Request("[]", "[]", ""),     // empty content
           Request("null", "[]", "x"),  // list written as null
           Request("[]", "[1]", "x"),   // not texts
           std::string(R"({"block_guardrail_policy_uuids":[],"inform_guardrail_policy_uuids":[],)"
                       R"("content":"x","fallback_content":false,"consumption_type":"chat"})"),
           std::string(R"({"inform_guardrail_policy_uuids":[],"block_guardrail_policy_uuids":[],)"
                       R"("content":"x","fallback_content":"no","consumption_type":"chat"})"),
       }) {
    EXPECT_FALSE(ParseGuardrailRequest(body).ok()) << body;
  }
}

// Members must be deviceIdentifier, ip, macAddress, name, os, osVersion in that order.
// userIdentifier must be present exactly when one is expected, and must equal it. Extra members,
// reordered members and a null ip are refused.
TEST(PolicyRequestTest, ChecksMembersOrderAndUserIdentifier) {
  const std::string base =
      R"({"deviceIdentifier":"d","ip":"","macAddress":"m","name":"n","os":"Windows","osVersion":"10")";
  EXPECT_TRUE(CheckPolicyRequest(base + "}", std::nullopt).ok());
  EXPECT_TRUE(CheckPolicyRequest(base + R"(,"userIdentifier":"u@x"})", "u@x").ok());
  EXPECT_FALSE(CheckPolicyRequest(base + R"(,"userIdentifier":"u@x"})", std::nullopt).ok());
  EXPECT_FALSE(CheckPolicyRequest(base + "}", "u@x").ok());
  EXPECT_FALSE(CheckPolicyRequest(base + R"(,"userIdentifier":"u"})", "v").ok());
  EXPECT_FALSE(CheckPolicyRequest(base + R"(,"extra":"u"})", std::nullopt).ok());
  EXPECT_FALSE(
      CheckPolicyRequest(
          R"({"ip":"","deviceIdentifier":"d","macAddress":"m","name":"n","os":"W","osVersion":"1"})",
          std::nullopt)
          .ok());
  EXPECT_FALSE(
      CheckPolicyRequest(
          R"({"deviceIdentifier":"d","ip":null,"macAddress":"m","name":"n","os":"W","osVersion":"1"})",
          std::nullopt)
          .ok());
}

TEST(RequestsTest, QueryParametersAreDecoded) {
  // SplitTarget splits at the question mark. QueryParam decodes percent escapes into bytes and
  // turns + into a space.
  Target t = SplitTarget("/policy-engine/device/policy?a=1&userIdentifier=j%C3%B6rg+x%40y.z");
  EXPECT_EQ(t.path, "/policy-engine/device/policy");
  EXPECT_EQ(QueryParam(t.query, "userIdentifier"), "j\xC3\xB6rg x@y.z");
  EXPECT_EQ(QueryParam(t.query, "missing"), std::nullopt);
  // Escapes that are malformed or cut short are kept as written, not refused.
  EXPECT_EQ(QueryParam("a=%zz%4", "a"), "%zz%4");
}

TEST(RequestsTest, LogBatchesAreLinesOfObjects) {
  // Each line must be one JSON object ending in a newline. The returned lines do not include the
  // newline.
  auto ok = CheckLogBatch("{\"a\":1}\n{\"b\":[2]}\n");
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1], "{\"b\":[2]}");
  // Refused: empty text, a missing final newline, an empty line, a line that is not an object, and
  // an object split across lines.
  for (const char* bad : {"", "{\"a\":1}", "{\"a\":1}\n\n", "[1]\n", "{\"a\":\n1}\n"}) {
    EXPECT_FALSE(CheckLogBatch(bad).ok()) << bad;
  }
  // Spaces are trimmed, parameters after the semicolon are dropped, and the rest is lower-cased.
  EXPECT_EQ(MediaType(" Application/X-NDJSON ; charset=utf-8"), "application/x-ndjson");
}

}  // namespace
}  // namespace halvoran::devcloud
