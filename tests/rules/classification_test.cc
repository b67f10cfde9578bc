/*
 * Checks how a Classifier built from the shared test rules labels HTTP requests. Each table case
 * sets the method, host, target, a JSON Content-Type and an optional body. It then compares the
 * consumption name, type, model and prompt, and checks that the request itself is left unchanged.
 * The Classifier is built once per suite and reused by every case. Two further tests cover the
 * classifyRequest free function and a hand-written rules document. The first checks that
 * classification writes exactly one debug record; the second checks that filters which cannot
 * compile keep failing on repeated calls, so a later fragment is chosen each time.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "rules/rules.h"
#include "rules/testdata.h"
#include "support/captured_log.h"

namespace halvoran::rules {
namespace {

// An empty consumptionName means no pattern matched the request; the test derives "matched" from
// it.
struct Case {
  const char* name;
  // Request.
  const char* host;
  const char* method;
  const char* target;
  std::optional<std::string> body;
  // Expected results.
  const char* consumptionName;
  const char* consumptionType;
  const char* modelName;
  const char* prompt;  // nullptr: no prompt found
};

// Lets gtest print a failing parameter by its case name instead of its raw bytes.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

const std::string kChatGPTBody =
    R"({"action":"next","messages":[{"id":"aaa","author":{"role":"user"},)"
    R"("content":{"content_type":"text","parts":["Hello there","ignored"]}}],)"
    R"("parent_message_id":"bbb","model":"gpt-4o","timezone_offset_min":-60})";
const std::string kOpenAIChatBody =
    R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":"Be brief."},)"
    R"({"role":"user","content":"What is RE2?"},{"role":"user","content":"And PCRE?"}]})";

class ClassificationTest : public ::testing::TestWithParam<Case> {
 protected:
  // Runs once for the whole suite. If parsing fails, the ASSERT returns early and classifier_
  // stays nullptr, so each test's ASSERT_NE stops it instead of dereferencing null.
  static void SetUpTestSuite() {
    Result<Rules> doc = ParseRules(testdata::RulesJSON());
    ASSERT_TRUE(doc.ok()) << doc.error().message();
    classifier_ = new Classifier(std::make_shared<const Rules>(std::move(*doc)));
  }
  static void TearDownTestSuite() {
    delete classifier_;
    classifier_ = nullptr;
  }
  static Classifier* classifier_;
};

Classifier* ClassificationTest::classifier_ = nullptr;

TEST_P(ClassificationTest, Table) {
  const Case& c = GetParam();
  ASSERT_NE(classifier_, nullptr);
  Request req;
  req.method = c.method;
  req.host = c.host;
  req.target = c.target;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = c.body;
  // A copy taken before classifying, used to show afterwards that Classify left method, host,
  // target and body untouched.
  const Request before = req;

  ClassificationResult r = classifier_->Classify(req);

  EXPECT_EQ(r.consumptionName, c.consumptionName);
  EXPECT_EQ(r.consumptionType, c.consumptionType);
  EXPECT_EQ(r.modelName, c.modelName);
  if (c.prompt == nullptr) {
    EXPECT_TRUE(r.promptNotFound);
    EXPECT_EQ(r.prompt, "");
  } else {
    EXPECT_FALSE(r.promptNotFound);
    EXPECT_EQ(r.prompt, c.prompt);
  }
  // The body is read as it is (only when a pattern matches) and stays with
  // the request for forwarding.
  bool matched = *c.consumptionName != '\0';
  EXPECT_EQ(r.requestBody, matched && c.body ? *c.body : "");
  EXPECT_EQ(req.body, before.body);
  EXPECT_EQ(req.host, before.host);
  EXPECT_EQ(req.target, before.target);
  EXPECT_EQ(req.method, before.method);
}

// Host matching covers several cases. It accepts the bare host, any sub-domain depth and any port,
// but not "notchatgpt.com" and not a differently cased "ChatGPT.com". Non-JSON or invalid UTF-8
// bodies give type "unknown" unless a URL-only filter passes. Test names come from Case::name, so
// each must be unique and a valid gtest name.
INSTANTIATE_TEST_SUITE_P(
    RealisticRules, ClassificationTest,
    ::testing::Values(
        // Two patterns with one host: the name is the second's; the type is
        // the first's unless a filter of the second passes.
        Case{"chatgpt_conversation", "chatgpt.com:443", "POST", "/backend-api/conversation",
             kChatGPTBody, "ChatGPT Files", "chat", "gpt-4o", "Hello there"},
        Case{"chatgpt_file_upload", "chatgpt.com:443", "POST", "/backend-api/files",
             std::string(R"({"file_name":"report.pdf","file_size":18231})"), "ChatGPT Files",
             "file-upload", "Unknown", nullptr},
        Case{"chatgpt_no_body", "chatgpt.com:443", "POST", "/backend-api/conversation?x=1",
             std::nullopt, "ChatGPT Files", "chat", "Unknown", nullptr},
        // Sub-domains at any depth, one "www." and ports.
        Case{"www_and_port", "www.chatgpt.com:443", "GET", "/", std::nullopt, "ChatGPT Files",
             "website", "Unknown", nullptr},
        Case{"www_no_port", "www.chatgpt.com", "GET", "/c/123", std::nullopt, "ChatGPT Files",
             "website", "Unknown", nullptr},
        Case{"subdomain", "ab.chatgpt.com:8443", "GET", "/", std::nullopt, "ChatGPT Files",
             "website", "Unknown", nullptr},
        Case{"deep_subdomain", "x.ab.chatgpt.com", "GET", "/", std::nullopt, "ChatGPT Files",
             "website", "Unknown", nullptr},
        Case{"double_www_is_a_subdomain", "www.www.chatgpt.com", "GET", "/", std::nullopt,
             "ChatGPT Files", "website", "Unknown", nullptr},
        Case{"suffix_without_dot", "notchatgpt.com:443", "POST", "/backend-api/conversation",
             kChatGPTBody, "", "unknown", "Unknown", nullptr},
        Case{"letter_case", "ChatGPT.com:443", "POST", "/backend-api/conversation", kChatGPTBody,
             "", "unknown", "Unknown", nullptr},
        Case{"unknown_host", "example.com:443", "POST", "/", kOpenAIChatBody, "", "unknown",
             "Unknown", nullptr},
        // Model and prompt locations; filter expressions give lists.
        Case{"openai_chat", "api.openai.com:443", "POST", "/v1/chat/completions", kOpenAIChatBody,
             "OpenAI API", "chat", "gpt-4o-mini", "What is RE2?"},
        Case{"openai_multimodal_prompt", "api.openai.com:443", "POST", "/v1/chat/completions",
             std::string(R"({"model":"gpt-4o","messages":[{"role":"user","content":)"
                         R"([{"type":"text","text":"Describe"}]}]})"),
             "OpenAI API", "chat", "gpt-4o", nullptr},
        // A failing JSON filter (missing member) lets the next fragment try.
        Case{"openai_embedding", "api.openai.com:443", "POST", "/v1/embeddings",
             std::string(R"({"model":"text-embedding-3-small","input":"vector me"})"), "OpenAI API",
             "embedding", "text-embedding-3-small", nullptr},
        Case{"not_json", "api.openai.com:443", "POST", "/v1/chat/completions",
             std::string("model=gpt-4&prompt=hello"), "OpenAI API", "unknown", "Unknown", nullptr},
        Case{"not_utf8_falls_to_url_filter", "api.openai.com:443", "POST", "/v1/embeddings",
             std::string("\xff\xfe{\"input\":\"x\"}"), "OpenAI API", "embedding", "Unknown",
             nullptr},
        Case{"not_utf8_inside_json_text", "api.openai.com:443", "POST", "/v1/chat/completions",
             std::string("{\"model\":\"gpt\xff\",\"messages\":[]}"), "OpenAI API", "unknown",
             "Unknown", nullptr},
        Case{"claude_completion", "claude.ai:443", "POST",
             "/api/organizations/o1/chat_conversations/c1/completion",
             std::string(R"({"prompt":"Write a haiku","model":"claude-3-5-sonnet",)"
                         R"("attachments":[]})"),
             "Claude", "chat", "claude-3-5-sonnet", "Write a haiku"},
        // A match kind in capitals never passes; the next filter does.
        Case{"claude_page", "claude.ai:443", "GET", "/new", std::nullopt, "Claude", "website",
             "Unknown", nullptr},
        // A location without "request.body." is ignored; a filter with a type
        // but no expression passes on its regular expression.
        Case{"gemini", "gemini.google.com:443", "POST", "/_/BardChatUi/data/generate",
             std::string(R"({"model":"gemini-pro","contents":[{"parts":[{"text":"Explain"}]}]})"),
             "Gemini", "chat", "Unknown", "Explain"},
        // A regular expression that does not compile fails its filter.
        Case{"perplexity", "www.perplexity.ai:443", "POST", "/rest/sse/perplexity_ask",
             std::string(R"({"query_str":"best pizza in Naples"})"), "Perplexity", "search",
             "Unknown", "best pizza in Naples"},
        // Unknown result kind, a boolean for "string", and a null result all
        // fail; a number prompt gives no prompt.
        Case{"deepseek_chat", "chat.deepseek.com:443", "POST", "/api/v0/chat/completion",
             std::string(R"({"model_class":"deepseek_r1","prompt":42,"thinking_enabled":true,)"
                         R"("stop":null})"),
             "DeepSeek", "chat", "deepseek_r1", nullptr},
        Case{"deepseek_reasoning", "chat.deepseek.com:443", "POST", "/api/v0/chat/completion",
             std::string(R"({"model_class":"deepseek_r1","prompt":"Prove it","stop":["\n"]})"),
             "DeepSeek", "reasoning", "deepseek_r1", "Prove it"},
        // An expression that yields an empty list passes as "array"; a prompt
        // list gives its first text.
        Case{"copilot_empty_list", "copilot.microsoft.com:443", "POST", "/c/api/chat",
             std::string(R"({"messages":[{"text":"hi"},{"text":"there"}],"attachments":[]})"),
             "Copilot", "chat", "Unknown", "hi"},
        Case{"copilot_empty_body", "copilot.microsoft.com:443", "POST", "/c/api/chat",
             std::string(""), "Copilot", "unknown", "Unknown", nullptr}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

TEST(ClassificationLogTest, WritesOneDebugRecord) {
  test::CapturedLog log;
  Result<Rules> doc = ParseRules(testdata::RulesJSON());
  ASSERT_TRUE(doc.ok());
  Request req;
  req.method = "POST";
  req.host = "www.claude.ai:443";
  req.target = "/api/x/completion";
  req.body = R"({"prompt":"hi","model":"m"})";
  ClassificationResult r = classifyRequest(*doc, req);
  EXPECT_EQ(r.consumptionType, "chat");
  std::vector<std::string> recs = log.WithMessage("Rules classified request");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_NE(recs[0].find(" host=claude.ai consumptionName=Claude consumptionType=chat "
                         "modelName=m prompt=hi requestBody="),
            std::string::npos)
      << recs[0];
}

// The first fragment's regex "a(b" does not compile, and the target "/a(b" contains that text
// literally. So only a compile failure, not a mismatch, explains why it fails. The second
// fragment's JSON path "$[" does not compile either, even though the body "[]" is an array. The
// third fragment, which filters only on request-method, must therefore win. Repeating the call
// three times shows the failures are not turned into passes on later uses.
TEST(ClassificationTest2, FailedPatternsFailOnEveryUse) {
  Result<Rules> doc = ParseRules(R"({"PATTERNS":[{"name":"A","hostname":"a.test","fragments":[
      {"type":"bad-regex","filters":[{"match":"url","regex":"a(b"}]},
      {"type":"bad-path","filters":[{"match":"url","json-path":"$[","type":"array"}]},
      {"type":"fallback","filters":[{"match":"request-method"}]}]}]})");
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  Classifier c(std::make_shared<const Rules>(std::move(*doc)));
  Request req;
  req.method = "POST";
  req.host = "a.test";
  req.target = "/a(b";
  req.body = "[]";
  for (int i = 0; i < 3; i++) EXPECT_EQ(c.Classify(req).consumptionType, "fallback");
}

}  // namespace
}  // namespace halvoran::rules
