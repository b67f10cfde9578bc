// The response handler: completes the log entry that the request decision
// handler left in the request user data with the response the client
// receives, and hands it to the log batcher.
//
// The body is recorded as it streams to the client (an observer keeps a
// copy; the client gets every byte as it arrives, nothing is held back). The
// entry is handed off when the body has ended: whole, or with what arrived
// when it failed midway; its execution time runs to the end of the body. The
// hand-off never waits (LogBatcher::HandOff). Requests without an entry pass
// untouched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "batching/batcher.h"
#include "config/config.h"
#include "logging/log.h"
#include "mitm/proxy.h"

namespace halvoran::rules {
class RulesManager;
}

namespace halvoran::onresponse {

// Largest body recorded in an entry, of a response and (by the request
// decision handler) of a request; beyond it the entry keeps the first bytes
// and a line saying how many there were in all. The client, and for a
// request the upstream, always gets the whole body.
inline constexpr size_t kMaxRecordedBody = 8 * 1024 * 1024;

// Fills the entry's ExecutionTime (whole milliseconds from DateCreated to
// now, never negative), Response.StatusCode and Response.Headers (every
// header but the credential headers, canonical names, values in order), and
// Response.Body from the body when the response holds it in memory.
void captureResponse(const mitm::Response& response, logging::LogEntry& entry,
                     const Clock& clock = *SystemClock::Shared());

// Whole milliseconds from the entry's DateCreated to the clock's wall time;
// 0 when the clock reads earlier.
double ExecutionTimeSince(const logging::LogEntry& entry, const Clock& clock);

// The text appended to a body recorded only in part.
std::string TruncationMarker(size_t recorded, size_t total);
// The same for a request body: "[request body truncated: N of M bytes
// recorded]". When the whole length is not known (a chunked body longer than
// the proxy holds, whose rest was still to stream when the entry was made),
// M is given as "more than H", H being the bytes that were held.
std::string RequestTruncationMarker(size_t recorded, std::optional<uint64_t> total, size_t held);

// The handler alone, for a given batcher.
mitm::ResponseHandler NewResponseHandler(std::shared_ptr<batching::LogBatcher> logBatcher,
                                         std::shared_ptr<Clock> clock = SystemClock::Shared(),
                                         size_t max_body = kMaxRecordedBody);

struct OnResponseHandler {
  // The agent's one batcher; the agent's stop path calls Stop on it.
  std::shared_ptr<batching::LogBatcher> logBatcher;
  mitm::ResponseHandler handler;

  // Adds the handler to the proxy. It only copies, so it runs on the I/O
  // thread, and it never asks for the body to be buffered.
  void Register(mitm::Proxy& proxy) const;
};

// Creates the batcher from the configuration and the agent's rules manager
// (which starts its threads) and the handler that feeds it.
OnResponseHandler getOnResponseHandler(const config::Config& config,
                                       rules::RulesManager& rulesManager,
                                       batching::Options options = {});

}  // namespace halvoran::onresponse
