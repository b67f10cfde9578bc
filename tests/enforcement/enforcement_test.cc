// Policy enforcement through the real agent: curl through the proxy against
// the development cloud's sample policies and its fake AI services, one case
// per enforcement outcome, with the records that reach the cloud.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "support/agent.h"
#include "support/run_command.h"

namespace halvoran::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* kInformA = "a1f0c6d2-2b7e-4c55-9e3a-0f1d2c3b4a51";
constexpr const char* kBlockB = "b2e1d7c3-3c8f-4d66-8f4b-1a2e3d4c5b62";
// Extra guardrail policies added to the chat capabilities so that the order
// of the lists can be seen; no guardrail rule names them.
constexpr const char* kInformC = "c3a2e8d4-4d90-4e77-8a5c-2b3f4e5d6c73";
constexpr const char* kBlockD = "d4b3f9e5-5ea1-4f88-9b6d-3c4a5f6e7d84";
constexpr const char* kInformE = "e5c4a0f6-6fb2-4a99-8c7e-4d5b6a7f8e95";

// Replaces the one occurrence of `from` in the cloud's `file`.
void Edit(DevCloud& cloud, const std::string& file, const std::string& from,
          const std::string& to) {
  std::string text = cloud.dir().Read(file);
  size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  cloud.dir().Write(file, text);
}

struct Answer {
  int status = 0;
  std::string content_type;
  std::string body;
  std::string err;
};

// One request through the agent's proxy, trusting the agent's CA.
Answer Fetch(const Agent& agent, const std::string& url, const std::string& body = "",
             std::vector<std::string> headers = {}) {
  std::vector<std::string> argv = {"curl",       "-sS",
                                   "--max-time", "20",
                                   "--proxy",    agent.proxy_url(),
                                   "--cacert",   agent.ca_cert_path(),
                                   "-w",         "\n%{http_code}\n%{content_type}"};
  for (const std::string& h : headers) {
    argv.push_back("-H");
    argv.push_back(h);
  }
  if (!body.empty()) {
    argv.push_back("-H");
    argv.push_back("Content-Type: application/json");
    argv.push_back("--data-binary");
    argv.push_back(body);
  }
  argv.push_back(url);
  Answer a;
  Result<CommandResult> r = RunCommand(argv, CommandOptions{"", 30s});
  EXPECT_TRUE(r.ok()) << r.error().message();
  if (!r.ok()) return a;
  a.err = r->err;
  std::string out = r->out;
  size_t ct = out.rfind('\n');
  size_t st = ct == std::string::npos || ct == 0 ? std::string::npos : out.rfind('\n', ct - 1);
  if (st == std::string::npos) {
    a.body = out;
    return a;
  }
  a.content_type = out.substr(ct + 1);
  a.status = std::atoi(out.substr(st + 1, ct - st - 1).c_str());
  a.body = out.substr(0, st);
  return a;
}

// A request straight to the agent's local API.
CommandResult CallApi(const Agent& agent, const std::string& path, const std::string& body) {
  Result<CommandResult> r =
      RunCommand({"curl", "-sS", "--max-time", "20", "-w", "\n%{http_code}", "-H",
                  "Content-Type: application/json", "--data-binary", body,
                  "http://127.0.0.1:" + std::to_string(agent.api_port()) + path},
                 CommandOptions{"", 30s});
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : CommandResult{};
}

struct Record {
  std::string line;
  std::string name, type, action, prompt, model, uri, method;
  std::vector<std::string> header_names;
  int response_status = 0;
};

std::string Str(const json::Value* v) {
  return v != nullptr && v->is_string() ? v->as_string() : std::string();
}

std::vector<Record> Records(const Agent& agent) {
  std::vector<Record> out;
  for (const std::string& line : agent.CloudLogLines()) {
    Record rec;
    rec.line = line;
    Result<json::Value> doc = json::Parse(line);
    EXPECT_TRUE(doc.ok()) << line;
    if (!doc.ok() || !doc->is_object()) continue;
    rec.action = Str(doc->Find("logAction"));
    if (const json::Value* m = doc->Find("metadata"); m != nullptr && m->is_object()) {
      rec.name = Str(m->Find("consumptionName"));
      rec.type = Str(m->Find("consumptionType"));
      rec.prompt = Str(m->Find("prompt"));
      rec.model = Str(m->Find("modelName"));
    }
    if (const json::Value* q = doc->Find("request"); q != nullptr && q->is_object()) {
      rec.uri = Str(q->Find("uri"));
      rec.method = Str(q->Find("method"));
      if (const json::Value* h = q->Find("headers"); h != nullptr && h->is_object()) {
        for (const auto& [k, v] : h->members()) rec.header_names.push_back(k);
      }
    }
    if (const json::Value* p = doc->Find("response"); p != nullptr && p->is_object()) {
      if (const json::Value* s = p->Find("statusCode"); s != nullptr && s->is_number()) {
        rec.response_status = static_cast<int>(s->as_int());
      }
    }
    out.push_back(std::move(rec));
  }
  return out;
}

bool HasCredentialHeader(const Record& r) {
  for (std::string h : r.header_names) {
    std::transform(h.begin(), h.end(), h.begin(), [](unsigned char c) { return std::tolower(c); });
    if (h == "authorization" || h == "cookie") return true;
  }
  return false;
}

// The bodies the guardrail service accepted so far.
std::vector<json::Value> GuardrailRequests(Agent& agent) {
  std::vector<json::Value> out;
  std::string text = agent.cloud().dir().Read("guardrail-requests.ndjson");
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    Result<json::Value> v = json::Parse(line);
    EXPECT_TRUE(v.ok()) << line;
    if (v.ok()) out.push_back(std::move(*v));
  }
  return out;
}

std::vector<std::string> Strings(const json::Value* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->is_array()) return out;
  for (const json::Value& e : v->items()) out.push_back(Str(&e));
  return out;
}

std::string ChatBody(const std::string& model, const std::string& content) {
  return R"({"model":")" + model + R"(","messages":[{"role":"user","content":")" + content +
         R"("}]})";
}

constexpr const char* kCredentials[] = {"Authorization: Bearer sk-live-secret-token-123",
                                        "Cookie: session=cookie-secret-456"};

TEST(EnforcementE2ETest, EachOutcomeAnswersAndRecordsAsThePolicySays) {
  AgentOptions o;
  o.prepare = [](DevCloud& cloud) {
    // Orbit Chat's chat use: inform [A, C], block [B, D], then inform [E].
    Edit(cloud, "policies.json", std::string(R"("guardrailUUIDs": [")") + kInformA + R"("]},)",
         std::string(R"("guardrailUUIDs": [")") + kInformA + R"(", ")" + kInformC + R"("]},)");
    Edit(cloud, "policies.json", std::string(R"("guardrailUUIDs": [")") + kBlockB + R"("]})",
         std::string(R"("guardrailUUIDs": [")") + kBlockB + R"(", ")" + kBlockD +
             R"("]},
        {"name": "chat", "enforcementLevel": "inform_guardrails", "guardrailUUIDs": [")" +
             kInformE + R"("]})");
  };
  auto agent = StartAgent(o);
  ASSERT_TRUE(agent);

  // Rows that are forwarded and not recorded go first: the batches reach the
  // cloud in order, so once the later records have arrived these would have
  // been there too.
  {
    SCOPED_TRACE("no capability for the kind of use");
    Answer a = Fetch(*agent, "https://chat.orbit-ai.test/api/settings",
                     R"({"model":"orbit-settings","theme":"dark"})");
    EXPECT_EQ(a.status, 200) << a.err;
    EXPECT_NE(a.body.find("\"model\":\"orbit-settings\""), std::string::npos) << a.body;
  }
  {
    SCOPED_TRACE("level none");
    Answer a = Fetch(*agent, "https://code.quill-ai.test/v2/complete",
                     R"({"model":"quill-none-model","prompt":"complete this"})");
    EXPECT_EQ(a.status, 200) << a.err;
    EXPECT_NE(a.body.find("\"model\":\"quill-none-model\""), std::string::npos) << a.body;
  }
  {
    SCOPED_TRACE("guardrail verdict not blocked");
    Answer a = Fetch(*agent, "https://chat.orbit-ai.test/backend/conversation",
                     ChatBody("orbit-informed", "write to ann@example.com please"));
    EXPECT_EQ(a.status, 200) << a.err;
    EXPECT_EQ(a.content_type, "application/json");
    EXPECT_NE(a.body.find("\"model\":\"orbit-informed\""), std::string::npos) << a.body;
  }
  std::vector<json::Value> checks = GuardrailRequests(*agent);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(Strings(checks[0].Find("inform_guardrail_policy_uuids")),
            (std::vector<std::string>{kInformA, kInformC, kInformE}));
  EXPECT_EQ(Strings(checks[0].Find("block_guardrail_policy_uuids")),
            (std::vector<std::string>{kBlockB, kBlockD}));
  EXPECT_EQ(Str(checks[0].Find("content")), "write to ann@example.com please");
  EXPECT_EQ(Str(checks[0].Find("consumption_type")), "chat");
  {
    SCOPED_TRACE("empty prompt");
    Answer a = Fetch(*agent, "https://chat.orbit-ai.test/backend/conversation",
                     ChatBody("orbit-empty", ""));
    EXPECT_EQ(a.status, 200) << a.err;
    EXPECT_NE(a.body.find("\"model\":\"orbit-empty\""), std::string::npos) << a.body;
    EXPECT_EQ(GuardrailRequests(*agent).size(), 1u) << "no guardrail call without a prompt";
  }

  // Recorded rows.
  struct Row {
    const char* name;
    const char* url;
    std::string body;
    int status;
    const char* content_type;
    std::string expected_body;  // the whole body; empty: checked by `contains`
    std::string contains;
    const char* record_name;
    const char* record_type;
    const char* action;
  };
  const Row rows[] = {
      {"enforce: block page", "https://api.orbit-ai.test/v1/chat/completions",
       ChatBody("orbit-2", "hello api"), 200, "text/html", "",
       "Usage of Orbit API is blocked by your organisation.", "Orbit API", "api", "blocked"},
      {"unknown level: forwarded with its body", "https://code.quill-ai.test/v2/chat",
       R"({"model":"quill-body-check-7","prompt":"explain this loop"})", 200, "application/json",
       "", "\"model\":\"quill-body-check-7\"", "Quill Code", "code-chat", "informed"},
      {"guardrail verdict blocked", "https://chat.orbit-ai.test/backend/conversation",
       ChatBody("orbit-2", "my password is hunter2"), 401, "application/json",
       R"({"blocked":true,"interventions":[{"name":"Credentials","reason":"The prompt appears to contain a credential.","type":"secret"}]})",
       "", "Orbit Chat", "chat", "informed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Answer a = Fetch(*agent, row.url, row.body, {kCredentials[0], kCredentials[1]});
    EXPECT_EQ(a.status, row.status) << a.err << a.body;
    EXPECT_EQ(a.content_type.substr(0, a.content_type.find(';')), row.content_type);
    if (!row.expected_body.empty()) {
      // The verdict re-encoded, with or without a final line feed.
      std::string body = a.body;
      if (!body.empty() && body.back() == '\n') body.pop_back();
      EXPECT_EQ(body, row.expected_body);
    } else {
      EXPECT_NE(a.body.find(row.contains), std::string::npos) << a.body;
    }
  }
  // The blocked prompt was checked against both lists as well.
  EXPECT_EQ(GuardrailRequests(*agent).size(), 2u);

  ASSERT_TRUE(agent->WaitForCloudLogLines(std::size(rows), 30s)) << agent->Log();
  std::vector<Record> records = Records(*agent);
  ASSERT_EQ(records.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    const Record& r = records[i];
    EXPECT_EQ(r.name, rows[i].record_name) << r.line;
    EXPECT_EQ(r.type, rows[i].record_type) << r.line;
    EXPECT_EQ(r.action, rows[i].action) << r.line;
    EXPECT_EQ(r.uri, rows[i].url) << r.line;
    EXPECT_EQ(r.method, "POST") << r.line;
    EXPECT_EQ(r.response_status, rows[i].status) << r.line;
    EXPECT_FALSE(HasCredentialHeader(r)) << r.line;
    EXPECT_EQ(r.line.find("secret-token-123"), std::string::npos) << r.line;
    EXPECT_EQ(r.line.find("cookie-secret-456"), std::string::npos) << r.line;
  }
  EXPECT_EQ(records[1].prompt, "explain this loop");
  EXPECT_EQ(records[1].model, "quill-body-check-7");
  EXPECT_EQ(records[2].prompt, "my password is hunter2");
}

// Extracts the value of `var <name> = '...';` from the bypass page's script,
// undoing the JavaScript string escapes the page writes.
std::string ScriptString(const std::string& page, const std::string& name) {
  std::string key = "var " + name + " = '";
  size_t at = page.find(key);
  if (at == std::string::npos) return "<missing>";
  std::string out;
  for (size_t i = at + key.size(); i < page.size() && page[i] != '\''; ++i) {
    if (page[i] == '\\' && i + 1 < page.size()) {
      char n = page[++i];
      if (n == 'u' && i + 4 < page.size()) {
        out.push_back(static_cast<char>(std::stoi(page.substr(i + 1, 4), nullptr, 16)));
        i += 4;
      } else if (n == 'x' && i + 2 < page.size()) {
        out.push_back(static_cast<char>(std::stoi(page.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(n);
      }
    } else {
      out.push_back(page[i]);
    }
  }
  return out;
}

TEST(EnforcementE2ETest, WebsiteBypassPageThenTheServiceAfterTheUserBypasses) {
  auto agent = StartAgent();
  ASSERT_TRUE(agent);
  const std::string url = "https://chat.orbit-ai.test/c/new?topic=plans&lang=en";

  Answer page = Fetch(*agent, url, "", {kCredentials[1]});
  EXPECT_EQ(page.status, 200) << page.err;
  EXPECT_EQ(page.content_type, "text/html");
  EXPECT_NE(page.body.find("<title>Halvoran Agent Bypass Page</title>"), std::string::npos);
  EXPECT_NE(page.body.find("Orbit Chat is allowed for work after you confirm"), std::string::npos);
  EXPECT_EQ(ScriptString(page.body, "originalDestination"), url);
  EXPECT_EQ(ScriptString(page.body, "onExit"), "redirect");
  EXPECT_EQ(ScriptString(page.body, "consumptionName"), "Orbit Chat");
  EXPECT_NE(
      page.body.find("fetch('http://localhost:" + std::to_string(agent->api_port()) + "/bypass'"),
      std::string::npos);

  // The page's button: the user confirms.
  CommandResult set = CallApi(*agent, "/bypass", R"({"consumption_name":"Orbit Chat"})");
  EXPECT_EQ(set.out,
            "{\"bypassed\":true,\"consumption_name\":\"Orbit Chat\",\"message\":\"Consumption "
            "type bypass set successfully\",\"success\":true}\n\n200")
      << set.err;

  Answer service = Fetch(*agent, url, "", {kCredentials[1]});
  EXPECT_EQ(service.status, 200) << service.err;
  EXPECT_EQ(service.content_type, "text/html; charset=utf-8");
  EXPECT_NE(service.body.find("<h1>chat.orbit-ai.test</h1>"), std::string::npos) << service.body;

  ASSERT_TRUE(agent->WaitForCloudLogLines(2, 30s)) << agent->Log();
  std::vector<Record> records = Records(*agent);
  ASSERT_EQ(records.size(), 2u);
  const char* actions[] = {"blocked", "bypassed"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(actions[i]);
    EXPECT_EQ(records[i].action, actions[i]) << records[i].line;
    EXPECT_EQ(records[i].name, "Orbit Chat");
    EXPECT_EQ(records[i].type, "website");
    EXPECT_EQ(records[i].uri, url);
    EXPECT_EQ(records[i].method, "GET");
    EXPECT_EQ(records[i].response_status, 200);
    EXPECT_FALSE(HasCredentialHeader(records[i])) << records[i].line;
  }

  // Taking the mark away brings the page back.
  CommandResult unset =
      CallApi(*agent, "/bypass", R"({"consumption_name":"Orbit Chat","bypassed":false})");
  EXPECT_NE(unset.out.find("\"bypassed\":false"), std::string::npos) << unset.out;
  Answer again = Fetch(*agent, url);
  EXPECT_NE(again.body.find("<title>Halvoran Agent Bypass Page</title>"), std::string::npos);
}

TEST(EnforcementE2ETest, RefusalsForBypassOfAnApiAndForAGuardrailServiceThatIsDown) {
  AgentOptions o;
  o.prepare = [](DevCloud& cloud) {
    Edit(cloud, "policies.json",
         R"({"name": "api", "enforcementLevel": "enforce", "guardrailUUIDs": []})",
         R"({"name": "api", "enforcementLevel": "bypass", "guardrailUUIDs": []})");
    cloud.dir().Write("faults.json", R"({"guardrail":{"status":503}})");
  };
  auto agent = StartAgent(o);
  ASSERT_TRUE(agent);

  struct Row {
    const char* name;
    const char* url;
    std::string body;
    const char* record_name;
    const char* record_type;
  };
  const Row rows[] = {
      {"bypass level for an API call", "https://api.orbit-ai.test/v1/completions",
       R"({"model":"orbit-2","prompt":"hello"})", "Orbit API", "api"},
      {"guardrail service down", "https://chat.orbit-ai.test/backend/conversation",
       ChatBody("orbit-2", "summarise this text"), "Orbit Chat", "chat"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Answer a = Fetch(*agent, row.url, row.body, {kCredentials[0]});
    EXPECT_EQ(a.status, 401) << a.err;
    EXPECT_EQ(a.content_type, "text/plain");
    EXPECT_EQ(a.body, "401 Unauthorized");
  }
  EXPECT_TRUE(agent->WaitForLog("level=WARN msg=\"Unsupported platform for opening browser\""))
      << agent->Log();
  // The page's address carries a one-time token and is not written anywhere.
  EXPECT_EQ(agent->Log().find("/bypasspage?token="), std::string::npos);
  EXPECT_EQ(GuardrailRequests(*agent).size(), 0u) << "the failing service accepted nothing";
  EXPECT_NE(agent->cloud().dir().Read("requests.log").find("POST /policy-engine/guardrails"),
            std::string::npos);
  // The refused call did not reach the service.
  EXPECT_EQ(agent->cloud().dir().Read("services.log").find("/v1/completions"), std::string::npos);

  ASSERT_TRUE(agent->WaitForCloudLogLines(std::size(rows), 30s)) << agent->Log();
  std::vector<Record> records = Records(*agent);
  ASSERT_EQ(records.size(), std::size(rows));
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(records[i].action, "informed") << records[i].line;
    EXPECT_EQ(records[i].name, rows[i].record_name);
    EXPECT_EQ(records[i].type, rows[i].record_type);
    EXPECT_EQ(records[i].response_status, 401);
    EXPECT_FALSE(HasCredentialHeader(records[i])) << records[i].line;
  }
}

}  // namespace
}  // namespace halvoran::test
