// Encoding and batching of 2 KB log entries: the JSON form alone, and the
// whole path from EnqeueLog/HandOff through the worker to a finished batch
// handed to an intake that answers at once.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/http_client.h"
#include "batching/batcher.h"
#include "logging/log.h"

namespace {

using namespace halvoran;
using namespace std::chrono_literals;

// An intake that accepts every batch at once.
class NullIntake : public HttpClient {
 public:
  Result<HttpResponse> Do(const HttpRequest& request) override {
    bytes += request.body.size();
    HttpResponse r;
    r.status = 200;
    return r;
  }
  std::atomic<size_t> bytes{0};
};

// An entry of about 2 KB in its JSON form, with the usual mix of escapes.
logging::LogEntry Entry2K() {
  logging::HTTPRequest req;
  req.Method = "POST";
  req.URL = "https://chat.example.com/backend-api/conversation?model=x";
  req.Proto = "HTTP/1.1";
  req.Headers = {{"Content-Type", "application/json"},
                 {"User-Agent", "Mozilla/5.0 (Windows NT 10.0; Win64; x64)"},
                 {"Accept", "text/event-stream"},
                 {"Authorization", "Bearer secret"}};
  std::string prompt;
  while (prompt.size() < 300) prompt += "Summarise <this> & \"that\" paragraph, please. ";
  req.Body = "{\"messages\":[{\"role\":\"user\",\"content\":\"" + prompt + "\"}]}";
  logging::LogEntry e = logging::CreateLogEntry(
      req, logging::kSourceWindowsEndpointProxy, "user@example.com", "device-uuid", "ChatGPT",
      "chat", "gpt-4o", prompt, req.Body, logging::kLogActionInformed, "Windows 11", "1.2.3.4");
  e.ExecutionTime = 1234;
  e.Response.StatusCode = 200;
  e.Response.Headers["Content-Type"] = {"text/event-stream"};
  while (e.Response.Body.size() < 300) e.Response.Body += "data: {\"delta\":\"token\"}\n\n";
  return e;
}

void BM_EncodeEntry(benchmark::State& state) {
  logging::LogEntry e = Entry2K();
  std::string out;
  size_t size = 0;
  for (auto _ : state) {
    out.clear();
    logging::AppendJSON(e, out);
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
  state.counters["json_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodeEntry);

// Entries per second through the batcher: each iteration hands 10,000
// entries over and waits until the worker has batched them all.
void BM_BatchEntries(benchmark::State& state) {
  constexpr int kPerIteration = 10000;
  const bool hand_off = state.range(0) == 1;
  auto intake = std::make_shared<NullIntake>();
  config::Config cfg;
  cfg.Region = "eu-west-1";
  cfg.HalvoranProjectToken = "token";
  batching::BatchLimits limits{1 << 20, 500, 600s};
  batching::LogBatcher batcher(
      cfg, [limits] { return limits; }, batching::Options{intake, SystemClock::Shared()});
  logging::LogEntry e = Entry2K();
  uint64_t total = 0;
  double cpu_seconds = 0;
  auto cpu_now = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  std::vector<logging::LogEntry> entries;
  for (auto _ : state) {
    // The caller's copies are made outside the measurement: the response
    // capture hands its own entry over by moving it.
    state.PauseTiming();
    entries.assign(kPerIteration, e);
    state.ResumeTiming();
    double cpu0 = cpu_now();
    for (logging::LogEntry& entry : entries) {
      if (hand_off) {
        batcher.HandOff(std::move(entry));
      } else {
        batcher.EnqeueLog(std::move(entry));
      }
    }
    total += kPerIteration;
    batcher.WaitForStats([total](const batching::Stats& s) { return s.received >= total; },
                         std::chrono::minutes(5));
    cpu_seconds += cpu_now() - cpu0;
  }
  batcher.Stop(5s);
  state.SetItemsProcessed(static_cast<int64_t>(total));
  // Entries per second of processor time summed over all threads: the rate
  // one core could sustain, whatever else the machine is doing.
  state.counters["entries_per_cpu_second"] = static_cast<double>(total) / cpu_seconds;
  state.counters["batches"] = static_cast<double>(batcher.GetStats().sent_batches);
}
BENCHMARK(BM_BatchEntries)->Arg(0)->Arg(1)->ArgNames({"hand_off"})->UseRealTime();

}  // namespace
