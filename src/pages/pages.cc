/*
 * Builds the agent's block and bypass pages. Fixed HTML parts are joined at compile time into two
 * CR LF documents. At run time a page record becomes a list of named fields, and the template
 * engine parses the document and fills it from them. Both documents share the head, the styles and
 * the logo card; the bypass document adds button styles and the script that reports a bypass.
 * Every render parses its template afresh, and a parse or fill failure yields a fixed error page
 * instead.
 */
#include "pages/pages.h"

#include <array>
#include <cstddef>

#include "pages/template.h"

namespace halvoran::pages {
namespace {

// ---- Template text ---------------------------------------------------------
// Written here with plain line feeds; JoinCRLF below turns every line end
// into CR LF (and drops any CR a checkout may have added), at compile time.

constexpr std::string_view kDocumentStart = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Halvoran Agent Bypass Page</title>
<style>
*, *::before, *::after {
  all: unset;
  display: revert;
}
:root {
  --white: #e1e3e3;
  --dark-green: #071f20;
  --medium-green: #0a3639;
  --orange: #f28705;
}
html, body {
  width: 100%;
  height: 100%;
  background-color: var(--dark-green);
  color: var(--white);
  font-family: sans-serif;
  font-size: 16px;
  line-height: 1.5;
}
body {
  display: flex;
  align-items: center;
  justify-content: center;
}
section {
  background-color: var(--medium-green);
  padding: 32px;
  border-radius: 16px;
  border: 1px solid var(--white);
  width: 400px;
  display: flex;
  flex-direction: column;
  gap: 16px;
}
img {
  width: 300px;
  margin-bottom: -25px;
}
h1 {
  font-size: 24px;
  text-align: end;
}
p {
  text-align: justify;
}
)HTML";

// Only kBypassParts includes these rules, placed after the shared styles and before kCardStart
// closes the style element.
constexpr std::string_view kButtonStyle = R"HTML(button {
  align-self: center;
  font-size: 18px;
  font-weight: bold;
  padding: 4px;
  border-radius: 4px;
  background-color: var(--orange);
  color: var(--medium-green);
  transition: transform 100ms linear;
}
button:hover {
  transform: scale(1.1);
}
)HTML";

constexpr std::string_view kCardStart = R"HTML(</style>
</head>
<body>
<section>
<img src="data:image/webp;base64,)HTML";

// Set between kCardStart and kLogoEnd, so in both documents it forms the payload of the img
// element's data URL.
constexpr std::string_view kLogoBase64 =
#include "pages/logo/logo_webp_base64.inc"
    ;

constexpr std::string_view kLogoEnd = R"HTML(" alt="Halvoran">
<h1>AI Workforce Policy</h1>
)HTML";

// ConsumptionName stands in paragraph text here, so the engine HTML-escapes it.
constexpr std::string_view kBlockContent =
    R"HTML(<p>Usage of {{.ConsumptionName}} is blocked by your organisation.</p>
</section>
</body>
</html>
)HTML";

// The button posts {"consumption_name": ..., "bypassed": true} to the local
// API; on a 2xx answer the page goes to the original destination when told
// to "redirect", and closes otherwise. Other answers leave the page as it
// is; a failed request is written to the console.
constexpr std::string_view kBypassContent = R"HTML(<p>{{.UIMessage}}</p>
<button type="button" id="bypass-button">Bypass</button>
<script>
(function () {
  var consumptionName = '{{.ConsumptionName}}';
  var originalDestination = '{{.OriginalDestination}}';
  var onExit = '{{.OnExit}}';
  document.getElementById('bypass-button').addEventListener('click', function () {
    fetch('http://localhost:{{.APIPort}}/bypass', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ consumption_name: consumptionName, bypassed: true })
    }).then(function (response) {
      if (!response.ok) {
        return;
      }
      if (onExit === 'redirect') {
        window.location.href = originalDestination;
      } else {
        window.close();
      }
    }).catch(function (error) {
      console.error('Error:', error);
    });
  });
})();
</script>
</section>
</body>
</html>
)HTML";

// Gives the length of the parts once JoinCRLF joins them: each CR is dropped and each LF counts
// two, for the CR LF it becomes. For "a\r\nb" that is 1 + 0 + 2 + 1 = 4. It must skip and expand
// exactly the characters JoinCRLF does, because its result fixes the array size that JoinCRLF
// fills.
template <size_t K>
constexpr size_t CRLFSize(const std::array<std::string_view, K>& parts) {
  size_t n = 0;
  for (std::string_view p : parts) {
    for (char c : p) {
      if (c == '\r') continue;
      n += c == '\n' ? 2 : 1;
    }
  }
  return n;
}

// Holds exactly N characters with no terminating NUL; view() covers all of them.
template <size_t N>
struct FixedText {
  std::array<char, N> chars{};
  constexpr std::string_view view() const { return std::string_view(chars.data(), N); }
};

// Copies the parts in order, writing CR before every LF and dropping any CR already present, so LF
// and CR LF sources give the same text.
template <size_t N, size_t K>
constexpr FixedText<N> JoinCRLF(const std::array<std::string_view, K>& parts) {
  FixedText<N> out;
  size_t at = 0;
  for (std::string_view p : parts) {
    for (char c : p) {
      if (c == '\r') continue;
      if (c == '\n') out.chars[at++] = '\r';
      out.chars[at++] = c;
    }
  }
  return out;
}

constexpr std::array<std::string_view, 5> kBlockParts = {kDocumentStart, kCardStart, kLogoBase64,
                                                         kLogoEnd, kBlockContent};
constexpr std::array<std::string_view, 6> kBypassParts = {
    kDocumentStart, kButtonStyle, kCardStart, kLogoBase64, kLogoEnd, kBypassContent};

// Both documents are built during compilation. If CRLFSize and JoinCRLF disagreed, the
// out-of-range write would not be a constant expression, and the build would stop.
constexpr auto kBlockText = JoinCRLF<CRLFSize(kBlockParts)>(kBlockParts);
constexpr auto kBypassText = JoinCRLF<CRLFSize(kBypassParts)>(kBypassParts);

// A parse error yields kTemplateParseErrorPage. A field missing from fields yields
// kTemplateExecuteErrorPage, and the partly written out is discarded.
std::string Render(std::string_view template_text, std::span<const Field> fields) {
  Result<Template> t = Template::Parse(template_text);
  if (!t) return std::string(kTemplateParseErrorPage);
  std::string out;
  out.reserve(template_text.size() + 256);
  if (!t->Execute(fields, out)) return std::string(kTemplateExecuteErrorPage);
  return out;
}

}  // namespace

// Views into the static arrays above, valid for the whole run; the text has CR LF line ends and no
// trailing NUL.
const std::string_view BlockPageTemplate = kBlockText.view();
const std::string_view BypassPageTemplate = kBypassText.view();

// Field names must match the placeholder names exactly; a placeholder with no matching name gives
// the execute error page.
std::string render(std::string_view template_text, const BlockPageData& data) {
  const std::array<Field, 3> fields = {{{"UIMessage", data.UIMessage},
                                        {"ConsumptionName", data.ConsumptionName},
                                        {"ConsumptionType", data.ConsumptionType}}};
  return Render(template_text, fields);
}

std::string render(std::string_view template_text, const BypassPageData& data) {
  const std::array<Field, 6> fields = {{{"UIMessage", data.UIMessage},
                                        {"ConsumptionName", data.ConsumptionName},
                                        {"ConsumptionType", data.ConsumptionType},
                                        {"OriginalDestination", data.OriginalDestination},
                                        {"APIPort", data.APIPort},
                                        {"OnExit", data.OnExit}}};
  return Render(template_text, fields);
}

std::string GetBlockPage(std::string_view ui_message, std::string_view consumption_name,
                         std::string_view consumption_type) {
  return render(BlockPageTemplate, BlockPageData{ui_message, consumption_name, consumption_type});
}

std::string GetBypassPage(std::string_view ui_message, std::string_view consumption_name,
                          std::string_view consumption_type, std::string_view original_destination,
                          int64_t api_port, std::string_view on_exit) {
  // The script compares OnExit with "redirect"; with any other value, a successful bypass closes
  // the window instead of opening original_destination.
  return render(BypassPageTemplate, BypassPageData{ui_message, consumption_name, consumption_type,
                                                   original_destination, api_port, on_exit});
}

}  // namespace halvoran::pages
