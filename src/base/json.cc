#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/utf8.h"

namespace halvoran::json {

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return "bool";
    case Type::kNumber:
      return "number";
    case Type::kString:
      return "string";
    case Type::kArray:
      return "array";
    case Type::kObject:
      return "object";
  }
  return "value";
}

Value Value::Bool(bool b) {
  Value v;
  v.type_ = Type::kBool;
  v.b_ = b;
  return v;
}
Value Value::Int(int64_t i) {
  Value v;
  v.type_ = Type::kNumber;
  v.num_kind_ = NumKind::kInt;
  v.i_ = i;
  return v;
}
Value Value::Uint(uint64_t u) {
  if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Int(static_cast<int64_t>(u));
  }
  Value v;
  v.type_ = Type::kNumber;
  v.num_kind_ = NumKind::kUint;
  v.u_ = u;
  return v;
}
Value Value::Float(double d) {
  Value v;
  v.type_ = Type::kNumber;
  v.num_kind_ = NumKind::kFloat;
  v.d_ = d;
  return v;
}
Value Value::String(std::string s) {
  Value v;
  v.type_ = Type::kString;
  v.s_ = std::move(s);
  return v;
}
Value Value::Array(std::vector<Value> items) {
  Value v;
  v.type_ = Type::kArray;
  v.items_ = std::move(items);
  return v;
}
Value Value::Object(std::vector<Member> members) {
  Value v;
  v.type_ = Type::kObject;
  v.members_ = std::move(members);
  return v;
}

double Value::as_double() const {
  switch (num_kind_) {
    case NumKind::kInt:
      return static_cast<double>(i_);
    case NumKind::kUint:
      return static_cast<double>(u_);
    case NumKind::kFloat:
      return d_;
  }
  return 0;
}

const Value* Value::Find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

namespace {
bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x == y) continue;
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}
}  // namespace

const Value* Value::FindFold(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (EqualFoldAscii(it->first, key)) return &it->second;
  }
  return nullptr;
}

bool Value::operator==(const Value& o) const {
  if (type_ != o.type_) return false;
  switch (type_) {
    case Type::kNull:
      return true;
    case Type::kBool:
      return b_ == o.b_;
    case Type::kNumber:
      if (num_kind_ == NumKind::kFloat || o.num_kind_ == NumKind::kFloat) {
        return as_double() == o.as_double();
      }
      return num_kind_ == o.num_kind_ && i_ == o.i_ && u_ == o.u_;
    case Type::kString:
      return s_ == o.s_;
    case Type::kArray:
      return items_ == o.items_;
    case Type::kObject:
      return members_ == o.members_;
  }
  return false;
}

// ---- Parsing --------------------------------------------------------------
//
// nlohmann's lexer keeps every byte of the token it reads (for its error
// texts) besides the decoded string, and its error texts quote the whole
// token. So that a long string costs no more than its decoded copy in the
// document, the input is scanned for string tokens first: the content of a
// long well-formed string is not given to the lexer (it sees "") and is
// decoded here into the document; of an ill-formed string the lexer sees
// the first bytes and then the part in error, so that it reports the same
// error. Error texts get the column of the whole input and quote at most
// kQuotedToken bytes of the token.

namespace {

constexpr size_t kLongString = 4096;
constexpr size_t kQuotedToken = 64;

// A string token whose content bytes [skip_from, skip_to) the lexer is not
// given.
struct LongString {
  size_t content = 0;    // first content byte
  size_t skip_from = 0;  // = content for a well-formed string
  size_t skip_to = 0;    // the closing quote, or the part in error
  bool valid = false;
  size_t decoded_size = 0;
};

int Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; k++) {
    char c = s[k];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

size_t Utf8Size(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

bool InRange(std::string_view s, size_t i, unsigned lo, unsigned hi) {
  if (i >= s.size()) return false;
  unsigned c = static_cast<unsigned char>(s[i]);
  return c >= lo && c <= hi;
}

// Length of the well-formed UTF-8 sequence at `i` (lead byte >= 0x80) as
// the lexer accepts it; 0 when ill-formed or cut.
size_t Utf8Sequence(std::string_view s, size_t i) {
  unsigned c = static_cast<unsigned char>(s[i]);
  if (c >= 0xC2 && c <= 0xDF) return InRange(s, i + 1, 0x80, 0xBF) ? 2 : 0;
  unsigned lo = 0x80, hi = 0xBF;
  size_t n;
  if (c == 0xE0) {
    lo = 0xA0, n = 3;
  } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
    n = 3;
  } else if (c == 0xED) {
    hi = 0x9F, n = 3;
  } else if (c == 0xF0) {
    lo = 0x90, n = 4;
  } else if (c >= 0xF1 && c <= 0xF3) {
    n = 4;
  } else if (c == 0xF4) {
    hi = 0x8F, n = 4;
  } else {
    return 0;
  }
  if (!InRange(s, i + 1, lo, hi)) return 0;
  for (size_t k = 2; k < n; k++) {
    if (!InRange(s, i + k, 0x80, 0xBF)) return 0;
  }
  return n;
}

// Scans the string token whose opening quote is at `open`. Its well-formed
// units are walked; `end` is the closing quote, or where the unit in error
// (or the end of input) starts.
struct StringScan {
  bool valid = false;
  size_t end = 0;
  size_t decoded_size = 0;
  size_t prefix_end = std::string_view::npos;  // first unit boundary after kQuotedToken bytes
};

StringScan ScanString(std::string_view s, size_t open) {
  StringScan r;
  size_t content = open + 1;
  size_t i = content;
  while (true) {
    if (r.prefix_end == std::string_view::npos && i - content >= kQuotedToken) r.prefix_end = i;
    r.end = i;
    if (i >= s.size()) return r;
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      r.valid = true;
      return r;
    }
    if (c < 0x20) return r;
    if (c < 0x80 && c != '\\') {
      r.decoded_size++;
      i++;
      continue;
    }
    if (c >= 0x80) {
      size_t n = Utf8Sequence(s, i);
      if (n == 0) return r;
      r.decoded_size += n;
      i += n;
      continue;
    }
    if (i + 1 >= s.size()) return r;
    switch (s[i + 1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        r.decoded_size++;
        i += 2;
        continue;
      case 'u':
        break;
      default:
        return r;
    }
    int cp = Hex4(s, i + 2);
    if (cp < 0) return r;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 8 > s.size() || s[i + 6] != '\\' || s[i + 7] != 'u') return r;
      int low = Hex4(s, i + 8);
      if (low < 0xDC00 || low > 0xDFFF) return r;
      r.decoded_size += 4;
      i += 12;
      continue;
    }
    if (cp >= 0xDC00 && cp <= 0xDFFF) return r;
    r.decoded_size += Utf8Size(static_cast<uint32_t>(cp));
    i += 6;
  }
}

// The string tokens of `s` the lexer is not given whole: well-formed ones
// longer than `long_string` bytes and an ill-formed one whose part in error
// lies beyond its first kQuotedToken bytes. The scan ends at the first
// ill-formed string (the parse ends there at the latest).
std::vector<LongString> FindLongStrings(std::string_view s, size_t long_string) {
  std::vector<LongString> out;
  size_t i = 0;
  while (true) {
    i = s.find('"', i);
    if (i == std::string_view::npos) return out;
    StringScan r = ScanString(s, i);
    LongString ls;
    ls.content = i + 1;
    ls.valid = r.valid;
    ls.decoded_size = r.decoded_size;
    if (r.valid) {
      if (r.end - ls.content > long_string) {
        ls.skip_from = ls.content;
        ls.skip_to = r.end;
        out.push_back(ls);
      }
      i = r.end + 1;
      continue;
    }
    if (r.prefix_end != std::string_view::npos && r.prefix_end < r.end) {
      ls.skip_from = r.prefix_end;
      ls.skip_to = r.end;
      out.push_back(ls);
    }
    return out;
  }
}

// Decodes the content of a well-formed string (as ScanString found it).
std::string DecodeString(std::string_view raw, size_t decoded_size) {
  std::string out;
  out.reserve(decoded_size);
  size_t i = 0;
  while (i < raw.size()) {
    size_t esc = raw.find('\\', i);
    if (esc == std::string_view::npos) esc = raw.size();
    out.append(raw.substr(i, esc - i));
    if (esc == raw.size()) break;
    char e = raw[esc + 1];
    i = esc + 2;
    switch (e) {
      case 'b':
        out.push_back('\b');
        continue;
      case 'f':
        out.push_back('\f');
        continue;
      case 'n':
        out.push_back('\n');
        continue;
      case 'r':
        out.push_back('\r');
        continue;
      case 't':
        out.push_back('\t');
        continue;
      case 'u':
        break;
      default:
        out.push_back(e);
        continue;
    }
    uint32_t cp = static_cast<uint32_t>(Hex4(raw, esc + 2));
    i = esc + 6;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low = static_cast<uint32_t>(Hex4(raw, esc + 8));
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i = esc + 12;
    }
    AppendUtf8(out, cp);
  }
  return out;
}

// What the lexer reads: the input without the skipped parts of long
// strings.
struct Feed {
  std::string_view text;
  std::vector<LongString> longs;
  size_t pos = 0;
  size_t next = 0;
  // Bytes skipped since the last line end given to the lexer.
  size_t skipped_on_line = 0;
  // The well-formed long string whose closing quote was just given.
  const LongString* closed = nullptr;
  // The string last given in part.
  const LongString* last = nullptr;
};

class FeedAdapter {
 public:
  using char_type = char;

  explicit FeedAdapter(Feed& feed) : feed_(&feed) {}

  std::char_traits<char>::int_type get_character() {
    Feed& f = *feed_;
    f.closed = nullptr;
    if (f.next < f.longs.size() && f.pos == f.longs[f.next].skip_from) {
      const LongString& ls = f.longs[f.next++];
      f.last = &ls;
      f.skipped_on_line += ls.skip_to - ls.skip_from;
      f.pos = ls.skip_to;
      if (ls.valid) f.closed = &ls;
    }
    if (f.pos >= f.text.size()) return std::char_traits<char>::eof();
    char c = f.text[f.pos++];
    if (c == '\n') f.skipped_on_line = 0;
    return std::char_traits<char>::to_int_type(c);
  }

 private:
  Feed* feed_;
};

// The lexer's form of token bytes in its error texts: control characters
// as <U+XXXX>. Stops once more than `limit` bytes are out.
std::string LexerToken(std::string_view raw, size_t limit = std::string::npos) {
  std::string out;
  for (char c : raw) {
    if (out.size() > limit) break;
    if (static_cast<unsigned char>(c) <= 0x1F) {
      char buf[9];
      std::snprintf(buf, sizeof(buf), "<U+%.4X>",
                    static_cast<unsigned>(static_cast<unsigned char>(c)));
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The token the lexer quotes as it reads over the whole input. Its token
// runs from the start of the last string or number it read; when that is
// the long string last given in part, the token is read from the input.
std::string WholeToken(const Feed& f, const std::string& token) {
  const LongString* ls = f.last;
  if (ls == nullptr) return token;
  size_t open = ls->content - 1;
  std::string_view before = f.text.substr(open, ls->skip_from - open);
  for (size_t end : {f.pos, f.pos - 1}) {
    if (end < ls->skip_to) continue;
    if (LexerToken(before) + LexerToken(f.text.substr(ls->skip_to, end - ls->skip_to)) == token) {
      return LexerToken(f.text.substr(open, end - open), kQuotedToken);
    }
  }
  return token;
}

// At most kQuotedToken bytes of a token, not cutting a UTF-8 sequence,
// and "..." when that is not all of it.
std::string QuotedToken(std::string_view token) {
  if (token.size() <= kQuotedToken) return std::string(token);
  size_t n = kQuotedToken;
  for (int k = 0; k < 3 && n > 0 && (static_cast<unsigned char>(token[n]) & 0xC0) == 0x80; k++) n--;
  return std::string(token.substr(0, n)) + "...";
}

// nlohmann's error text as over the whole input (the column counted over
// all of it) with the token it quotes cut down.
std::string ErrorText(const char* what, const std::string& token, const Feed& f) {
  std::string text = what;
  std::string quoted = QuotedToken(WholeToken(f, token));
  if (quoted != token) {
    size_t at = text.find("'" + token + "'");
    if (at != std::string::npos) text.replace(at + 1, token.size(), quoted);
  }
  constexpr std::string_view kColumn = ", column ";
  size_t col = text.find(kColumn);
  if (f.skipped_on_line > 0 && text.find("parse error at line ") != std::string::npos &&
      col != std::string::npos) {
    size_t from = col + kColumn.size();
    size_t to = from;
    uint64_t n = 0;
    while (to < text.size() && text[to] >= '0' && text[to] <= '9') {
      n = n * 10 + static_cast<uint64_t>(text[to++] - '0');
    }
    if (to > from) text.replace(from, to - from, std::to_string(n + f.skipped_on_line));
  }
  return text;
}

// Builds a Value tree from nlohmann's event parser, keeping every object
// member in document order.
class Builder {
 public:
  using number_integer_t = int64_t;
  using number_unsigned_t = uint64_t;
  using number_float_t = double;
  using string_t = std::string;
  using binary_t = std::vector<std::uint8_t>;

  explicit Builder(Feed& feed) : feed_(feed) {}

  bool null() { return Add(Value()); }
  bool boolean(bool b) { return Add(Value::Bool(b)); }
  bool number_integer(int64_t i) { return Add(Value::Int(i)); }
  bool number_unsigned(uint64_t u) { return Add(Value::Uint(u)); }
  bool number_float(double d, const std::string&) { return Add(Value::Float(d)); }
  bool string(std::string& s) { return Add(Value::String(Take(s))); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) {
    stack_.push_back(Value::Object());
    return stack_.size() <= kMaxDepth;
  }
  bool key(std::string& k) {
    stack_.back().members().emplace_back(Take(k), Value());
    return true;
  }
  bool end_object() { return Pop(); }
  bool start_array(std::size_t) {
    stack_.push_back(Value::Array());
    return stack_.size() <= kMaxDepth;
  }
  bool end_array() { return Pop(); }
  bool parse_error(std::size_t, const std::string& token, const nlohmann::detail::exception& ex) {
    error_ = ErrorText(ex.what(), token, feed_);
    return false;
  }

  Value& root() { return root_; }
  const std::string& error() const { return error_; }
  bool too_deep() const { return stack_.size() > kMaxDepth; }

 private:
  static constexpr size_t kMaxDepth = 10000;

  // The string the lexer just read, or the long one it was not given.
  std::string Take(std::string& lexed) {
    const LongString* ls = feed_.closed;
    if (ls == nullptr) return std::move(lexed);
    feed_.closed = nullptr;
    return DecodeString(feed_.text.substr(ls->content, ls->skip_to - ls->content),
                        ls->decoded_size);
  }

  bool Add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
    } else if (stack_.back().is_array()) {
      stack_.back().items().push_back(std::move(v));
    } else {
      stack_.back().members().back().second = std::move(v);
    }
    return true;
  }
  bool Pop() {
    Value v = std::move(stack_.back());
    stack_.pop_back();
    return Add(std::move(v));
  }

  Feed& feed_;
  std::vector<Value> stack_;
  Value root_;
  std::string error_;
};

std::string CleanParseError(const std::string& what) {
  // nlohmann's texts start with "[json.exception.parse_error.101] ".
  size_t p = what.find("] ");
  return "json: " + (p == std::string::npos ? what : what.substr(p + 2));
}

}  // namespace

namespace detail {

Result<Value> ParseWithLongStrings(std::string_view text, size_t long_string) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return Error("json: invalid character at offset 0: byte-order mark before the value");
  }
  bool blank = std::all_of(text.begin(), text.end(),
                           [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  if (blank) return Error("json: unexpected end of JSON input");
  Feed feed;
  feed.text = text;
  feed.longs = FindLongStrings(text, long_string);
  Builder b(feed);
  nlohmann::detail::parser<nlohmann::json, FeedAdapter> parser(FeedAdapter(feed), nullptr, true,
                                                               false);
  bool ok = parser.sax_parse(&b, true);
  if (!ok) {
    if (b.too_deep()) return Error("json: exceeded maximum nesting depth");
    return Error(CleanParseError(b.error()));
  }
  return std::move(b.root());
}

}  // namespace detail

Result<Value> Parse(std::string_view text) {
  return detail::ParseWithLongStrings(text, kLongString);
}

// ---- Encoding -------------------------------------------------------------

namespace {
const char kHex[] = "0123456789abcdef";

// Bytes that may be copied to the output unchanged.
struct SafeTable {
  bool safe[256];
  SafeTable() {
    for (int c = 0; c < 256; c++) safe[c] = c >= 0x20 && c < 0x80;
    safe[static_cast<unsigned char>('"')] = false;
    safe[static_cast<unsigned char>('\\')] = false;
    safe[static_cast<unsigned char>('<')] = false;
    safe[static_cast<unsigned char>('>')] = false;
    safe[static_cast<unsigned char>('&')] = false;
  }
};
const SafeTable kSafe;
}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (kSafe.safe[c]) {
      i++;
      continue;
    }
    if (c >= 0x80) {
      uint32_t cp;
      size_t n = DecodeUtf8(s, i, cp);
      if (n != 0 && cp != 0x2028 && cp != 0x2029) {
        i += n;
        continue;
      }
      out.append(s.substr(start, i - start));
      if (n == 0) {
        out += "\\ufffd";
        i++;
      } else {
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
        i += n;
      }
      start = i;
      continue;
    }
    out.append(s.substr(start, i - start));
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    i++;
    start = i;
  }
  out.append(s.substr(start));
  out.push_back('"');
}

void Writer::Newline() {
  out_.push_back('\n');
  out_.append(counts_.size() * static_cast<size_t>(indent_), ' ');
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!counts_.empty()) {
    if (counts_.back()++ > 0) out_.push_back(',');
    if (indent_ > 0) Newline();
  }
}

void Writer::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  counts_.push_back(0);
}

void Writer::EndObject() {
  int n = counts_.back();
  counts_.pop_back();
  if (indent_ > 0 && n > 0) Newline();
  out_.push_back('}');
}

void Writer::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  counts_.push_back(0);
}

void Writer::EndArray() {
  EndObject();
  out_.back() = ']';
}

void Writer::Key(std::string_view key) {
  BeforeValue();
  AppendString(out_, key);
  out_.push_back(':');
  if (indent_ > 0) out_.push_back(' ');
  after_key_ = true;
}

void Writer::String(std::string_view s) {
  BeforeValue();
  AppendString(out_, s);
}

void Writer::Int(int64_t i) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), i);
  out_.append(buf, r.ptr);
}

void Writer::Uint(uint64_t u) {
  BeforeValue();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), u);
  out_.append(buf, r.ptr);
}

void Writer::Double(double d) {
  BeforeValue();
  if (!std::isfinite(d)) {
    out_ += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
    // "1e-07" -> "1e-7"
    std::string s(buf, r.ptr);
    size_t e = s.find('e');
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0') s.erase(e + 2, 1);
    out_ += s;
    return;
  }
  r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
  out_.append(buf, r.ptr);
}

void Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
}

void Writer::Null() {
  BeforeValue();
  out_ += "null";
}

void Writer::Write(const Value& v) {
  switch (v.type()) {
    case Type::kNull:
      Null();
      break;
    case Type::kBool:
      Bool(v.as_bool());
      break;
    case Type::kNumber:
      switch (v.num_kind()) {
        case Value::NumKind::kInt:
          Int(v.as_int());
          break;
        case Value::NumKind::kUint:
          Uint(v.as_uint());
          break;
        case Value::NumKind::kFloat:
          Double(v.as_double());
          break;
      }
      break;
    case Type::kString:
      String(v.as_string());
      break;
    case Type::kArray:
      BeginArray();
      for (const Value& item : v.items()) Write(item);
      EndArray();
      break;
    case Type::kObject: {
      // Sorted by key; of duplicated keys the last one is written.
      std::vector<const Value::Member*> ms;
      ms.reserve(v.members().size());
      for (const auto& m : v.members()) ms.push_back(&m);
      std::stable_sort(ms.begin(), ms.end(), [](const Value::Member* a, const Value::Member* b) {
        return a->first < b->first;
      });
      BeginObject();
      for (size_t i = 0; i < ms.size(); i++) {
        if (i + 1 < ms.size() && ms[i + 1]->first == ms[i]->first) continue;
        Key(ms[i]->first);
        Write(ms[i]->second);
      }
      EndObject();
      break;
    }
  }
}

std::string Encode(const Value& v) {
  std::string out;
  Writer w(out);
  w.Write(v);
  return out;
}

// ---- Decoding -------------------------------------------------------------

Error TypeError(const Value& v, std::string_view where, std::string_view want) {
  std::string kind(TypeName(v.type()));
  if (v.is_number() && want.find("int") != std::string_view::npos) {
    kind = "number";
    if (v.num_kind() == Value::NumKind::kFloat) {
      char buf[64];
      std::snprintf(buf, sizeof(buf), "number %g", v.as_double());
      kind = buf;
    } else if (v.num_kind() == Value::NumKind::kUint) {
      kind = "number " + std::to_string(v.as_uint());
    }
  }
  return Error("json: cannot unmarshal " + kind + " into field " + std::string(where) +
               " of type " + std::string(want));
}

Status DecodeInto(const Value& v, std::string& out, std::string_view where) {
  if (v.is_null()) return Status::Ok();
  if (!v.is_string()) return TypeError(v, where, "string");
  out = v.as_string();
  return Status::Ok();
}

Status DecodeInto(const Value& v, int64_t& out, std::string_view where) {
  if (v.is_null()) return Status::Ok();
  if (!v.is_number() || v.num_kind() != Value::NumKind::kInt) return TypeError(v, where, "int64");
  out = v.as_int();
  return Status::Ok();
}

Status DecodeInto(const Value& v, int& out, std::string_view where) {
  if (v.is_null()) return Status::Ok();
  if (!v.is_number() || v.num_kind() != Value::NumKind::kInt ||
      v.as_int() < std::numeric_limits<int>::min() ||
      v.as_int() > std::numeric_limits<int>::max()) {
    return TypeError(v, where, "int");
  }
  out = static_cast<int>(v.as_int());
  return Status::Ok();
}

Status DecodeInto(const Value& v, bool& out, std::string_view where) {
  if (v.is_null()) return Status::Ok();
  if (!v.is_bool()) return TypeError(v, where, "bool");
  out = v.as_bool();
  return Status::Ok();
}

Status DecodeInto(const Value& v, double& out, std::string_view where) {
  if (v.is_null()) return Status::Ok();
  if (!v.is_number()) return TypeError(v, where, "float64");
  out = v.as_double();
  return Status::Ok();
}

Status DecodeInto(const Value& v, Value& out, std::string_view) {
  out = v;
  return Status::Ok();
}

}  // namespace halvoran::json
