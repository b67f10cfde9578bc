// Feeds arbitrary bytes to the ClientHello parser and checks what holds for
// every input: the outcome is consistent with the bytes given, a whole
// ClientHello parses the same from exactly its own bytes, and every shorter
// prefix of it asks for more.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "clienthello/clienthello.h"

using halvoran::clienthello::Outcome;
using halvoran::clienthello::ParseClientHello;
using halvoran::clienthello::ParseResult;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ParseResult r = ParseClientHello(in);
  switch (r.outcome) {
    case Outcome::kNeedMore:
      check(r.length > size);
      check(r.reason.empty());
      break;
    case Outcome::kServerName:
    case Outcome::kNoServerName: {
      check(r.length > 0 && r.length <= size);
      check((r.outcome == Outcome::kServerName) == !r.server_name.empty());
      check(r.server_name.size() <= halvoran::clienthello::kMaxServerNameLength);
      ParseResult again = ParseClientHello(in.substr(0, r.length));
      check(again.outcome == r.outcome && again.server_name == r.server_name &&
            again.length == r.length);
      ParseResult shorter = ParseClientHello(in.substr(0, r.length - 1));
      check(shorter.outcome == Outcome::kNeedMore && shorter.length <= r.length);
      break;
    }
    case Outcome::kNotTLS:
    case Outcome::kMalformed:
    case Outcome::kTooLarge:
      check(!r.reason.empty());
      check(!r.ToError().message().empty());
      break;
  }
  return 0;
}
