// The JSON layer: a document model, lenient decoding of cloud documents and
// configuration files, and the encoder used for every record the agent
// writes.
//
// Decoding rules (Decode / ObjectReader):
//  - input must be one well-formed JSON value: an empty input, text after the
//    value or a leading byte-order mark is an error;
//  - object keys are matched to fields without regard to ASCII letter case,
//    and when several keys match, the last one in the document wins; keys
//    that no field names are ignored;
//  - null leaves the field as it was (its zero value);
//  - a value of the wrong JSON type is an error; an integer field takes only
//    numbers without fraction or exponent within the signed 64-bit range.
//
// Encoding rules (Writer): no spaces unless indenting, keys in the order
// written (document objects in byte order of their keys), <, > and & as
// \u003c, \u003e, \u0026, U+2028/U+2029 escaped, bytes that are not valid
// UTF-8 as \ufffd, whole floats without a fraction.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.h"

namespace halvoran::json {

enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

std::string_view TypeName(Type t);

class Value {
 public:
  enum class NumKind { kInt, kUint, kFloat };
  using Member = std::pair<std::string, Value>;

  Value() = default;
  static Value Null() { return Value(); }
  static Value Bool(bool b);
  static Value Int(int64_t i);
  static Value Uint(uint64_t u);
  static Value Float(double d);
  static Value String(std::string s);
  static Value Array(std::vector<Value> items = {});
  static Value Object(std::vector<Member> members = {});

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::kNull; }
  bool is_bool() const { return type_ == Type::kBool; }
  bool is_number() const { return type_ == Type::kNumber; }
  bool is_string() const { return type_ == Type::kString; }
  bool is_array() const { return type_ == Type::kArray; }
  bool is_object() const { return type_ == Type::kObject; }

  bool as_bool() const { return b_; }
  NumKind num_kind() const { return num_kind_; }
  int64_t as_int() const { return i_; }
  uint64_t as_uint() const { return u_; }
  double as_double() const;
  const std::string& as_string() const { return s_; }
  const std::vector<Value>& items() const { return items_; }
  std::vector<Value>& items() { return items_; }
  // Object members in document order; a key that occurs twice is kept twice.
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }

  // Last member whose key equals `key` exactly; nullptr when none.
  const Value* Find(std::string_view key) const;
  // Last member whose key equals `key` without regard to ASCII letter case.
  const Value* FindFold(std::string_view key) const;

  bool operator==(const Value& o) const;

 private:
  Type type_ = Type::kNull;
  NumKind num_kind_ = NumKind::kInt;
  bool b_ = false;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::string s_;
  std::vector<Value> items_;
  std::vector<Member> members_;
};

// Parses exactly one JSON value. Strings must be valid UTF-8. An error text
// quotes at most the first 64 bytes of the token in error, then "...".
Result<Value> Parse(std::string_view text);

namespace detail {
// Parse, with the strings of more than `long_string` bytes decoded apart
// from nlohmann's lexer (Parse uses a few KiB). Gives the same result for
// every `long_string`; tests compare them.
Result<Value> ParseWithLongStrings(std::string_view text, size_t long_string);
}  // namespace detail

// Writes JSON text.
class Writer {
 public:
  // indent > 0 writes one member or item per line, indented by that many
  // spaces a level, with ": " after keys and no final line end.
  explicit Writer(std::string& out, int indent = 0) : out_(out), indent_(indent) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t i);
  void Uint(uint64_t u);
  void Double(double d);
  void Bool(bool b);
  void Null();
  // A document value: object members in byte order of their keys, the last
  // of duplicated keys.
  void Write(const Value& v);

 private:
  void BeforeValue();
  void Newline();

  std::string& out_;
  int indent_;
  // Per open container: number of values written so far.
  std::vector<int> counts_;
  bool after_key_ = false;
};

void AppendString(std::string& out, std::string_view s);
std::string Encode(const Value& v);

// ---- Decoding into plain structs ----------------------------------------

// Decoders for the leaf types. `where` names the field for the error text.
Status DecodeInto(const Value& v, std::string& out, std::string_view where);
Status DecodeInto(const Value& v, int64_t& out, std::string_view where);
Status DecodeInto(const Value& v, int& out, std::string_view where);
Status DecodeInto(const Value& v, bool& out, std::string_view where);
Status DecodeInto(const Value& v, double& out, std::string_view where);
Status DecodeInto(const Value& v, Value& out, std::string_view where);

Error TypeError(const Value& v, std::string_view where, std::string_view want);

template <typename T>
Status DecodeInto(const Value& v, std::optional<T>& out, std::string_view where) {
  if (v.is_null()) return Status::Ok();
  T tmp{};
  if (out) tmp = *out;
  Status s = DecodeInto(v, tmp, where);
  if (!s) return s;
  out = std::move(tmp);
  return Status::Ok();
}

template <typename T>
Status DecodeInto(const Value& v, std::vector<T>& out, std::string_view where) {
  if (v.is_null()) return Status::Ok();
  if (!v.is_array()) return TypeError(v, where, "array");
  std::vector<T> tmp;
  tmp.reserve(v.items().size());
  for (const Value& item : v.items()) {
    tmp.emplace_back();
    Status s = DecodeInto(item, tmp.back(), where);
    if (!s) return s;
  }
  out = std::move(tmp);
  return Status::Ok();
}

template <typename T>
Status DecodeInto(const Value& v, std::map<std::string, T>& out, std::string_view where) {
  if (v.is_null()) return Status::Ok();
  if (!v.is_object()) return TypeError(v, where, "object");
  for (const auto& [k, item] : v.members()) {
    T tmp{};
    Status s = DecodeInto(item, tmp, where);
    if (!s) return s;
    out[k] = std::move(tmp);
  }
  return Status::Ok();
}

// Struct types provide `Status DecodeJson(const json::Value& object, T& out)`
// (found by argument-dependent lookup), usually written with ObjectReader.
template <typename T>
auto DecodeInto(const Value& v, T& out, std::string_view where)
    -> decltype(DecodeJson(v, out), Status()) {
  if (v.is_null()) return Status::Ok();
  if (!v.is_object()) return TypeError(v, where, "object");
  return DecodeJson(v, out);
}

// Reads the fields of one object; the first error is kept.
//
//   Status DecodeJson(const json::Value& v, Rules& out) {
//     json::ObjectReader r(v, "Rules");
//     r.Field("patterns", out.Patterns);
//     return r.status();
//   }
class ObjectReader {
 public:
  ObjectReader(const Value& object, std::string_view type_name)
      : object_(object), type_name_(type_name) {}

  template <typename T>
  ObjectReader& Field(std::string_view key, T& out) {
    if (!status_.ok()) return *this;
    const Value* v = object_.FindFold(key);
    if (v == nullptr) return *this;
    std::string where;
    where.reserve(type_name_.size() + key.size() + 1);
    where.append(type_name_).append(".").append(key);
    status_ = DecodeInto(*v, out, where);
    return *this;
  }

  const Value& object() const { return object_; }
  Status status() const { return status_; }

 private:
  const Value& object_;
  std::string_view type_name_;
  Status status_;
};

// Parses `text` and decodes it into `out` (a struct with DecodeJson, or any
// type DecodeInto takes).
template <typename T>
Status DecodeDocument(std::string_view text, T& out, std::string_view type_name) {
  Result<Value> v = Parse(text);
  if (!v) return v.error();
  return DecodeInto(*v, out, type_name);
}

}  // namespace halvoran::json
