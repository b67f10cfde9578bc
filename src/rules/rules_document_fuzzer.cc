// Decodes a rules document, checks that writing it out and reading it back
// gives the same document, and classifies a few requests on it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "rules/rules.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvoran::rules;
  auto doc = ParseRules(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  auto text = Marshal(*doc);
  if (!text) __builtin_trap();
  auto again = ParseRules(*text);
  if (!again) __builtin_trap();
  auto text2 = Marshal(*again);
  if (!text2 || *text2 != *text) __builtin_trap();

  Classifier c(std::make_shared<const Rules>(std::move(*doc)));
  Request req;
  req.method = "POST";
  req.target = "/v1/chat/completions";
  req.body = R"({"model":"gpt-4o","messages":[{"role":"user","content":"hello"}]})";
  for (const auto& p : c.rules()->Patterns) {
    req.host = "www." + p.Hostname + ":443";
    auto r = c.Classify(req);
    if (!r.requestBody.empty() && r.requestBody != *req.body) __builtin_trap();
    if (r.promptNotFound != r.prompt.empty() && r.promptNotFound) __builtin_trap();
  }
  req.host = "unmatched.invalid";
  req.body.reset();
  auto r = c.Classify(req);
  if (!r.requestBody.empty()) __builtin_trap();
  return 0;
}
