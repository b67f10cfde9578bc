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

// ---- Memory for large bodies ---------------------------------------------
//
// Peak memory that one parse or one classification of a large body adds on
// top of the body itself, measured in a child process so that each case
// starts from a clean heap: the peak resident size is reset after the body
// is built and read again afterwards. Cases: valid JSON with one huge
// string (the prompt), and the same body cut in the middle of that string.
// Counters: peak_MiB (added peak) and x_body (that over the body size).

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

namespace {

// VmHWM or VmRSS of this process in KiB; -1 when unreadable.
long StatusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
      return std::atol(line.c_str() + n + 1);
    }
  }
  return -1;
}

bool ResetPeak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// Runs `prepare` and then `work` in a child; the peak added by `work` in
// bytes, or -1 when it could not be measured.
int64_t ChildPeak(const std::function<void()>& prepare, const std::function<void()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    close(fds[0]);
    prepare();
    int64_t added = -1;
    if (ResetPeak()) {
      long base = StatusKiB("VmRSS");
      work();
      long peak = StatusKiB("VmHWM");
      if (base >= 0 && peak >= 0) added = static_cast<int64_t>(peak - base) * 1024;
    }
    ssize_t w = write(fds[1], &added, sizeof(added));
    _exit(w == sizeof(added) ? 0 : 1);
  }
  close(fds[1]);
  int64_t added = -1;
  if (read(fds[0], &added, sizeof(added)) != sizeof(added)) added = -1;
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (WIFEXITED(st) && WEXITSTATUS(st) == 2) return -2;
  return added;
}

// A chat request of `size` bytes whose user message is one long string;
// cut in the middle of that string when `truncated`.
std::string LargeChatBody(size_t size, bool truncated) {
  const std::string head =
      R"({"model":"gpt-4o-mini","messages":[{"role":"system","content":"Be brief."},)"
      R"({"role":"user","content":")";
  const std::string tail = R"("}],"stream":false})";
  std::string body;
  body.reserve(size);
  body += head;
  const std::string words = "lorem ipsum dolor sit amet, \\\"quoted\\\" text\\n ";
  while (body.size() + words.size() + tail.size() <= size) body += words;
  body.append(size - tail.size() - body.size(), 'x');
  body += tail;
  if (truncated) body.resize(size / 2);
  return body;
}

// Classifies as the agent does: the body is taken over by the
// classification and back in the request afterwards.
halvoran::rules::ClassificationResult ClassifyHeld(const Classifier& c, Request& req) {
  halvoran::rules::ClassificationResult r = c.Classify(std::move(req));
  if (!r.requestBody.empty()) req.body = std::move(r.requestBody);
  return r;
}

void ReportPeak(benchmark::State& state, int64_t added, size_t body) {
  if (added == -2) {
    state.SkipWithError("unexpected result");
    return;
  }
  if (added < 0) {
    state.SkipWithError("peak memory not measurable here");
    return;
  }
  state.counters["peak_MiB"] = static_cast<double>(added) / (1 << 20);
  state.counters["x_body"] = static_cast<double>(added) / static_cast<double>(body);
}

void BM_ParseLargeBodyPeak(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0)) << 20;
  bool truncated = state.range(1) != 0;
  int64_t added = -1;
  for (auto _ : state) {
    std::string body;
    added = ChildPeak([&] { body = LargeChatBody(size, truncated); },
                      [&] {
                        auto v = halvoran::json::Parse(body);
                        benchmark::DoNotOptimize(v);
                        if (v.ok() == truncated) _exit(2);
                      });
  }
  ReportPeak(state, added, size);
}
BENCHMARK(BM_ParseLargeBodyPeak)
    ->ArgNames({"MiB", "cut"})
    ->ArgsProduct({{1, 16, 64}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_ClassifyLargeBodyPeak(benchmark::State& state) {
  size_t size = static_cast<size_t>(state.range(0)) << 20;
  bool truncated = state.range(1) != 0;
  auto c = MakeClassifier();
  if (!c) {
    state.SkipWithError("rules document not readable");
    return;
  }
  int64_t added = -1;
  for (auto _ : state) {
    Request req;
    req.method = "POST";
    req.host = "api.openai.com:443";
    req.target = "/v1/chat/completions";
    req.headers = {{"Content-Type", "application/json"}};
    added = ChildPeak([&] { req.body = LargeChatBody(size, truncated); },
                      [&] {
                        auto r = ClassifyHeld(*c, req);
                        benchmark::DoNotOptimize(r);
                        bool prompt = !r.promptNotFound && r.prompt.size() > size / 2;
                        if (prompt == truncated || !req.body || req.body->size() < size / 2)
                          _exit(2);
                      });
  }
  ReportPeak(state, added, size);
}
BENCHMARK(BM_ClassifyLargeBodyPeak)
    ->ArgNames({"MiB", "cut"})
    ->ArgsProduct({{1, 16, 64}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
