// The page template engine: named placeholders filled from a record of text
// and integer fields, each value escaped for the place where it stands.
//
// Template grammar:
//   template = *( text / action )
//   action   = "{{" *SP "." name *SP "}}"
//   name     = ALPHA *( ALPHA / DIGIT / "_" )
// Any other "{{" is a parse error; "}}" outside an action is plain text.
//
// While parsing, the surrounding HTML is followed far enough to know each
// placeholder's context:
//   - element text (including title and textarea): HTML-escaped;
//   - a quoted attribute value of an ordinary attribute: HTML-escaped;
//   - inside a single- or double-quoted JavaScript string in a <script>
//     element: escaped as string contents (quotes, backslashes, angle
//     brackets, ampersands, slashes, line breaks, U+2028/U+2029 become
//     escapes), so the value can end neither the string nor the element;
//   - JavaScript code outside strings: a text becomes a quoted string
//     literal, an integer its decimal digits.
// Every other place (tag names, unquoted values, URL, event-handler and
// style attributes, comments, <style>, template literals and comments in
// scripts) is rejected at parse time. Regular-expression literals in scripts
// are not recognised: a '/' in code is read as division.
//
// Bytes that are not valid UTF-8 are written as U+FFFD in every context.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

namespace halvoran::pages {

using FieldValue = std::variant<std::string_view, int64_t>;

struct Field {
  std::string_view name;
  FieldValue value;
};

enum class Context { kHTMLText, kHTMLAttribute, kJSString, kJSCode };

class Template {
 public:
  // Parses `text`; the error names the offending place.
  static Result<Template> Parse(std::string_view text);

  // Appends the filled template to `out`. Fails, leaving `out` partly
  // written, when a placeholder names a field that `data` lacks.
  Status Execute(std::span<const Field> data, std::string& out) const;

  struct Piece {
    std::string literal;  // text written as is
    std::string field;    // placeholder name; empty for pure text
    Context context = Context::kHTMLText;
  };
  const std::vector<Piece>& pieces() const { return pieces_; }

 private:
  std::vector<Piece> pieces_;
};

// The escapers, exposed for tests.
void AppendHTMLEscaped(std::string& out, std::string_view s);
void AppendJSStringEscaped(std::string& out, std::string_view s);

}  // namespace halvoran::pages
