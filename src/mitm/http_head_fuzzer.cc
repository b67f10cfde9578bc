// Feeds arbitrary bytes to the parsers of outside input: request and response
// heads (with their framing and smuggling checks), CONNECT targets, absolute
// URLs and the chunked decoder, checking invariants of what they accept.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mitm/http.h"
#include "mitm/proxy_env.h"

using namespace halvoran::mitm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  HeadLimits limits;
  if (auto req = ParseRequestHead(in, limits)) {
    (void)RequestFraming(*req);
    // What was accepted must serialize and parse back to the same head.
    if (req->version != 20) {
      auto again = ParseRequestHead(SerializeRequestHead(*req), limits);
      if (!again || again->method != req->method || again->target != req->target ||
          again->headers.size() != req->headers.size()) {
        std::abort();
      }
    }
  }
  if (auto resp = ParseResponseHead(in, limits)) {
    (void)ResponseFraming(*resp, "GET");
    (void)ResponseFraming(*resp, "HEAD");
  }
  if (auto hp = ParseConnectTarget(in)) {
    if (hp->host.empty()) std::abort();
    auto again = ParseConnectTarget(hp->Authority(443));
    if (!again || again->host != hp->host) std::abort();
  }
  if (auto url = ParseAbsoluteUrl(in)) {
    if (url->path.empty() || url->path.front() != '/') std::abort();
  }
  (void)ParseProxyUrl(in);
  // The chunked decoder must give the same payload whatever the split.
  ChunkedDecoder whole, split;
  std::string out1, out2;
  auto r1 = whole.Feed(in, out1);
  bool ok2 = true;
  size_t used2 = 0;
  for (size_t i = 0; i < in.size() && !split.done(); ++i) {
    auto r = split.Feed(in.substr(i, 1), out2);
    if (!r) {
      ok2 = false;
      break;
    }
    used2 += *r;
  }
  if (r1 && ok2 && whole.done() != split.done()) std::abort();
  if (r1 && ok2 && whole.done() && (out1 != out2 || *r1 != used2)) std::abort();
  return 0;
}
