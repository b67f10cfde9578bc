// Classification of a 10 KB chat request over a realistic rules document,
// against one JSON parse of the same body (the floor: classification decodes
// the body once). Compare BM_Classify* with BM_ParseBody.
#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "base/json.h"
#include "rules/rules.h"

namespace {

using halvoran::rules::Classifier;
using halvoran::rules::Request;

// An API chat request of about 10 KB: a system prompt, a long conversation
// and sampling settings.
std::string ChatBody() {
  std::string body = R"({"model":"gpt-4o-mini","temperature":0.7,"stream":true,"messages":[)";
  body += R"({"role":"system","content":"You are a helpful assistant for the finance team."})";
  const std::string sentence =
      "Please summarise the quarterly figures below and point out anything unusual, "
      "with a short explanation \\\"in plain words\\\" for each item. ";
  int i = 0;
  while (body.size() < 10 * 1024 - 200) {
    body += R"(,{"role":")";
    body += (i++ % 2 == 0) ? "user" : "assistant";
    body += R"(","content":")" + sentence + sentence + R"("})";
  }
  body += R"(],"max_tokens":1024,"user":"u-1234"})";
  return body;
}

const std::string& Body() {
  static const std::string b = ChatBody();
  return b;
}

std::shared_ptr<const Classifier> MakeClassifier() {
  std::ifstream in(HALVORAN_RULES_JSON, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto doc = halvoran::rules::ParseRules(ss.str());
  if (!doc) return nullptr;
  return std::make_shared<const Classifier>(
      std::make_shared<const halvoran::rules::Rules>(std::move(*doc)));
}

void BM_ParseBody(benchmark::State& state) {
  if (!halvoran::json::Parse(Body())) {
    state.SkipWithError("the body is not JSON");
    return;
  }
  for (auto _ : state) {
    auto v = halvoran::json::Parse(Body());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Body().size()));
}
BENCHMARK(BM_ParseBody);

void Classify(benchmark::State& state, const char* host, const char* target, const char* wantType) {
  auto c = MakeClassifier();
  if (!c) {
    state.SkipWithError("rules document not readable");
    return;
  }
  Request req;
  req.method = "POST";
  req.host = host;
  req.target = target;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = Body();
  if (c->Classify(req).consumptionType != wantType) {
    state.SkipWithError("unexpected classification");
    return;
  }
  for (auto _ : state) {
    auto r = c->Classify(req);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Body().size()));
}

// Model, a filter-expression prompt and a JSON filter.
void BM_ClassifyAPIChat(benchmark::State& state) {
  Classify(state, "api.openai.com:443", "/v1/chat/completions", "chat");
}
BENCHMARK(BM_ClassifyAPIChat);

// Two patterns for one host, URL filters.
void BM_ClassifyTwoPatterns(benchmark::State& state) {
  Classify(state, "chatgpt.com:443", "/backend-api/conversation", "chat");
}
BENCHMARK(BM_ClassifyTwoPatterns);

// A host that no pattern names: the body is not even read.
void BM_ClassifyUnmatched(benchmark::State& state) {
  Classify(state, "example.com:443", "/upload", "unknown");
}
BENCHMARK(BM_ClassifyUnmatched);

}  // namespace
