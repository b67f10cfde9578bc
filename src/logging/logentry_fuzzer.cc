// Builds log entries from arbitrary request parts and checks that the JSON
// form is always one valid JSON object holding no credential header.
//
// Input: fields separated by NUL bytes: method, URL, body, then header names
// and values in turns.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "logging/log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvoran;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= in.size(); i++) {
    if (i == in.size() || in[i] == '\0') {
      parts.push_back(in.substr(start, i - start));
      start = i + 1;
    }
  }
  logging::HTTPRequest req;
  req.Method = parts.size() > 0 ? parts[0] : "";
  req.URL = parts.size() > 1 ? parts[1] : "";
  req.Body = parts.size() > 2 ? parts[2] : "";
  for (size_t i = 3; i + 1 < parts.size(); i += 2) req.Headers.emplace_back(parts[i], parts[i + 1]);

  FakeClock clock;
  logging::LogEntry e = logging::CreateLogEntry(req, "windows-endpoint-proxy", in, in, in, in, in,
                                                in, req.Body, "informed", in, in, clock);
  logging::CopyHeaders(req.Headers, e.Response.Headers);
  auto text = logging::Marshal(e);
  if (!text.ok()) __builtin_trap();
  auto v = json::Parse(*text);
  if (!v.ok() || !v->is_object()) __builtin_trap();
  const json::Value* rq = v->Find("request");
  if (rq == nullptr || rq->Find("headers") == nullptr) __builtin_trap();
  for (const auto& [name, values] : rq->Find("headers")->members()) {
    if (logging::IsCredentialHeader(name)) __builtin_trap();
  }
  return 0;
}
