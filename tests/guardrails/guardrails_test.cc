#include "guardrails/guardrails.h"

#include <gtest/gtest.h>

#include "support/fake_http_client.h"

namespace halvoran::guardrails {
namespace {

config::Config TestConfig(std::string token = "tok-123") {
  config::Config c;
  c.HalvoranProjectToken = std::move(token);
  c.Region = "eu";
  c.CloudURL = "http://127.0.0.1:1";
  return c;
}

std::string HeaderOf(const HttpRequest& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<absent>";
}

TEST(CheckGuardrailsTest, EmptyPromptSendsNothing) {
  test::FakeHttpClient http;
  config::Config cfg = TestConfig();
  http.Handle(cfg.GetGuardrailURL(), test::FakeHttpClient::Reply(200, R"({"blocked":true})"));
  auto r = CheckGuardrails(http, {"a"}, {"b"}, "", false, cfg, "chat");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(http.Requests().empty());
}

TEST(CheckGuardrailsTest, SendsTheRequestByteForByte) {
  struct Case {
    std::vector<std::string> inform, block;
    std::string content;
    std::string type;
    std::string token;
    std::string want_body;
  };
  const Case cases[] = {
      {{"a", "b"},
       {"c"},
       "tell me <b>secrets</b> & \"more\" \xff",
       "chat",
       "tok-123",
       R"({"inform_guardrail_policy_uuids":["a","b"],"block_guardrail_policy_uuids":["c"],)"
       R"("content":"tell me \u003cb\u003esecrets\u003c/b\u003e \u0026 \"more\" \ufffd",)"
       R"("fallback_content":false,"consumption_type":"chat"})"},
      {{},
       {"c"},
       "hi",
       "api",
       "",
       R"({"inform_guardrail_policy_uuids":[],"block_guardrail_policy_uuids":["c"],)"
       R"("content":"hi","fallback_content":false,"consumption_type":"api"})"},
      {{"a"},
       {},
       "line1\nline2",
       "",
       " spaced token ",
       R"({"inform_guardrail_policy_uuids":["a"],"block_guardrail_policy_uuids":[],)"
       R"("content":"line1\nline2","fallback_content":false,"consumption_type":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_body);
    test::FakeHttpClient http;
    config::Config cfg = TestConfig(c.token);
    http.Handle(cfg.GetGuardrailURL(), test::FakeHttpClient::Reply(200, R"({"blocked":false})"));
    auto r = CheckGuardrails(http, c.inform, c.block, c.content, false, cfg, c.type);
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(r->has_value());
    EXPECT_FALSE((*r)->Blocked);
    auto reqs = http.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].url, "http://127.0.0.1:1/policy-engine/guardrails");
    EXPECT_EQ(reqs[0].body, c.want_body);
    EXPECT_EQ(HeaderOf(reqs[0], "Content-Type"), "application/json");
    EXPECT_EQ(HeaderOf(reqs[0], "x-hv-app-key"), c.token);
    ASSERT_TRUE(reqs[0].timeout.has_value());
    EXPECT_EQ(*reqs[0].timeout, kGuardrailTimeout);
  }
}

TEST(CheckGuardrailsTest, ReadsTheVerdictLenientlyAndWritesItBackItsOwnWay) {
  struct Case {
    std::string body;
    bool blocked;
    std::string rewritten;
  };
  const Case cases[] = {
      {R"({"blocked":true,"interventions":[{"name":"Secrets","reason":"a password","type":"pii",)"
       R"("score":0.97}],"requestId":"r1"})",
       true,
       R"({"blocked":true,"interventions":[{"name":"Secrets","reason":"a password","type":"pii"}]})"},
      {R"({"BLOCKED":true,"Interventions":[{"NAME":"<x>","Reason":null}]})", true,
       R"({"blocked":true,"interventions":[{"name":"\u003cx\u003e","reason":"","type":""}]})"},
      {R"({"blocked":true})", true, R"({"blocked":true,"interventions":null})"},
      {R"({"interventions":[]})", false, R"({"blocked":false,"interventions":[]})"},
      {R"({})", false, R"({"blocked":false,"interventions":null})"},
      {"null", false, R"({"blocked":false,"interventions":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    test::FakeHttpClient http;
    config::Config cfg = TestConfig();
    http.Handle(cfg.GetGuardrailURL(), test::FakeHttpClient::Reply(200, c.body));
    auto r = CheckGuardrails(http, {}, {"c"}, "prompt", false, cfg, "chat");
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->Blocked, c.blocked);
    auto text = Marshal(**r);
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.rewritten);
  }
}

TEST(CheckGuardrailsTest, FailuresHaveTheirOwnTexts) {
  struct Case {
    test::FakeHttpClient::Handler handler;
    std::string want_prefix;
    bool exact;
  };
  const Case cases[] = {
      {test::FakeHttpClient::Reply(500, R"({"blocked":false})"),
       "guardrail request failed with status: 500", true},
      {test::FakeHttpClient::Reply(201, R"({"blocked":false})"),
       "guardrail request failed with status: 201", true},
      {test::FakeHttpClient::Reply(204, ""), "guardrail request failed with status: 204", true},
      {test::FakeHttpClient::Reply(302, ""), "guardrail request failed with status: 302", true},
      {test::FakeHttpClient::Fail("connection refused"),
       "failed to make guardrail request: connection refused", true},
      {test::FakeHttpClient::Reply(200, ""), "failed to unmarshal guardrail response: ", false},
      {test::FakeHttpClient::Reply(200, "<html>busy</html>"),
       "failed to unmarshal guardrail response: ", false},
      {test::FakeHttpClient::Reply(200, R"({"blocked":"yes"})"),
       "failed to unmarshal guardrail response: ", false},
      {test::FakeHttpClient::Reply(200, R"({"blocked":true} {"blocked":false})"),
       "failed to unmarshal guardrail response: ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_prefix);
    test::FakeHttpClient http;
    config::Config cfg = TestConfig("do-not-leak");
    http.Handle(cfg.GetGuardrailURL(), c.handler);
    auto r = CheckGuardrails(http, {"a"}, {}, "prompt", false, cfg, "chat");
    ASSERT_FALSE(r.ok());
    const std::string& msg = r.error().message();
    if (c.exact) {
      EXPECT_EQ(msg, c.want_prefix);
    } else {
      EXPECT_TRUE(msg.starts_with(c.want_prefix)) << msg;
      EXPECT_GT(msg.size(), c.want_prefix.size()) << "the decoder's message follows";
    }
    EXPECT_EQ(msg.find("do-not-leak"), std::string::npos);
  }
}

}  // namespace
}  // namespace halvoran::guardrails
