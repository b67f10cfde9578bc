// A JSONPath evaluator over decoded JSON (json::Value).
//
// Grammar (no white space outside brackets and filters):
//   path        = "$" *segment
//   segment     = "." name | "." "*" | ".." name | ".." "*" | ".." bracket | bracket
//   bracket     = "[" ws selector *(ws "," ws selector) ws "]"
//   selector    = quoted | "*" | slice | index | "?(" ws expr ws ")"
//   index       = ["-"] 1*DIGIT
//   slice       = [index] ws ":" ws [index] [ws ":" ws [index]]
//   quoted      = "'" *char "'" | DQUOTE *char DQUOTE
//                 (escapes \\ \' \" \/ \b \f \n \r \t \uXXXX, surrogate pairs joined)
//   name        = 1*(ALPHA | DIGIT | "_" | "-" | bytes 0x80-0xFF)
//   expr        = and *(ws "||" ws and)
//   and         = unary *(ws "&&" ws unary)
//   unary       = "!" ws unary | "(" ws expr ws ")" | test
//   test        = query | operand ws op ws operand
//   op          = "==" | "!=" | "<" | "<=" | ">" | ">=" | "=~"
//   operand     = query | number | quoted | "true" | "false" | "null" | regex
//   query       = ("@" | "$") *("." name | "[" ws (quoted | index) ws "]")
//   number      = ["-"] 1*DIGIT ["." 1*DIGIT] [("e" | "E") ["+" | "-"] 1*DIGIT]
//   regex       = "/" *(char | "\/") "/" ["i"]   (right of =~ only; a quoted text also serves)
//
// Meaning:
//  - A path made only of member names and indices is definite: it yields the
//    one value at that place, and a missing member, an index outside the list
//    (any negative index included), a selection into a value that is neither
//    object nor list (or a member of a list, an index of an object) is an
//    error.
//  - Any other path yields the list of matched values in document order,
//    possibly empty; along such a path, places that do not exist are simply
//    not matched.
//  - Member names are compared byte for byte; when an object repeats a key the
//    last occurrence counts, for lookups, wildcards and filters alike.
//  - Wildcards and filters select the items of a list or the member values of
//    an object; recursive descent visits a value and all values below it, each
//    before its children.
//  - Slices follow Python: negative bounds count from the end, the step
//    defaults to 1, may be negative, and a step of 0 selects nothing.
//  - In filters, "@" is the value under test and "$" the root. A query alone
//    tests existence. == and != compare any values (numbers by value, objects
//    and lists member by member); <, <=, >, >= compare two numbers or two
//    texts (byte order) and are false otherwise; a query that finds nothing
//    equals only another query that finds nothing. =~ searches the regular
//    expression (RE2 syntax, unanchored; "i" after the closing slash ignores
//    letter case) in a text and is false for any other value.
//  - Evaluation that would match more than kMaxNodes values is an error.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace halvoran::jsonpath {

inline constexpr size_t kMaxNodes = 1 << 20;

namespace detail {
struct Segment;
}

// A parsed expression; cheap to copy, safe to share between threads.
class Path {
 public:
  static Result<Path> Parse(std::string_view expr);

  // True when the expression names one place (member names and indices only).
  bool definite() const { return definite_; }
  const std::string& text() const { return text_; }

  // The matched values, pointing into `root`. A definite path gives exactly
  // one value or an error.
  Result<std::vector<const json::Value*>> Select(const json::Value& root) const;

  // The result as a value: for a definite path the value itself, otherwise a
  // list of the matched values.
  Result<json::Value> Evaluate(const json::Value& root) const;

 private:
  std::string text_;
  bool definite_ = true;
  std::shared_ptr<const std::vector<detail::Segment>> segments_;
};

// Parses and evaluates in one step.
Result<json::Value> Evaluate(std::string_view expr, const json::Value& root);

}  // namespace halvoran::jsonpath
