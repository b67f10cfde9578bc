/*
 * Compiles a JSONPath expression into a list of segments and runs it against a JSON value. Parser
 * turns the text into Segments of Selectors, and turns filter expressions into Expr trees whose
 * operands are singular queries, literals or compiled RE2 patterns. Path::Parse marks a path
 * definite when every segment is a single name or index child. Select then walks a definite path
 * with SelectDefinite, which fails on anything missing, and any other path with Evaluator, which
 * collects pointers into the document and yields nothing for what is absent. The pointers point
 * into `root`, so the document must outlive them; Evaluate copies the matches out, within the
 * kMaxCopiedValues limit.
 */
#include "jsonpath/jsonpath.h"

#include <re2/re2.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/utf8.h"

namespace halvoran::jsonpath {
namespace detail {

// Declared ahead so that Selector can hold a filter tree through shared_ptr before Expr is
// defined.
struct Expr;

// `kind` decides which fields count: `name` for kName, `index` for kIndex, start/end/step for
// kSlice (each left unset when omitted in the text) and `filter` for kFilter; kWildcard uses none
// of them.
struct Selector {
  enum class Kind { kName, kIndex, kWildcard, kSlice, kFilter };
  Kind kind = Kind::kName;
  std::string name;
  int64_t index = 0;
  std::optional<int64_t> start, end, step;
  std::shared_ptr<const Expr> filter;
};

// All selectors of a segment apply to the same input nodes, and their matches are appended in
// selector order. With `descendant` set (the ".." form), the selectors apply to each node and to
// all of its descendants.
struct Segment {
  bool descendant = false;
  std::vector<Selector> selectors;
};

// A singular query inside a filter: member names and indices only.
struct Query {
  // True for a query starting with "$", resolved against the document root; false for "@",
  // resolved against the current item.
  bool from_root = false;
  std::vector<Selector> steps;
};

// `kind` picks the field that counts: `query`, `literal` for string, number, bool and null
// constants, or `regex` for the right side of =~.
struct Operand {
  enum class Kind { kQuery, kLiteral, kRegex };
  Kind kind = Kind::kLiteral;
  Query query;
  json::Value literal;
  std::shared_ptr<const RE2> regex;
};

enum class CmpOp { kEq, kNe, kLt, kLe, kGt, kGe, kMatch };

// kOr and kAnd hold two or more `kids` and kNot exactly one; kExists uses only `lhs`; kCompare
// uses `lhs`, `op` and `rhs`.
struct Expr {
  enum class Kind { kOr, kAnd, kNot, kExists, kCompare };
  Kind kind = Kind::kExists;
  std::vector<Expr> kids;
  Operand lhs;
  Operand rhs;
  CmpOp op = CmpOp::kEq;
};

}  // namespace detail

namespace {

using detail::CmpOp;
using detail::Expr;
using detail::Operand;
using detail::Query;
using detail::Segment;
using detail::Selector;
using json::Value;

// Caps the nesting of parentheses, "!" and filter levels, which bounds recursion in both the
// parser and Test.
constexpr int kMaxFilterDepth = 64;
// At most 262144 (2^18) values in total may be copied out by Evaluate.
constexpr size_t kMaxCopiedValues = size_t{1} << 18;

// Allows ASCII letters, digits, "_" and "-" in a dotted member name, plus every byte of 0x80 and
// above so that UTF-8 names pass through unchanged.
bool IsNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c >= 0x80;
}

// A recursive-descent parser over `s_`, with `pos_` as the only cursor. Each Parse function
// advances past what it accepts and, on the first mismatch, returns an Error built by Fail.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  // Requires a leading "$", then reads segments until the end. "..*", "..[...]" and "..name" make
  // descendant segments; ".*", ".name" and "[...]" make child segments. Anything else fails at the
  // current offset, and "$" alone gives no segments.
  Status ParsePath(std::vector<Segment>& out) {
    if (!Eat('$')) return Fail("the expression must start with \"$\"");
    while (!AtEnd()) {
      Segment seg;
      if (EatStr("..")) {
        seg.descendant = true;
        if (Eat('*')) {
          seg.selectors.push_back(Wildcard());
        } else if (Peek() == '[') {
          if (Status st = ParseBracket(seg.selectors); !st) return st;
        } else {
          Result<std::string> name = ParseName();
          if (!name) return name.error();
          seg.selectors.push_back(NameSel(std::move(*name)));
        }
      } else if (Eat('.')) {
        if (Eat('*')) {
          seg.selectors.push_back(Wildcard());
        } else {
          Result<std::string> name = ParseName();
          if (!name) return name.error();
          seg.selectors.push_back(NameSel(std::move(*name)));
        }
      } else if (Peek() == '[') {
        if (Status st = ParseBracket(seg.selectors); !st) return st;
      } else {
        return Fail("expected \".\" or \"[\"");
      }
      out.push_back(std::move(seg));
    }
    return Status::Ok();
  }

 private:
  static Selector Wildcard() {
    Selector s;
    s.kind = Selector::Kind::kWildcard;
    return s;
  }
  static Selector NameSel(std::string name) {
    Selector s;
    s.kind = Selector::Kind::kName;
    s.name = std::move(name);
    return s;
  }

  bool AtEnd() const { return pos_ >= s_.size(); }
  // Returns '\0' past the end, so lookahead checks need no separate bounds test.
  char Peek(size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }
  bool Eat(char c) {
    if (AtEnd() || s_[pos_] != c) return false;
    pos_++;
    return true;
  }
  // substr clamps at the end of the text, so a tail shorter than `t` simply fails to match.
  bool EatStr(std::string_view t) {
    if (s_.substr(pos_, t.size()) != t) return false;
    pos_ += t.size();
    return true;
  }
  void SkipWs() {
    while (!AtEnd() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      pos_++;
    }
  }
  // The offset in the message is the parser position at which the error was found.
  Error Fail(std::string_view why) const {
    return Error("jsonpath: malformed expression at offset " + std::to_string(pos_) + ": " +
                 std::string(why));
  }

  // Reads the longest run of name bytes; any other character in a name needs the quoted form.
  Result<std::string> ParseName() {
    size_t start = pos_;
    while (!AtEnd() && IsNameByte(static_cast<unsigned char>(s_[pos_]))) pos_++;
    if (pos_ == start) return Fail("expected a member name");
    return std::string(s_.substr(start, pos_ - start));
  }

  // Reads exactly four hex digits in either case; for example, "00e9" gives 0xE9.
  Result<uint32_t> ParseHex4() {
    if (pos_ + 4 > s_.size()) return Fail("short \\u escape");
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
      char c = s_[pos_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return Fail("bad \\u escape");
      }
    }
    return v;
  }

  Result<std::string> ParseQuoted() {
    char q = s_[pos_++];
    std::string out;
    while (true) {
      if (AtEnd()) return Fail("unterminated quoted name");
      char c = s_[pos_++];
      if (c == q) return out;
      if (c != '\\') {
        out.push_back(c);
        continue;
      }
      if (AtEnd()) return Fail("unterminated escape");
      char e = s_[pos_++];
      switch (e) {
        case '\\':
          out.push_back('\\');
          break;
        case '\'':
          out.push_back('\'');
          break;
        case '"':
          out.push_back('"');
          break;
        case '/':
          out.push_back('/');
          break;
        case 'b':
          out.push_back('\b');
          break;
        case 'f':
          out.push_back('\f');
          break;
        case 'n':
          out.push_back('\n');
          break;
        case 'r':
          out.push_back('\r');
          break;
        case 't':
          out.push_back('\t');
          break;
        case 'u': {
          Result<uint32_t> cp = ParseHex4();
          if (!cp) return cp.error();
          uint32_t v = *cp;
          if (v >= 0xDC00 && v <= 0xDFFF) return Fail("lone low surrogate");
          if (v >= 0xD800 && v <= 0xDBFF) {
            if (!EatStr("\\u")) return Fail("lone high surrogate");
            Result<uint32_t> lo = ParseHex4();
            if (!lo) return lo.error();
            if (*lo < 0xDC00 || *lo > 0xDFFF) return Fail("lone high surrogate");
            v = 0x10000 + ((v - 0xD800) << 10) + (*lo - 0xDC00);
          }
          AppendUtf8(out, v);
          break;
        }
        default:
          return Fail("unknown escape");
      }
    }
  }

  // A "-" counts only when a digit follows it, so a lone "-" is not taken as an integer.
  bool AtInt() const {
    char c = Peek();
    return (c >= '0' && c <= '9') || (c == '-' && Peek(1) >= '0' && Peek(1) <= '9');
  }

  Result<int64_t> ParseInt() {
    size_t start = pos_;
    if (Peek() == '-') pos_++;
    while (!AtEnd() && s_[pos_] >= '0' && s_[pos_] <= '9') pos_++;
    int64_t v = 0;
    // from_chars must consume the whole run. An int64 overflow such as "99999999999999999999"
    // fails and rewinds `pos_`, so the message points at the start of the number.
    auto [p, ec] = std::from_chars(s_.data() + start, s_.data() + pos_, v);
    if (ec != std::errc() || p != s_.data() + pos_) {
      pos_ = start;
      return Fail("bad or too large integer");
    }
    return v;
  }

  // Entered on "["; reads comma-separated selectors, with optional whitespace, up to "]" and
  // appends them to `out`. An empty "[]" fails because at least one selector is required.
  Status ParseBracket(std::vector<Selector>& out) {
    Eat('[');
    SkipWs();
    while (true) {
      Result<Selector> sel = ParseSelector();
      if (!sel) return sel.error();
      out.push_back(std::move(*sel));
      SkipWs();
      if (Eat(',')) {
        SkipWs();
        continue;
      }
      if (Eat(']')) return Status::Ok();
      return Fail("expected \",\" or \"]\"");
    }
  }

  Result<Selector> ParseSelector() {
    Selector sel;
    char c = Peek();
    // A quoted string is a member name, "*" is a wildcard and "?(...)" is a filter; an integer or
    // ":" begins an index or a slice.
    if (c == '\'' || c == '"') {
      Result<std::string> name = ParseQuoted();
      if (!name) return name.error();
      return NameSel(std::move(*name));
    }
    if (Eat('*')) return Wildcard();
    if (c == '?') {
      pos_++;
      if (!Eat('(')) return Fail("expected \"(\" after \"?\"");
      SkipWs();
      Result<Expr> e = ParseOr();
      if (!e) return e.error();
      SkipWs();
      if (!Eat(')')) return Fail("expected \")\" to close the filter");
      sel.kind = Selector::Kind::kFilter;
      sel.filter = std::make_shared<const Expr>(std::move(*e));
      return sel;
    }
    if (AtInt() || c == ':') {
      std::optional<int64_t> first;
      if (AtInt()) {
        Result<int64_t> v = ParseInt();
        if (!v) return v.error();
        first = *v;
      }
      SkipWs();
      // Without a ":" this is a plain index. `first` always holds a value here, because the only
      // way in without an integer is a leading ":", which this Eat consumes.
      if (!Eat(':')) {
        sel.kind = Selector::Kind::kIndex;
        sel.index = *first;
        return sel;
      }
      // Each part may be empty: "[1:]", "[:3]" and "[::-1]" leave the omitted parts unset so that
      // Slice picks defaults, and a second ":" with nothing after it leaves `step` unset.
      sel.kind = Selector::Kind::kSlice;
      sel.start = first;
      SkipWs();
      if (AtInt()) {
        Result<int64_t> v = ParseInt();
        if (!v) return v.error();
        sel.end = *v;
      }
      SkipWs();
      if (Eat(':')) {
        SkipWs();
        if (AtInt()) {
          Result<int64_t> v = ParseInt();
          if (!v) return v.error();
          sel.step = *v;
        }
      }
      return sel;
    }
    return Fail("expected a selector");
  }

  // ---- Filters ----

  Result<Expr> ParseOr() {
    // ParseOr is the entry point for each filter and each parenthesised group, so `depth_` counts
    // one per level.
    if (++depth_ > kMaxFilterDepth) return Fail("filter nested too deeply");
    Result<Expr> first = ParseAnd();
    if (!first) return first;
    Expr out;
    out.kind = Expr::Kind::kOr;
    out.kids.push_back(std::move(*first));
    while (true) {
      SkipWs();
      if (!EatStr("||")) break;
      SkipWs();
      Result<Expr> next = ParseAnd();
      if (!next) return next;
      out.kids.push_back(std::move(*next));
    }
    depth_--;
    // A single operand is returned as itself rather than wrapped in a one-child kOr; ParseAnd does
    // the same for kAnd.
    if (out.kids.size() == 1) return std::move(out.kids[0]);
    return out;
  }

  // Each || operand is parsed here, which makes && bind tighter than ||.
  Result<Expr> ParseAnd() {
    Result<Expr> first = ParseUnary();
    if (!first) return first;
    Expr out;
    out.kind = Expr::Kind::kAnd;
    out.kids.push_back(std::move(*first));
    while (true) {
      SkipWs();
      if (!EatStr("&&")) break;
      SkipWs();
      Result<Expr> next = ParseUnary();
      if (!next) return next;
      out.kids.push_back(std::move(*next));
    }
    if (out.kids.size() == 1) return std::move(out.kids[0]);
    return out;
  }

  Result<Expr> ParseUnary() {
    SkipWs();
    // "!" negates the unary term that follows it; the "!=" check keeps an inequality from being
    // read as a negation.
    if (Peek() == '!' && Peek(1) != '=') {
      pos_++;
      if (++depth_ > kMaxFilterDepth) return Fail("filter nested too deeply");
      Result<Expr> inner = ParseUnary();
      if (!inner) return inner;
      depth_--;
      Expr out;
      out.kind = Expr::Kind::kNot;
      out.kids.push_back(std::move(*inner));
      return out;
    }
    // A parenthesised group starts again at the || level.
    if (Eat('(')) {
      SkipWs();
      Result<Expr> inner = ParseOr();
      if (!inner) return inner;
      SkipWs();
      if (!Eat(')')) return Fail("expected \")\"");
      return inner;
    }
    return ParseTest();
  }

  // Two-character operators are tried before "<" and ">", so "<=" is not read as "<" followed by a
  // stray "=".
  std::optional<CmpOp> ParseOp() {
    if (EatStr("==")) return CmpOp::kEq;
    if (EatStr("!=")) return CmpOp::kNe;
    if (EatStr("<=")) return CmpOp::kLe;
    if (EatStr(">=")) return CmpOp::kGe;
    if (EatStr("=~")) return CmpOp::kMatch;
    if (Eat('<')) return CmpOp::kLt;
    if (Eat('>')) return CmpOp::kGt;
    return std::nullopt;
  }

  // Without an operator, the operand must be a query and becomes an existence test, as in
  // "?(@.name)"; a literal on its own fails.
  Result<Expr> ParseTest() {
    Result<Operand> lhs = ParseOperand(false);
    if (!lhs) return lhs.error();
    SkipWs();
    std::optional<CmpOp> op = ParseOp();
    Expr out;
    if (!op) {
      if (lhs->kind != Operand::Kind::kQuery) return Fail("a literal alone is not a test");
      out.kind = Expr::Kind::kExists;
      out.lhs = std::move(*lhs);
      return out;
    }
    SkipWs();
    Result<Operand> rhs = ParseOperand(*op == CmpOp::kMatch);
    if (!rhs) return rhs.error();
    // =~ also accepts a quoted string on its right, compiled here as a case-sensitive pattern; any
    // other right side fails.
    if (*op == CmpOp::kMatch && rhs->kind != Operand::Kind::kRegex) {
      if (rhs->kind != Operand::Kind::kLiteral || !rhs->literal.is_string()) {
        return Fail("=~ needs a regular expression on its right");
      }
      Result<std::shared_ptr<const RE2>> re = Compile(rhs->literal.as_string(), false);
      if (!re) return re.error();
      rhs->kind = Operand::Kind::kRegex;
      rhs->regex = std::move(*re);
    }
    out.kind = Expr::Kind::kCompare;
    out.op = *op;
    out.lhs = std::move(*lhs);
    out.rhs = std::move(*rhs);
    return out;
  }

  // RE2 errors go into the returned message instead of the log; `fold_case` comes from a trailing
  // "i" after a /.../ literal.
  Result<std::shared_ptr<const RE2>> Compile(const std::string& pattern, bool fold_case) {
    RE2::Options opts;
    opts.set_log_errors(false);
    opts.set_case_sensitive(!fold_case);
    auto re = std::make_shared<const RE2>(pattern, opts);
    if (!re->ok()) return Fail("invalid regular expression: " + re->error());
    return re;
  }

  // Matches `word` only when no name byte follows it, so "trueish" is not taken as the keyword
  // "true".
  bool AtKeyword(std::string_view word) const {
    return s_.substr(pos_, word.size()) == word &&
           !IsNameByte(static_cast<unsigned char>(Peek(word.size())));
  }

  Result<Operand> ParseOperand(bool allow_regex) {
    Operand out;
    char c = Peek();
    // A query is "@" or "$" followed by any number of ".name", ['name'] or [integer] steps, and it
    // ends at the first other character. ".." is not a step, so in "@..x" the query ends before
    // the first ".".
    if (c == '@' || c == '$') {
      pos_++;
      out.kind = Operand::Kind::kQuery;
      out.query.from_root = c == '$';
      while (true) {
        if (Peek() == '.' && Peek(1) != '.') {
          pos_++;
          Result<std::string> name = ParseName();
          if (!name) return name.error();
          out.query.steps.push_back(NameSel(std::move(*name)));
        } else if (Eat('[')) {
          SkipWs();
          Selector step;
          if (Peek() == '\'' || Peek() == '"') {
            Result<std::string> name = ParseQuoted();
            if (!name) return name.error();
            step = NameSel(std::move(*name));
          } else if (AtInt()) {
            Result<int64_t> v = ParseInt();
            if (!v) return v.error();
            step.kind = Selector::Kind::kIndex;
            step.index = *v;
          } else {
            return Fail("only names and indices may follow a query in a filter");
          }
          SkipWs();
          if (!Eat(']')) return Fail("expected \"]\"");
          out.query.steps.push_back(std::move(step));
        } else {
          break;
        }
      }
      return out;
    }
    out.kind = Operand::Kind::kLiteral;
    if (c == '\'' || c == '"') {
      Result<std::string> s = ParseQuoted();
      if (!s) return s.error();
      out.literal = Value::String(std::move(*s));
      return out;
    }
    // A /.../ pattern is read only where =~ allows one. "\/" becomes a plain "/"; any other
    // backslash is kept together with the character after it, so an escaped backslash cannot end
    // the literal. For example, /a\/b/ compiles the pattern "a/b".
    if (c == '/' && allow_regex) {
      pos_++;
      std::string pattern;
      while (true) {
        if (AtEnd()) return Fail("unterminated regular expression");
        char r = s_[pos_++];
        if (r == '/') break;
        if (r == '\\' && Peek() == '/') {
          pattern.push_back('/');
          pos_++;
          continue;
        }
        pattern.push_back(r);
        if (r == '\\' && !AtEnd()) pattern.push_back(s_[pos_++]);
      }
      bool fold = Eat('i');
      Result<std::shared_ptr<const RE2>> re = Compile(pattern, fold);
      if (!re) return re.error();
      out.kind = Operand::Kind::kRegex;
      out.regex = std::move(*re);
      return out;
    }
    if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber();
    if (AtKeyword("true")) {
      pos_ += 4;
      out.literal = Value::Bool(true);
      return out;
    }
    if (AtKeyword("false")) {
      pos_ += 5;
      out.literal = Value::Bool(false);
      return out;
    }
    if (AtKeyword("null")) {
      pos_ += 4;
      out.literal = Value::Null();
      return out;
    }
    return Fail("expected a query or a literal");
  }

  // Reads a JSON-style number: optional "-", digits, optional fraction, optional exponent.
  // Integers that fit in int64 become Int; a fraction, an exponent or a larger integer makes a
  // Float. For example, "12" is Int 12, "1e3" is Float 1000 and "99999999999999999999" is a Float.
  Result<Operand> ParseNumber() {
    size_t start = pos_;
    auto digits = [&] {
      size_t d = pos_;
      while (!AtEnd() && s_[pos_] >= '0' && s_[pos_] <= '9') pos_++;
      return pos_ > d;
    };
    Eat('-');
    if (!digits()) return Fail("bad number");
    bool is_float = false;
    if (Peek() == '.') {
      pos_++;
      if (!digits()) return Fail("bad number");
      is_float = true;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      pos_++;
      if (Peek() == '+' || Peek() == '-') pos_++;
      if (!digits()) return Fail("bad number");
      is_float = true;
    }
    Operand out;
    out.kind = Operand::Kind::kLiteral;
    const char* b = s_.data() + start;
    const char* e = s_.data() + pos_;
    if (!is_float) {
      int64_t i = 0;
      auto [p, ec] = std::from_chars(b, e, i);
      if (ec == std::errc() && p == e) {
        out.literal = Value::Int(i);
        return out;
      }
    }
    double d = 0;
    auto [p, ec] = std::from_chars(b, e, d);
    if (ec != std::errc() || p != e) return Fail("bad number");
    out.literal = Value::Float(d);
    return out;
  }

  std::string_view s_;
  size_t pos_ = 0;
  int depth_ = 0;
};

// ---- Evaluation -----------------------------------------------------------

// Calls fn for each member value of an object whose key does not occur again
// later, in document order.
template <typename Fn>
void ForEachDistinctMember(const Value& obj, Fn&& fn) {
  // For up to 8 members, a quadratic scan avoids hashing. For more, a backwards pass marks the
  // first sighting of each key, which is its last occurrence. For example, {"a":1,"b":2,"a":3}
  // calls fn for 2 and then for 3.
  const auto& m = obj.members();
  if (m.size() <= 8) {
    for (size_t i = 0; i < m.size(); i++) {
      bool later = false;
      for (size_t j = i + 1; j < m.size() && !later; j++) later = m[j].first == m[i].first;
      if (!later) fn(m[i].second);
    }
    return;
  }
  // The views point into the object's own keys, which stay valid while `obj` lives.
  std::unordered_set<std::string_view> seen;
  std::vector<bool> keep(m.size(), false);
  for (size_t i = m.size(); i-- > 0;) keep[i] = seen.insert(m[i].first).second;
  for (size_t i = 0; i < m.size(); i++) {
    if (keep[i]) fn(m[i].second);
  }
}

// Counts distinct keys, so that objects which repeat keys can be compared by their key sets.
size_t DistinctCount(const Value& obj) {
  size_t n = 0;
  ForEachDistinctMember(obj, [&](const Value&) { n++; });
  return n;
}

// When neither side is a float, both must have the same number kind and equal integer values.
// Otherwise both are compared as doubles, so Int 1 equals Float 1.0.
bool NumbersEqual(const Value& a, const Value& b) {
  if (a.num_kind() != Value::NumKind::kFloat && b.num_kind() != Value::NumKind::kFloat) {
    return a.num_kind() == b.num_kind() &&
           (a.num_kind() == Value::NumKind::kInt ? a.as_int() == b.as_int()
                                                 : a.as_uint() == b.as_uint());
  }
  return a.as_double() == b.as_double();
}

// Two Ints compare exactly; any other pair is compared as doubles.
bool NumberLess(const Value& a, const Value& b) {
  if (a.num_kind() == Value::NumKind::kInt && b.num_kind() == Value::NumKind::kInt) {
    return a.as_int() < b.as_int();
  }
  return a.as_double() < b.as_double();
}

// Structural equality without recursion: documents may nest deeply.
bool DeepEqual(const Value& x, const Value& y) {
  // Pairs still to be compared: arrays push one pair per element, objects one pair per key.
  std::vector<std::pair<const Value*, const Value*>> stack{{&x, &y}};
  while (!stack.empty()) {
    auto [a, b] = stack.back();
    stack.pop_back();
    if (a->type() != b->type()) return false;
    switch (a->type()) {
      case json::Type::kNull:
        break;
      case json::Type::kBool:
        if (a->as_bool() != b->as_bool()) return false;
        break;
      case json::Type::kNumber:
        if (!NumbersEqual(*a, *b)) return false;
        break;
      case json::Type::kString:
        if (a->as_string() != b->as_string()) return false;
        break;
      case json::Type::kArray:
        if (a->items().size() != b->items().size()) return false;
        for (size_t i = 0; i < a->items().size(); i++) {
          stack.emplace_back(&a->items()[i], &b->items()[i]);
        }
        break;
      case json::Type::kObject: {
        // Equal distinct counts, together with every key of `a` being found in `b`, means both
        // have the same key set. Only the member that Find returns for a key is pushed, so a
        // repeated key is compared once.
        if (DistinctCount(*a) != DistinctCount(*b)) return false;
        bool ok = true;
        const auto& m = a->members();
        for (size_t i = 0; i < m.size() && ok; i++) {
          const Value* other = b->Find(m[i].first);
          if (other == nullptr) {
            ok = false;
          } else if (a->Find(m[i].first) == &m[i].second) {
            stack.emplace_back(&m[i].second, other);
          }
        }
        if (!ok) return false;
        break;
      }
    }
  }
  return true;
}

// Holds the document root, used by "$" queries inside filters, and `overflow_`, which once set
// stops every later step from adding nodes and makes Run fail.
class Evaluator {
 public:
  explicit Evaluator(const Value& root) : root_(root) {}

  // Each segment maps the current node list to the next, in order, starting from the root alone.
  // Duplicates are kept, so "$[0,0]" lists the same element twice.
  Result<std::vector<const Value*>> Run(const std::vector<Segment>& segments) {
    std::vector<const Value*> nodes{&root_};
    for (const Segment& seg : segments) {
      std::vector<const Value*> next;
      if (seg.descendant) {
        for (const Value* n : nodes) Descend(*n, seg.selectors, next);
      } else {
        for (const Value* n : nodes) Apply(*n, seg.selectors, next);
      }
      if (overflow_) return Error("jsonpath: too many matched values");
      nodes = std::move(next);
    }
    return nodes;
  }

 private:
  // Each list is capped at kMaxNodes; a dropped match only sets `overflow_`, and Run reports it
  // after the segment.
  void Add(std::vector<const Value*>& out, const Value* v) {
    if (out.size() >= kMaxNodes) {
      overflow_ = true;
      return;
    }
    out.push_back(v);
  }

  // Preorder walk with an explicit stack, running Apply at `start` and at each descendant.
  // Children are pushed in reverse so that they are popped in document order; object children skip
  // repeated keys, as in ForEachDistinctMember.
  void Descend(const Value& start, const std::vector<Selector>& sels,
               std::vector<const Value*>& out) {
    std::vector<const Value*> stack{&start};
    std::vector<const Value*> children;
    while (!stack.empty() && !overflow_) {
      const Value* n = stack.back();
      stack.pop_back();
      Apply(*n, sels, out);
      children.clear();
      if (n->is_array()) {
        for (const Value& item : n->items()) children.push_back(&item);
      } else if (n->is_object()) {
        ForEachDistinctMember(*n, [&](const Value& v) { children.push_back(&v); });
      }
      for (size_t i = children.size(); i-- > 0;) stack.push_back(children[i]);
    }
  }

  // A selector that does not fit the node's type matches nothing: names need an object, and
  // indices and slices need an array. A negative index is not counted from the end here and
  // matches nothing.
  void Apply(const Value& n, const std::vector<Selector>& sels, std::vector<const Value*>& out) {
    for (const Selector& sel : sels) {
      if (overflow_) return;
      switch (sel.kind) {
        case Selector::Kind::kName:
          if (n.is_object()) {
            if (const Value* v = n.Find(sel.name)) Add(out, v);
          }
          break;
        case Selector::Kind::kIndex:
          if (n.is_array() && sel.index >= 0 &&
              static_cast<uint64_t>(sel.index) < n.items().size()) {
            Add(out, &n.items()[static_cast<size_t>(sel.index)]);
          }
          break;
        case Selector::Kind::kWildcard:
          if (n.is_array()) {
            for (const Value& item : n.items()) Add(out, &item);
          } else if (n.is_object()) {
            ForEachDistinctMember(n, [&](const Value& v) { Add(out, &v); });
          }
          break;
        case Selector::Kind::kSlice:
          if (n.is_array()) Slice(n, sel, out);
          break;
        case Selector::Kind::kFilter:
          if (n.is_array()) {
            for (const Value& item : n.items()) {
              if (Test(*sel.filter, item)) Add(out, &item);
            }
          } else if (n.is_object()) {
            ForEachDistinctMember(n, [&](const Value& v) {
              if (Test(*sel.filter, v)) Add(out, &v);
            });
          }
          break;
      }
    }
  }

  // Negative bounds count from the end and are then clamped. Forward: for length 5, [1:4:2] gives
  // lower 1 and upper 4 and picks 1 and 3. Backward: [::-2] gives upper 4 and lower -1 and picks
  // 4, 2 and 0.
  void Slice(const Value& n, const Selector& sel, std::vector<const Value*>& out) {
    const int64_t len = static_cast<int64_t>(n.items().size());
    const int64_t step = sel.step.value_or(1);
    if (step == 0 || len == 0) return;
    auto norm = [len](int64_t i) { return i >= 0 ? i : len + i; };
    auto clamp = [](int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : (v > hi ? hi : v); };
    if (step > 0) {
      int64_t lower = clamp(norm(sel.start.value_or(0)), 0, len);
      int64_t upper = clamp(sel.end ? norm(*sel.end) : len, 0, len);
      for (int64_t i = lower; i < upper && !overflow_;) {
        Add(out, &n.items()[static_cast<size_t>(i)]);
        // Stops before `i += step` could pass `upper`, so a huge step cannot overflow int64.
        if (upper - i <= step) break;
        i += step;
      }
    } else {
      // For a negative step, the defaults run from the last element down past the first one;
      // clamping at -1 lets the lower bound exclude nothing.
      int64_t upper = clamp(sel.start ? norm(*sel.start) : len - 1, -1, len - 1);
      int64_t lower = clamp(sel.end ? norm(*sel.end) : -1, -1, len - 1);
      for (int64_t i = upper; i > lower && !overflow_;) {
        Add(out, &n.items()[static_cast<size_t>(i)]);
        if (i - lower <= -step) break;
        i += step;
      }
    }
  }

  // A literal resolves to the operand's own value. A query walks its steps and gives nullptr as
  // soon as a name is missing, an index is negative or out of range, or a value has the wrong
  // type.
  const Value* Resolve(const Operand& op, const Value& current) const {
    if (op.kind != Operand::Kind::kQuery) return &op.literal;
    const Value* v = op.query.from_root ? &root_ : &current;
    for (const Selector& step : op.query.steps) {
      if (step.kind == Selector::Kind::kName) {
        v = v->is_object() ? v->Find(step.name) : nullptr;
      } else if (v->is_array() && step.index >= 0 &&
                 static_cast<uint64_t>(step.index) < v->items().size()) {
        v = &v->items()[static_cast<size_t>(step.index)];
      } else {
        v = nullptr;
      }
      if (v == nullptr) return nullptr;
    }
    return v;
  }

  // kOr and kAnd stop at the first child that decides the result.
  bool Test(const Expr& e, const Value& current) const {
    switch (e.kind) {
      case Expr::Kind::kOr:
        for (const Expr& k : e.kids) {
          if (Test(k, current)) return true;
        }
        return false;
      case Expr::Kind::kAnd:
        for (const Expr& k : e.kids) {
          if (!Test(k, current)) return false;
        }
        return true;
      case Expr::Kind::kNot:
        return !Test(e.kids[0], current);
      case Expr::Kind::kExists:
        return Resolve(e.lhs, current) != nullptr;
      case Expr::Kind::kCompare:
        break;
    }
    const Value* a = Resolve(e.lhs, current);
    if (e.op == CmpOp::kMatch) {
      // PartialMatch is unanchored, so the pattern may match anywhere in the string; strings are
      // the only values that can match.
      return a != nullptr && a->is_string() && RE2::PartialMatch(a->as_string(), *e.rhs.regex);
    }
    const Value* b = Resolve(e.rhs, current);
    // Two missing values count as equal; a missing value and a present one do not.
    auto equal = [&] {
      if (a == nullptr || b == nullptr) return a == b;
      return DeepEqual(*a, *b);
    };
    // Only number-number and string-string pairs are ordered, strings by byte comparison; any
    // other pair, including one with a missing side, is neither less nor greater.
    auto less = [&](const Value* x, const Value* y) {
      if (x == nullptr || y == nullptr) return false;
      if (x->is_number() && y->is_number()) return NumberLess(*x, *y);
      if (x->is_string() && y->is_string()) return x->as_string() < y->as_string();
      return false;
    };
    auto comparable = [&] {
      return a != nullptr && b != nullptr &&
             ((a->is_number() && b->is_number()) || (a->is_string() && b->is_string()));
    };
    switch (e.op) {
      case CmpOp::kEq:
        return equal();
      case CmpOp::kNe:
        return !equal();
      case CmpOp::kLt:
        return less(a, b);
      case CmpOp::kGt:
        return less(b, a);
      case CmpOp::kLe:
        // kLe and kGe first require an ordered pair, so missing <= missing is false even though
        // missing == missing is true.
        return comparable() && !less(b, a);
      case CmpOp::kGe:
        return comparable() && !less(a, b);
      case CmpOp::kMatch:
        break;
    }
    return false;
  }

  const Value& root_;
  bool overflow_ = false;
};

// Only definite paths reach here, so each segment has exactly one name or index selector. Unlike
// Evaluator, this fails with a message on a wrong type, an unknown key or an out-of-range index; a
// path with no segments returns `root`.
Result<const Value*> SelectDefinite(const std::vector<Segment>& segments, const Value& root) {
  const Value* cur = &root;
  for (const Segment& seg : segments) {
    const Selector& sel = seg.selectors[0];
    if (sel.kind == Selector::Kind::kName) {
      if (!cur->is_object()) {
        return Error("jsonpath: cannot select member \"" + sel.name + "\" of " +
                     std::string(json::TypeName(cur->type())) + " value");
      }
      const Value* v = cur->Find(sel.name);
      if (v == nullptr) return Error("jsonpath: unknown key \"" + sel.name + "\"");
      cur = v;
    } else {
      if (!cur->is_array()) {
        return Error("jsonpath: cannot select index " + std::to_string(sel.index) + " of " +
                     std::string(json::TypeName(cur->type())) + " value");
      }
      if (sel.index < 0 || static_cast<uint64_t>(sel.index) >= cur->items().size()) {
        return Error("jsonpath: index " + std::to_string(sel.index) + " out of range: length " +
                     std::to_string(cur->items().size()));
      }
      cur = &cur->items()[static_cast<size_t>(sel.index)];
    }
  }
  return cur;
}

// Counts the values in `v` and below, stopping once `limit` is passed.
size_t CountValues(const Value& v, size_t limit) {
  // Counts with an explicit stack, pushing the items and members of each value. The loop stops
  // once `n` exceeds `limit`, so the result is at most limit + 1.
  size_t n = 0;
  std::vector<const Value*> stack{&v};
  while (!stack.empty() && n <= limit) {
    const Value* x = stack.back();
    stack.pop_back();
    n++;
    for (const Value& item : x->items()) stack.push_back(&item);
    for (const auto& m : x->members()) stack.push_back(&m.second);
  }
  return n;
}

}  // namespace

Result<Path> Path::Parse(std::string_view expr) {
  // The segments sit behind a shared_ptr, so copies of a Path share one parsed tree.
  auto segments = std::make_shared<std::vector<Segment>>();
  Parser p(expr);
  if (Status st = p.ParsePath(*segments); !st) return st.error();
  Path out;
  out.text_ = std::string(expr);
  // A path is definite when every segment is a child segment with a single name or index selector,
  // as in "$.a[0]"; "$.a[*]", "$..a" and "$['a','b']" are not.
  out.definite_ = true;
  for (const Segment& seg : *segments) {
    if (seg.descendant || seg.selectors.size() != 1 ||
        (seg.selectors[0].kind != Selector::Kind::kName &&
         seg.selectors[0].kind != Selector::Kind::kIndex)) {
      out.definite_ = false;
    }
  }
  out.segments_ = std::move(segments);
  return out;
}

Result<std::vector<const json::Value*>> Path::Select(const json::Value& root) const {
  // A default-constructed Path has no segments_ and fails here.
  if (!segments_) return Error("jsonpath: empty path");
  if (definite_) {
    Result<const Value*> v = SelectDefinite(*segments_, root);
    if (!v) return v.error();
    return std::vector<const Value*>{*v};
  }
  return Evaluator(root).Run(*segments_);
}

Result<json::Value> Path::Evaluate(const json::Value& root) const {
  Result<std::vector<const Value*>> nodes = Select(root);
  if (!nodes) return nodes.error();
  // Sizes are summed over all matches before anything is copied, so two matches of 200000 values
  // each fail even though each would fit alone.
  size_t total = 0;
  for (const Value* v : *nodes) {
    total += CountValues(*v, kMaxCopiedValues);
    if (total > kMaxCopiedValues) return Error("jsonpath: result too large");
  }
  // A definite path returns a copy of its one value. Any other path returns a JSON array of copies
  // in match order, even for one match or none.
  if (definite_) return *(*nodes)[0];
  std::vector<Value> items;
  items.reserve(nodes->size());
  for (const Value* v : *nodes) items.push_back(*v);
  return Value::Array(std::move(items));
}

// Parses and evaluates in one call; Path::Parse keeps the parsed path for reuse.
Result<json::Value> Evaluate(std::string_view expr, const json::Value& root) {
  Result<Path> p = Path::Parse(expr);
  if (!p) return p.error();
  return p->Evaluate(root);
}

}  // namespace halvoran::jsonpath
