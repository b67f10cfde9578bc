// halvoran-devcloud as a process on a loopback port, driven through the
// cloud HTTP client.
#include "support/devcloud.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include "base/http_client.h"
#include "base/json.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace halvoran {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Written into the data directory at each start. Responses are compared byte for byte with these
// strings, which shows that files are served unchanged.
constexpr char kRules[] = R"({"CONSTANTS": {"REMOTE_CACHE_TIMEOUT_MS": 60000}, "PATTERNS": []})";
constexpr char kPolicies[] = R"({"deviceUUID": "dev-1", "policies": []})";
// The members are in the order CheckPolicyRequest requires, with no userIdentifier.
constexpr char kPolicyBody[] =
    R"({"deviceIdentifier":"d","ip":"","macAddress":"m","name":"n","os":"Windows","osVersion":"10"})";
constexpr char kGuardrailBody[] =
    R"({"inform_guardrail_policy_uuids":[],"block_guardrail_policy_uuids":["g1"],)"
    R"("content":"my password is hunter2","fallback_content":false,"consumption_type":"chat"})";
// A distinctive value, so its absence can be searched for in stderr and in every written file.
constexpr char kToken[] = "tok-9f3e2a7c";

// getline stops at the end of input, so a final newline adds no empty element.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class DevCloudTest : public ::testing::Test {
 protected:
  // The documents are written after the process is up, which works because the endpoints read
  // their files at each request.
  void StartCloud(std::vector<std::string> args = {}) {
    auto c = test::DevCloud::Start(args);
    ASSERT_TRUE(c.ok()) << c.error().message();
    cloud_ = std::move(*c);
    cloud_->dir().Write("rules.json", kRules);
    cloud_->dir().Write("policies.json", kPolicies);
  }

  // A transport failure is recorded as a test failure, and a default HttpResponse is returned so
  // the caller's checks fail instead of reading an error. Use Try when the transport is expected
  // to fail.
  HttpResponse Call(std::string method, std::string path, std::string body = "",
                    HttpHeaders headers = {}) {
    auto r = Try(std::move(method), std::move(path), std::move(body), std::move(headers));
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : HttpResponse{};
  }

  Result<HttpResponse> Try(std::string method, std::string path, std::string body = "",
                           HttpHeaders headers = {},
                           std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    HttpRequest req;
    req.method = std::move(method);
    // url() has no trailing slash, so path must begin with one.
    req.url = cloud_->url() + path;
    req.body = std::move(body);
    req.headers = std::move(headers);
    req.timeout = timeout;
    return client_->Do(req);
  }

  // The credential header is added whenever a token is given, even an empty one. The empty-token
  // test relies on this.
  static HttpHeaders Json(std::optional<std::string> token = std::nullopt) {
    HttpHeaders h = {{"Content-Type", "application/json"}};
    if (token) h.emplace_back("x-hv-app-key", *token);
    return h;
  }
  static HttpHeaders Ndjson(std::optional<std::string> token = std::nullopt) {
    HttpHeaders h = {{"Content-Type", "application/x-ndjson"}};
    if (token) h.emplace_back("x-hv-app-key", *token);
    return h;
  }

  std::shared_ptr<HttpClient> client_ = NewHttpClient();
  // Owns the devcloud process. It is null until StartCloud succeeds.
  std::unique_ptr<test::DevCloud> cloud_;
};

TEST_F(DevCloudTest, PrintsItsLoopbackUrlFirst) {
  StartCloud();
  // The process is asked for port 0 and must print the port it really got, so the URL never
  // contains :0.
  EXPECT_THAT(cloud_->url(), ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+"));
  EXPECT_THAT(cloud_->url(), Not(HasSubstr(":0")));
}

TEST_F(DevCloudTest, ServesRulesAndIp) {
  StartCloud();
  HttpResponse rules = Call("GET", "/config/config.json");
  EXPECT_EQ(rules.status, 200);
  EXPECT_EQ(rules.body, kRules);
  EXPECT_EQ(rules.Header("content-type"), "application/json");

  HttpResponse ip = Call("GET", "/ip");
  // Without ip.json, the answer reports the loopback address.
  EXPECT_EQ(ip.status, 200);
  EXPECT_EQ(ip.body, R"({"ip":"127.0.0.1"})");

  // Documents are read at each request.
  cloud_->dir().Write("ip.json", R"({"ip":"203.0.113.7","extra":1})");
  cloud_->dir().Write("rules.json", "{}");
  EXPECT_EQ(Call("GET", "/ip").body, R"({"ip":"203.0.113.7","extra":1})");
  EXPECT_EQ(Call("GET", "/config/config.json").body, "{}");

  // A removed document gives 404. A wrong method on a known path gives 405, and an unknown path
  // gives 404.
  std::filesystem::remove(cloud_->dir().File("rules.json"));
  EXPECT_EQ(Call("GET", "/config/config.json").status, 404);
  EXPECT_EQ(Call("POST", "/config/config.json", "{}", Json()).status, 405);
  EXPECT_EQ(Call("GET", "/nowhere").status, 404);
}

TEST_F(DevCloudTest, PolicyEndpointChecksAndRecordsTheRequest) {
  StartCloud();
  HttpResponse ok = Call("POST", "/policy-engine/device/policy", kPolicyBody, Json());
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, kPolicies);

  // Inserted before the closing brace, so userIdentifier comes after the six required members.
  std::string with_user = std::string(kPolicyBody);
  with_user.insert(with_user.size() - 1, R"(,"userIdentifier":"ann@example.com")");
  // The devcloud decodes the query parameter and compares it with the body's userIdentifier.
  EXPECT_EQ(Call("POST", "/policy-engine/device/policy?userIdentifier=ann%40example.com", with_user,
                 Json())
                .status,
            200);

  // The 400 cases are an empty object, a body userIdentifier without the query parameter, and the
  // parameter without a userIdentifier in the body. The 415 case is a non-JSON content type. Every
  // error body carries an error member.
  struct Bad {
    std::string target, body;
    HttpHeaders headers;
    int status;
  } bad[] = {
      {"/policy-engine/device/policy", "{}", Json(), 400},
      {"/policy-engine/device/policy", with_user, Json(), 400},  // query parameter missing
      {"/policy-engine/device/policy?userIdentifier=ann%40example.com", kPolicyBody, Json(), 400},
      {"/policy-engine/device/policy", kPolicyBody, {{"Content-Type", "text/plain"}}, 415},
  };
  for (const auto& b : bad) {
    HttpResponse r = Call("POST", b.target, b.body, b.headers);
    EXPECT_EQ(r.status, b.status) << b.target << " " << b.body;
    EXPECT_THAT(r.body, HasSubstr("\"error\""));
  }
  EXPECT_EQ(Call("GET", "/policy-engine/device/policy").status, 405);

  // Only the two accepted bodies are recorded, one line each in arrival order. Refused and GET
  // requests leave nothing.
  EXPECT_EQ(cloud_->dir().Read("policy-requests.ndjson"),
            std::string(kPolicyBody) + "\n" + with_user + "\n");
}

TEST_F(DevCloudTest, GuardrailVerdictComesFromTheRules) {
  StartCloud();
  // Without rules nothing is blocked.
  HttpResponse none = Call("POST", "/policy-engine/guardrails", kGuardrailBody, Json());
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"blocked":false,"interventions":[]})");

  cloud_->dir().Write("guardrails.json", R"({"rules": [{"guardrail": "g1",
      "pattern": "(?i)password", "interventions": [{"name": "Secrets", "reason": "password <x>",
      "type": "secret"}]}]})");
  HttpResponse blocked = Call("POST", "/policy-engine/guardrails", kGuardrailBody, Json());
  EXPECT_EQ(blocked.status, 200);
  EXPECT_EQ(
      blocked.body,
      R"({"blocked":true,"interventions":[{"name":"Secrets","reason":"password \u003cx\u003e","type":"secret"}]})");

  // A body missing the required members gives 400. An invalid pattern gives 500, since
  // guardrails.json is parsed for each request.
  EXPECT_EQ(Call("POST", "/policy-engine/guardrails", R"({"content":"x"})", Json()).status, 400);
  cloud_->dir().Write("guardrails.json", R"({"rules": [{"pattern": "("}]})");
  EXPECT_EQ(Call("POST", "/policy-engine/guardrails", kGuardrailBody, Json()).status, 500);

  // Only the two well-formed requests that got a verdict are kept.
  EXPECT_EQ(Lines(cloud_->dir().Read("guardrail-requests.ndjson")),
            (std::vector<std::string>{kGuardrailBody, kGuardrailBody}));
}

TEST_F(DevCloudTest, LogIntakeAppendsLinesUnchanged) {
  StartCloud();
  const std::string first = "{\"a\":\"\\u003cb\\u003e\",\"n\":1}\n{\"n\":2}\n";
  const std::string second = "{\"n\":3}\n";
  HttpResponse r = Call("POST", "/logs/browser/bulk", first, Ndjson());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Call("POST", "/logs/browser/bulk", second, Ndjson()).status, 200);
  // The NDJSON content type is required, and one bad line refuses the whole batch. Neither refused
  // batch reaches logs.ndjson.
  EXPECT_EQ(Call("POST", "/logs/browser/bulk", second, Json()).status, 415);
  EXPECT_EQ(Call("POST", "/logs/browser/bulk", "not json\n", Ndjson()).status, 400);
  EXPECT_EQ(cloud_->dir().Read("logs.ndjson"), first + second);
}

TEST_F(DevCloudTest, LogIntakeAnswersWithTheConfiguredStatus) {
  // --log-status changes only the success status of the log intake.
  StartCloud({"--log-status", "201"});
  EXPECT_EQ(Call("POST", "/logs/browser/bulk", "{}\n", Ndjson()).status, 201);
}

TEST_F(DevCloudTest, RequestsLogRecordsEachRequestInOrder) {
  StartCloud();
  Call("GET", "/config/config.json");
  Call("GET", "/ip");
  Call("POST", "/policy-engine/device/policy", "{}", Json());
  auto lines = Lines(cloud_->dir().Read("requests.log"));
  // Each request gets one line, refused ones included: a UTC timestamp, the method, the path and
  // the status sent.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                            "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z GET /config/config.json 200"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(" GET /ip 200"));
  EXPECT_THAT(lines[2], ::testing::EndsWith(" POST /policy-engine/device/policy 400"));
}

TEST_F(DevCloudTest, CredentialIsCheckedOnPolicyGuardrailAndLogging) {
  StartCloud({"--token", kToken});
  struct Case {
    std::string path, body;
    bool ndjson;
    int ok_status;
  } cases[] = {
      {"/policy-engine/device/policy", kPolicyBody, false, 200},
      {"/policy-engine/guardrails", kGuardrailBody, false, 200},
      {"/logs/browser/bulk", "{\"n\":1}\n", true, 200},
  };
  for (const auto& c : cases) {
    // Picks the header set that matches the endpoint's content type, with or without the
    // credential.
    auto headers = [&](std::optional<std::string> t) { return c.ndjson ? Ndjson(t) : Json(t); };
    EXPECT_EQ(Call("POST", c.path, c.body, headers(std::nullopt)).status, 401) << c.path;
    EXPECT_EQ(Call("POST", c.path, c.body, headers("wrong")).status, 401) << c.path;
    // The token plus one extra character is refused, so the header must match the token exactly.
    EXPECT_EQ(Call("POST", c.path, c.body, headers(std::string(kToken) + "x")).status, 401);
    EXPECT_EQ(Call("POST", c.path, c.body, headers(kToken)).status, c.ok_status) << c.path;
  }
  // Rules and IP need no credential.
  EXPECT_EQ(Call("GET", "/config/config.json").status, 200);
  EXPECT_EQ(Call("GET", "/ip").status, 200);

  // The token appears nowhere the devcloud writes, except in the recorded
  // requests' own bodies (there are none carrying it).
  EXPECT_THAT(cloud_->Stderr(), Not(HasSubstr(kToken)));
  // Every file in the data directory is scanned, including the request records, the logs and
  // requests.log.
  for (const auto& entry : std::filesystem::directory_iterator(cloud_->dir().path())) {
    EXPECT_THAT(test::ReadFile(entry.path()), Not(HasSubstr(kToken))) << entry.path();
  }
}

TEST_F(DevCloudTest, EmptyTokenStillNeedsTheHeader) {
  // An empty --token still turns the check on. A missing header gives 401, and an empty header
  // value matches.
  StartCloud({"--token", ""});
  EXPECT_EQ(Call("POST", "/logs/browser/bulk", "{}\n", Ndjson()).status, 401);
  EXPECT_EQ(Call("POST", "/logs/browser/bulk", "{}\n", Ndjson("")).status, 200);
}

TEST_F(DevCloudTest, FaultStatusAndBody) {
  StartCloud();
  cloud_->dir().Write("faults.json", R"({"policy": {"status": 503, "body": "down"}})");
  HttpResponse r = Call("POST", "/policy-engine/device/policy", kPolicyBody, Json());
  EXPECT_EQ(r.status, 503);
  // The status line carries the standard reason phrase for the fault's status.
  EXPECT_EQ(r.status_line, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(r.body, "down");
  // Other endpoints are untouched.
  EXPECT_EQ(Call("GET", "/config/config.json").status, 200);
  // The faulted request is answered without being recorded.
  EXPECT_EQ(cloud_->dir().Read("policy-requests.ndjson"), "");
}

TEST_F(DevCloudTest, FaultMalformedBody) {
  StartCloud();
  cloud_->dir().Write("faults.json", R"({"rules": {"malformed": true}})");
  HttpResponse r = Call("GET", "/config/config.json");
  EXPECT_EQ(r.status, 200);
  // malformed keeps status 200 but sends a body that is not valid JSON.
  EXPECT_FALSE(json::Parse(r.body).ok()) << r.body;
}

TEST_F(DevCloudTest, FaultDropClosesWithoutAnswer) {
  StartCloud();
  cloud_->dir().Write("faults.json", R"({"guardrail": {"drop": true}})");
  // A dropped connection is a transport error rather than a response, so Try is used. requests.log
  // writes dropped where the status would go.
  auto r = Try("POST", "/policy-engine/guardrails", kGuardrailBody, Json());
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().message(), HasSubstr("Server returned nothing"));
  EXPECT_THAT(Lines(cloud_->dir().Read("requests.log")).back(),
              ::testing::EndsWith(" POST /policy-engine/guardrails dropped"));
}

TEST_F(DevCloudTest, FaultDelayHoldsTheAnswer) {
  StartCloud();
  // A delay longer than the client's limit is a time-out ...
  cloud_->dir().Write("faults.json", R"({"logging": {"delay_ms": 5000}})");
  // The 200 ms client limit ends the call long before the 5000 ms delay has passed.
  auto slow = Try("POST", "/logs/browser/bulk", "{}\n", Ndjson(), std::chrono::milliseconds(200));
  ASSERT_FALSE(slow.ok());
  EXPECT_THAT(slow.error().message(), HasSubstr("Timeout"));
  // ... and a delay alone still gives the normal answer afterwards.
  cloud_->dir().Write("faults.json", R"({"logging": {"delay_ms": 50}})");
  auto late = Try("POST", "/logs/browser/bulk", "{}\n", Ndjson());
  ASSERT_TRUE(late.ok()) << late.error().message();
  EXPECT_EQ(late->status, 200);
}

TEST_F(DevCloudTest, FaultCountLimitsToTheNextRequestsAndRestartsOnChange) {
  StartCloud();
  // count 2 on ip gives two 500s. The config call in between does not use up the count, and the
  // third ip call gets the normal answer.
  cloud_->dir().Write("faults.json", R"({"ip": {"status": 500, "count": 2}})");
  EXPECT_EQ(Call("GET", "/ip").status, 500);
  EXPECT_EQ(Call("GET", "/config/config.json").status, 200);  // counted per endpoint
  EXPECT_EQ(Call("GET", "/ip").status, 500);
  EXPECT_EQ(Call("GET", "/ip").status, 200);
  // New text restarts the count for the same endpoint.
  cloud_->dir().Write("faults.json", R"({"ip": {"status": 502, "count": 1}})");
  EXPECT_EQ(Call("GET", "/ip").status, 502);
  EXPECT_EQ(Call("GET", "/ip").status, 200);
  // A broken faults.json is reported rather than ignored.
  cloud_->dir().Write("faults.json", "{broken");
  HttpResponse r = Call("GET", "/ip");
  EXPECT_EQ(r.status, 500);
  EXPECT_THAT(r.body, HasSubstr("faults.json"));
}

// Sets an environment variable for a scope. On destruction it puts back the old value, or removes
// the variable if it had none. name_ keeps the pointer it was given, so the tests pass literals
// that outlive the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // An empty optional means the variable was unset, not that it was set to empty text.
  std::optional<std::string> old_;
};

TEST_F(DevCloudTest, TlsWithItsOwnCertificateAuthority) {
  StartCloud({"--tls", "--token", kToken});
  EXPECT_THAT(cloud_->url(), ::testing::StartsWith("https://127.0.0.1:"));
  // With --tls, the devcloud writes its certificate authority into the data directory.
  std::string ca = cloud_->dir().File("devcloud-ca.pem");
  ASSERT_THAT(test::ReadFile(ca), HasSubstr("BEGIN CERTIFICATE"));
  {
    // The test relies on the client taking its trusted roots from SSL_CERT_FILE. The scope ends
    // before the untrusted call below.
    ScopedEnv trust("SSL_CERT_FILE", ca);
    HttpResponse r = Call("GET", "/config/config.json");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kRules);
    EXPECT_EQ(Call("POST", "/logs/browser/bulk", "{}\n", Ndjson(kToken)).status, 200);
  }
  // Without that trust the certificate is refused.
  auto untrusted = Try("GET", "/config/config.json");
  ASSERT_FALSE(untrusted.ok());
  EXPECT_THAT(untrusted.error().message(), HasSubstr("certificate"));
}

TEST_F(DevCloudTest, ServicesProxyPlaysTheFictionalHosts) {
  // --services starts a second listener, and services_url() gives its address.
  StartCloud({"--services", "127.0.0.1:0"});
  ASSERT_FALSE(cloud_->services_url().empty());
  ScopedEnv trust("SSL_CERT_FILE", cloud_->dir().File("devcloud-ca.pem"));
  // The HTTPS request to the fictional host goes through the services listener. Its certificate is
  // trusted through the devcloud certificate authority.
  ScopedEnv proxy("https_proxy", cloud_->services_url());
  HttpRequest req;
  req.method = "POST";
  req.url = "https://api.example-ai.test/v1/chat/completions";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = R"({"model":"orbit-2","messages":[{"role":"user","content":"hi"}]})";
  auto r = client_->Do(req);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->status, 200);
  auto doc = json::Parse(r->body);
  ASSERT_TRUE(doc.ok()) << r->body;
  ASSERT_NE(doc->Find("model"), nullptr);
  // The answer repeats the requested model name.
  EXPECT_EQ(doc->Find("model")->as_string(), "orbit-2");
  // services.log records the host, method, path and status of each proxied request.
  EXPECT_THAT(cloud_->dir().Read("services.log"),
              HasSubstr(" api.example-ai.test POST /v1/chat/completions 200\n"));
}

// The sample cloud of the repository, served as the README's main command
// serves it.
TEST_F(DevCloudTest, ServesTheSampleCloud) {
  StartCloud();
  // Copies the repository's example documents in, and each must parse as JSON first.
  for (const char* name : {"rules.json", "policies.json", "guardrails.json"}) {
    std::string text = test::ReadFile(test::SourcePath(std::string("examples/cloud/") + name));
    ASSERT_TRUE(json::Parse(text).ok()) << name;
    cloud_->dir().Write(name, text);
  }
  HttpResponse rules = Call("GET", "/config/config.json");
  EXPECT_EQ(rules.status, 200);
  EXPECT_THAT(rules.body, HasSubstr("\"chat.orbit-ai.test\""));
  EXPECT_EQ(Call("POST", "/policy-engine/device/policy", kPolicyBody, Json()).status, 200);

  // Sends the content with one fixed inform id and one fixed block id, and returns the parsed
  // verdict. If the body is not JSON, it returns an empty value.
  auto guardrail = [&](const std::string& content) {
    std::string body =
        R"({"inform_guardrail_policy_uuids":["a1f0c6d2-2b7e-4c55-9e3a-0f1d2c3b4a51"],)"
        R"("block_guardrail_policy_uuids":["b2e1d7c3-3c8f-4d66-8f4b-1a2e3d4c5b62"],"content":")" +
        content + R"(","fallback_content":false,"consumption_type":"chat"})";
    HttpResponse r = Call("POST", "/policy-engine/guardrails", body, Json());
    EXPECT_EQ(r.status, 200);
    auto v = json::Parse(r.body);
    EXPECT_TRUE(v.ok()) << r.body;
    return v.ok() ? *v : json::Value();
  };
  json::Value secret = guardrail("my password is hunter2");
  ASSERT_NE(secret.Find("blocked"), nullptr);
  // With these ids, the sample rules block the password text, only inform on the email address
  // with one intervention, and leave plain text alone.
  EXPECT_TRUE(secret.Find("blocked")->as_bool());
  json::Value pii = guardrail("write to ann@example.com");
  ASSERT_NE(pii.Find("blocked"), nullptr);
  EXPECT_FALSE(pii.Find("blocked")->as_bool());
  ASSERT_EQ(pii.Find("interventions")->items().size(), 1u);
  json::Value plain = guardrail("hello there");
  EXPECT_FALSE(plain.Find("blocked")->as_bool());
  EXPECT_TRUE(plain.Find("interventions")->items().empty());
}

// Runs the binary directly with no arguments, with log status 500, and with a listen value that is
// not an address. Each run must exit with status 2.
TEST(DevCloudCommandLineTest, BadArgumentsExitWithUsage) {
  test::TempDir dir;
  for (std::vector<std::string> args : {std::vector<std::string>{},
                                        {"--data", dir.path(), "--log-status", "500"},
                                        {"--data", dir.path(), "--listen", "nowhere"}}) {
    // The binary path goes first, as argv[0].
    args.insert(args.begin(), test::BinPath("halvoran-devcloud"));
    test::ProcessOptions opts;
    opts.stderr_path = dir.File("stderr.log");
    auto p = test::Process::Start(args, opts);
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ((*p)->Wait(std::chrono::seconds(10)), 2);
  }
  // All three runs use the same stderr path, and the check only needs the usage line somewhere in
  // that file.
  EXPECT_THAT(dir.Read("stderr.log"), HasSubstr("usage: halvoran-devcloud"));
}

}  // namespace
}  // namespace halvoran
