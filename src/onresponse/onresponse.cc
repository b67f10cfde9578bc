/*
 * Builds the response handler that completes a request's log entry and hands it to the batcher.
 * For each response whose context holds a LogEntry, the handler copies the entry, fills status and
 * headers through captureResponse, and attaches a ResponseRecorder as body observer. The recorder
 * copies at most max_body bytes of the body and, when the body ends or the recorder is destroyed,
 * appends a truncation marker, sets the execution time and hands the entry off once.
 * getOnResponseHandler creates the batcher and a handler sharing it.
 */
#include "onresponse/onresponse.h"

#include <any>
#include <chrono>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"

namespace halvoran::onresponse {

namespace {

// Records the body as it flows to the client and hands the finished entry
// off when the body ends. Called on the connection's I/O thread only.
class ResponseRecorder final : public mitm::BodyObserver {
 public:
  ResponseRecorder(logging::LogEntry entry, std::shared_ptr<batching::LogBatcher> batcher,
                   std::shared_ptr<Clock> clock, size_t max_body)
      : entry_(std::move(entry)),
        batcher_(std::move(batcher)),
        clock_(std::move(clock)),
        max_body_(max_body) {}

  // A response abandoned before its end (the engine stopping) is still
  // recorded with what arrived.
  ~ResponseRecorder() override {
    // The done_ check prevents a second hand-off when OnEnd already ran.
    if (!done_) Finish();
  }

  // total_ counts every byte, while body_ grows only to max_body_: with max_body_ 10 and chunks of
  // 6 and 8 bytes, body_ keeps 6 then 4 more, total_ becomes 14.
  void OnBodyChunk(std::string_view chunk) override {
    total_ += chunk.size();
    if (body_.size() < max_body_) {
      body_.append(chunk.substr(0, max_body_ - body_.size()));
    }
  }

  // Runs whether the body completed or failed, so both cases record what arrived.
  void OnEnd(const Error* error) override { Finish(); }

 private:
  void Finish() {
    done_ = true;
    // With the numbers above this appends "[response body truncated: 10 of 14 bytes recorded]".
    if (total_ > body_.size()) body_ += TruncationMarker(body_.size(), total_);
    entry_.Response.Body = std::move(body_);
    entry_.ExecutionTime = ExecutionTimeSince(entry_, *clock_);
    if (!batcher_->HandOff(std::move(entry_))) {
      log::Warn("Log entry not recorded, the log batcher has stopped");
    }
  }

  logging::LogEntry entry_;
  std::shared_ptr<batching::LogBatcher> batcher_;
  std::shared_ptr<Clock> clock_;
  size_t max_body_;
  std::string body_;
  size_t total_ = 0;
  bool done_ = false;
};

}  // namespace

// Both sides are in milliseconds since the epoch: DateCreated 1000 and a clock reading 1250 give
// 250.0.
double ExecutionTimeSince(const logging::LogEntry& entry, const Clock& clock) {
  int64_t now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.WallNow().time_since_epoch())
          .count();
  int64_t elapsed = now_ms - entry.DateCreated;
  return elapsed > 0 ? static_cast<double>(elapsed) : 0.0;
}

std::string TruncationMarker(size_t recorded, size_t total) {
  return "\n[response body truncated: " + std::to_string(recorded) + " of " +
         std::to_string(total) + " bytes recorded]";
}

std::string RequestTruncationMarker(size_t recorded, std::optional<uint64_t> total, size_t held) {
  std::string of = total ? std::to_string(*total) : "more than " + std::to_string(held);
  return "\n[request body truncated: " + std::to_string(recorded) + " of " + of +
         " bytes recorded]";
}

void captureResponse(const mitm::Response& response, logging::LogEntry& entry, const Clock& clock) {
  entry.ExecutionTime = ExecutionTimeSince(entry, clock);
  entry.Response.StatusCode = response.status;
  logging::Header headers;
  // Repeated headers collect under one canonical key, values in arrival order.
  for (const auto& field : response.headers.fields()) {
    if (logging::IsCredentialHeader(field.name)) continue;
    headers[logging::CanonicalHeaderKey(field.name)].push_back(field.value);
  }
  entry.Response.Headers = std::move(headers);
  if (const std::string* body = response.body()) entry.Response.Body = *body;
}

mitm::ResponseHandler NewResponseHandler(std::shared_ptr<batching::LogBatcher> logBatcher,
                                         std::shared_ptr<Clock> clock, size_t max_body) {
  return [logBatcher = std::move(logBatcher), clock = std::move(clock), max_body](
             mitm::Response* response, mitm::Context& ctx) {
    if (response == nullptr || !ctx.user_data.has_value()) return;
    const auto* stored = std::any_cast<logging::LogEntry>(&ctx.user_data);
    if (stored == nullptr) return;
    // A copy, so the entry stored in the context stays as it was.
    logging::LogEntry entry = *stored;
    captureResponse(*response, entry, *clock);
    // The body comes through the recorder, in memory or streamed alike.
    entry.Response.Body.clear();
    response->Observe(
        std::make_shared<ResponseRecorder>(std::move(entry), logBatcher, clock, max_body));
  };
}

void OnResponseHandler::Register(mitm::Proxy& proxy) const {
  mitm::ResponseHandlerOptions options;
  options.run_on = mitm::RunOn::kIoThread;
  // Unbuffered, the body streams through the observer chunk by chunk.
  options.buffer_body = false;
  proxy.AddResponseHandler(handler, {}, options);
}

OnResponseHandler getOnResponseHandler(const config::Config& config,
                                       rules::RulesManager& rulesManager,
                                       batching::Options options) {
  // The clock is taken before `options` is moved into NewLogBatcher below, as afterwards its
  // fields can no longer be relied on.
  std::shared_ptr<Clock> clock = options.clock ? options.clock : SystemClock::Shared();
  OnResponseHandler out;
  out.logBatcher = batching::NewLogBatcher(config, rulesManager, std::move(options));
  out.handler = NewResponseHandler(out.logBatcher, std::move(clock));
  return out;
}

}  // namespace halvoran::onresponse
