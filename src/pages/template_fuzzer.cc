// Parses arbitrary template text and fills it; also checks that the escapers
// never let a quote, angle bracket or line break through.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pages/pages.h"
#include "pages/template.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvoran::pages;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto t = Template::Parse(in);
  if (t) {
    const Field fields[] = {{"UIMessage", in}, {"ConsumptionName", in}, {"APIPort", int64_t{8082}}};
    std::string out;
    (void)t->Execute(fields, out);
  }
  (void)render(in, BypassPageData{in, in, in, in, 1, in});

  std::string html;
  AppendHTMLEscaped(html, in);
  if (html.find_first_of("<>\"'") != std::string::npos) __builtin_trap();
  std::string js;
  AppendJSStringEscaped(js, in);
  if (js.find_first_of("<>\"'`\n\r") != std::string::npos) __builtin_trap();
  for (size_t i = 0; i < js.size(); i++) {
    // A backslash always starts an escape of its own.
    if (js[i] == '\\') {
      if (i + 1 >= js.size()) __builtin_trap();
      i++;
    }
  }
  return 0;
}
