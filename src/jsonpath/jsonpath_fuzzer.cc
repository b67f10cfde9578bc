// Input: an expression, a line feed, then a JSON document. Without a line
// feed the whole input is the expression, evaluated on a fixed document.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "jsonpath/jsonpath.h"

namespace {
const halvoran::json::Value& FixedDocument() {
  static const halvoran::json::Value* doc = new halvoran::json::Value(
      *halvoran::json::Parse(R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"},)"
                             R"({"role":"assistant","content":["a","b"]}],"n":[1,2.5,-3],)"
                             R"("x":{"x":{"x":null}},"t":true})"));
  return *doc;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view expr = in;
  halvoran::json::Value parsed;
  const halvoran::json::Value* doc = &FixedDocument();
  if (size_t nl = in.find('\n'); nl != std::string_view::npos) {
    expr = in.substr(0, nl);
    auto v = halvoran::json::Parse(in.substr(nl + 1));
    if (!v) return 0;
    parsed = std::move(*v);
    doc = &parsed;
  }
  auto path = halvoran::jsonpath::Path::Parse(expr);
  if (!path) return 0;
  auto nodes = path->Select(*doc);
  if (nodes && path->definite() && nodes->size() != 1) __builtin_trap();
  (void)path->Evaluate(*doc);
  return 0;
}
