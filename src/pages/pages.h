// The agent's own HTML answers: the block page and the bypass page, their
// templates compiled in, and the renderer both share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace halvoran::pages {

// Complete HTML documents with CR LF line ends.
extern const std::string_view BlockPageTemplate;
extern const std::string_view BypassPageTemplate;

// Sent instead of a page when its template cannot be parsed or filled.
inline constexpr std::string_view kTemplateParseErrorPage =
    "<html><body><h1>Template Error</h1><p>Failed to parse bypass page template</p></body></html>";
inline constexpr std::string_view kTemplateExecuteErrorPage =
    "<html><body><h1>Execution Error</h1><p>Failed to execute bypass page template</p></body>"
    "</html>";

struct BlockPageData {
  std::string_view UIMessage;
  std::string_view ConsumptionName;
  std::string_view ConsumptionType;
};

struct BypassPageData {
  std::string_view UIMessage;
  std::string_view ConsumptionName;
  std::string_view ConsumptionType;
  std::string_view OriginalDestination;
  int64_t APIPort = 0;
  std::string_view OnExit;
};

// Fills `template_text` with `data`; on a template that cannot be parsed or
// filled, the matching fall-back page. Never fails.
std::string render(std::string_view template_text, const BlockPageData& data);
std::string render(std::string_view template_text, const BypassPageData& data);

std::string GetBlockPage(std::string_view ui_message, std::string_view consumption_name,
                         std::string_view consumption_type);
std::string GetBypassPage(std::string_view ui_message, std::string_view consumption_name,
                          std::string_view consumption_type, std::string_view original_destination,
                          int64_t api_port, std::string_view on_exit);

}  // namespace halvoran::pages
