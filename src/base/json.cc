#include "base/json.h"
#include "base/utf8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

namespace halvoran::json {

std::string_view TypeName(Type t) {
  switch (t) {
    case Type::kNull: return "null";
    case Type::kBool: return "bool";
    case Type::kNumber: return "number";
    case Type::kString: return "string";
    case Type::kArray: return "array";
    case Type::kObject: return "object";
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
    case NumKind::kInt: return static_cast<double>(i_);
    case NumKind::kUint: return static_cast<double>(u_);
    case NumKind::kFloat: return d_;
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
    case Type::kNull: return true;
    case Type::kBool: return b_ == o.b_;
    case Type::kNumber:
      if (num_kind_ == NumKind::kFloat || o.num_kind_ == NumKind::kFloat) {
        return as_double() == o.as_double();
      }
      return num_kind_ == o.num_kind_ && i_ == o.i_ && u_ == o.u_;
    case Type::kString: return s_ == o.s_;
    case Type::kArray: return items_ == o.items_;
    case Type::kObject: return members_ == o.members_;
  }
  return false;
}

// ---- Parsing --------------------------------------------------------------

namespace {

// Builds a Value tree from nlohmann's event parser, keeping every object
// member in document order.
class Builder {
 public:
  using number_integer_t = int64_t;
  using number_unsigned_t = uint64_t;
  using number_float_t = double;
  using string_t = std::string;
  using binary_t = std::vector<std::uint8_t>;

  bool null() { return Add(Value()); }
  bool boolean(bool b) { return Add(Value::Bool(b)); }
  bool number_integer(int64_t i) { return Add(Value::Int(i)); }
  bool number_unsigned(uint64_t u) { return Add(Value::Uint(u)); }
  bool number_float(double d, const std::string&) { return Add(Value::Float(d)); }
  bool string(std::string& s) { return Add(Value::String(std::move(s))); }
  bool binary(binary_t&) { return false; }
  bool start_object(std::size_t) {
    stack_.push_back(Value::Object());
    return stack_.size() <= kMaxDepth;
  }
  bool key(std::string& k) {
    stack_.back().members().emplace_back(std::move(k), Value());
    return true;
  }
  bool end_object() { return Pop(); }
  bool start_array(std::size_t) {
    stack_.push_back(Value::Array());
    return stack_.size() <= kMaxDepth;
  }
  bool end_array() { return Pop(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

  Value& root() { return root_; }
  const std::string& error() const { return error_; }
  bool too_deep() const { return stack_.size() > kMaxDepth; }

 private:
  static constexpr size_t kMaxDepth = 10000;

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

Result<Value> Parse(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF) {
    return Error("json: invalid character at offset 0: byte-order mark before the value");
  }
  bool blank = std::all_of(text.begin(), text.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
  });
  if (blank) return Error("json: unexpected end of JSON input");
  Builder b;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &b,
                                      nlohmann::json::input_format_t::json, true);
  if (!ok) {
    if (b.too_deep()) return Error("json: exceeded maximum nesting depth");
    return Error(CleanParseError(b.error()));
  }
  return std::move(b.root());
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
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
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

void Writer::EndArray() { EndObject(); out_.back() = ']'; }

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
    case Type::kNull: Null(); break;
    case Type::kBool: Bool(v.as_bool()); break;
    case Type::kNumber:
      switch (v.num_kind()) {
        case Value::NumKind::kInt: Int(v.as_int()); break;
        case Value::NumKind::kUint: Uint(v.as_uint()); break;
        case Value::NumKind::kFloat: Double(v.as_double()); break;
      }
      break;
    case Type::kString: String(v.as_string()); break;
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
      std::stable_sort(ms.begin(), ms.end(),
                       [](const Value::Member* a, const Value::Member* b) { return a->first < b->first; });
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
      v.as_int() < std::numeric_limits<int>::min() || v.as_int() > std::numeric_limits<int>::max()) {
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
