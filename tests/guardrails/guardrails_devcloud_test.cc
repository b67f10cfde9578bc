// The guardrail client against halvoran-devcloud on loopback, through the
// real cloud HTTP client.
#include <gtest/gtest.h>

#include "base/http_client.h"
#include "guardrails/guardrails.h"
#include "support/devcloud.h"

namespace halvoran::guardrails {
namespace {

constexpr char kToken[] = "tok-guard-7";

constexpr char kRules[] = R"({"rules": [
  {"guardrail": "g-block", "pattern": "(?i)password",
   "interventions": [{"name": "Secrets", "reason": "a password", "type": "pii"}]},
  {"guardrail": "g-inform", "pattern": "(?i)salary",
   "interventions": [{"name": "HR", "reason": "pay data", "type": "topic"}]}
]})";

class GuardrailsDevCloudTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = test::DevCloud::Start({"--token", kToken});
    ASSERT_TRUE(c.ok()) << c.error().message();
    cloud_ = std::move(*c);
    cloud_->dir().Write("guardrails.json", kRules);
    auto cfg = config::ParseConfig(std::string(R"({"halvoran_project_token":")") + kToken +
                                   R"(","region":"eu","cloud_url":")" + cloud_->url() + "\"}");
    ASSERT_TRUE(cfg.ok()) << cfg.error().message();
    cfg_ = *cfg;
  }

  std::shared_ptr<HttpClient> client_ = NewHttpClient();
  std::unique_ptr<test::DevCloud> cloud_;
  config::Config cfg_;
};

TEST_F(GuardrailsDevCloudTest, VerdictsFollowTheListsTheRequestCarries) {
  auto blocked = CheckGuardrails(*client_, {"g-inform"}, {"g-block"}, "my password & my salary",
                                 false, cfg_, "chat");
  ASSERT_TRUE(blocked.ok()) << blocked.error().message();
  ASSERT_TRUE(blocked->has_value());
  EXPECT_TRUE((*blocked)->Blocked);
  auto text = Marshal(**blocked);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(*text, R"({"blocked":true,"interventions":[{"name":"Secrets","reason":"a password",)"
                   R"("type":"pii"},{"name":"HR","reason":"pay data","type":"topic"}]})");

  auto informed =
      CheckGuardrails(*client_, {"g-inform"}, {"g-block"}, "my salary", false, cfg_, "chat");
  ASSERT_TRUE(informed.ok()) << informed.error().message();
  ASSERT_TRUE(informed->has_value());
  EXPECT_FALSE((*informed)->Blocked);

  // The cloud saw exactly what the client sent.
  std::string seen = cloud_->dir().Read("guardrail-requests.ndjson");
  EXPECT_NE(seen.find(R"({"inform_guardrail_policy_uuids":["g-inform"],)"
                      R"("block_guardrail_policy_uuids":["g-block"],)"
                      R"("content":"my password \u0026 my salary","fallback_content":false,)"
                      R"("consumption_type":"chat"})"),
            std::string::npos)
      << seen;
}

TEST_F(GuardrailsDevCloudTest, CloudFaultsBecomeErrors) {
  struct Case {
    std::string fault;
    std::string want_prefix;
  };
  const Case cases[] = {
      {R"({"guardrail": {"status": 503, "body": "down"}})",
       "guardrail request failed with status: 503"},
      {R"({"guardrail": {"malformed": true}})", "failed to unmarshal guardrail response: "},
      {R"({"guardrail": {"drop": true}})", "failed to make guardrail request: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    cloud_->dir().Write("faults.json", c.fault);
    auto r = CheckGuardrails(*client_, {}, {"g-block"}, "password", false, cfg_, "chat");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().message().starts_with(c.want_prefix)) << r.error().message();
  }

  // A wrong token is refused by the cloud like any other status.
  config::Config wrong = cfg_;
  wrong.HalvoranProjectToken = "not-the-token";
  cloud_->dir().Write("faults.json", "{}");
  auto r = CheckGuardrails(*client_, {}, {"g-block"}, "password", false, wrong, "chat");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("guardrail request failed with status: 4"))
      << r.error().message();
}

TEST_F(GuardrailsDevCloudTest, AServiceThatDoesNotAnswerInTimeIsAFailure) {
  cloud_->dir().Write("faults.json", R"({"guardrail": {"delay_ms": 20000}})");
  auto r = CheckGuardrails(*client_, {}, {"g-block"}, "password", false, cfg_, "chat",
                           std::chrono::milliseconds(300));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("failed to make guardrail request: "))
      << r.error().message();
}

}  // namespace
}  // namespace halvoran::guardrails
