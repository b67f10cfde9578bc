/*
 * Tests the JSON layer: decoding documents into structs with lenient key matching but strict value
 * types, the Writer's escaping, number forms and indentation, and the parser's error texts and its
 * separate decoder for long strings. Each struct gets a DecodeJson overload that chains Field
 * calls on one ObjectReader and returns the status the reader gathered. DecodeDocument parses the
 * text and hands the root value to that overload. The tests compare decoded fields, re-encoded
 * text or exact error messages.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace halvoran::json {
namespace {

struct Inner {
  std::string name;
  int64_t count = 0;
};

Status DecodeJson(const Value& v, Inner& out) {
  ObjectReader r(v, "Inner");
  r.Field("name", out.name).Field("count", out.count);
  return r.status();
}

struct Doc {
  std::string text;
  std::optional<std::string> opt;
  int64_t n = 0;
  std::optional<int64_t> on;
  bool flag = false;
  double ratio = 0;
  std::vector<Inner> items;
  std::map<std::string, std::string> labels;
  // Keeps a subtree as parsed; the lenient test checks it by encoding it again.
  Value raw;
};

Status DecodeJson(const Value& v, Doc& out) {
  ObjectReader r(v, "Doc");
  r.Field("text", out.text)
      .Field("opt", out.opt)
      .Field("n", out.n)
      .Field("on", out.on)
      .Field("flag", out.flag)
      .Field("ratio", out.ratio)
      .Field("items", out.items)
      .Field("labels", out.labels)
      .Field("raw", out.raw);
  return r.status();
}

// On failure the partly filled Doc is discarded and only the error is returned, so callers read
// either a whole value or a message.
Result<Doc> DecodeDoc(std::string_view text) {
  Doc d;
  Status s = DecodeDocument(text, d, "Doc");
  if (!s) return s.error();
  return d;
}

TEST(JsonDecodeTest, LenientRules) {
  // Struct keys match case-insensitively and the later match wins ("n":5 then "N":6 gives 6);
  // unknown keys are skipped even when nested; a missing field keeps its default, so the second
  // item's count stays 0; map keys are exact, so "b" and "B" differ and the repeated "b" keeps
  // "3".
  Result<Doc> d = DecodeDoc(
      R"({"TEXT":"a","unknown":{"deep":[1,2]},"n":5,"N":6,"flag":true,"ratio":2,)"
      R"("items":[{"name":"x","count":1},{"NAME":"y"}],"labels":{"b":"1","B":"2","b":"3"},)"
      R"("raw":{"k":[true,null]},"opt":null,"on":-9223372036854775808})");
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->text, "a");
  EXPECT_EQ(d->n, 6) << "the later of two case-variant keys wins";
  EXPECT_TRUE(d->flag);
  EXPECT_EQ(d->ratio, 2.0);
  ASSERT_EQ(d->items.size(), 2u);
  EXPECT_EQ(d->items[1].name, "y");
  EXPECT_EQ(d->items[1].count, 0);
  EXPECT_EQ(d->labels.size(), 2u) << "map keys are exact";
  EXPECT_EQ(d->labels["b"], "3");
  EXPECT_EQ(d->labels["B"], "2");
  EXPECT_FALSE(d->opt.has_value());
  EXPECT_EQ(d->on, INT64_MIN);
  EXPECT_EQ(Encode(d->raw), R"({"k":[true,null]})");
}

TEST(JsonDecodeTest, NullLeavesZeroValues) {
  // A null document, or null for any field, leaves the zero values rather than failing.
  Result<Doc> d = DecodeDoc("null");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->text, "");
  d = DecodeDoc(R"({"text":null,"items":null,"n":null,"flag":null})");
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->items.empty());
}

TEST(JsonDecodeTest, Rejections) {
  // Each input must fail: empty or blank text, bytes before the brace, trailing content, numbers
  // given as strings, with a fraction or exponent (even 5.0) or outside int64, a number for a bool
  // or string, the wrong container kind, a top-level array, a bad byte inside a string, single
  // quotes and a trailing comma.
  const char* bad[] = {
      "",
      "   ",
      "\xEF\xBB\xBF{}",
      "{} x",
      "{\"n\":\"5\"}",
      "{\"n\":5.0}",
      "{\"n\":5e2}",
      "{\"n\":9223372036854775808}",
      "{\"n\":-9223372036854775809}",
      "{\"flag\":1}",
      "{\"text\":5}",
      "{\"items\":{}}",
      "{\"items\":[1]}",
      "{\"labels\":[]}",
      "[]",
      "{\"text\":\"\xFF\"}",
      "{'a':1}",
      "{\"a\":1,}",
  };
  for (const char* text : bad) {
    EXPECT_FALSE(DecodeDoc(text).ok()) << text;
  }
  Result<Doc> d = DecodeDoc("{\"n\":\"5\"}");
  // The message names the JSON kind found, the field as Type.key and the target type.
  EXPECT_EQ(d.error().message(), "json: cannot unmarshal string into field Doc.n of type int64");
}

TEST(JsonEncodeTest, WriterRules) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("z");
  w.String("<script>&\"\\\n\x01\xFF\xE2\x80\xA8\xC3\xA9");
  w.Key("a");
  w.BeginArray();
  w.Int(-1);
  w.Double(2.0);
  w.Double(0.25);
  w.Double(1e21);
  w.Double(1e-7);
  w.Bool(true);
  w.Null();
  w.EndArray();
  w.Key("e");
  w.BeginObject();
  w.EndObject();
  w.EndObject();
  EXPECT_EQ(
      out,
      R"({"z":"\u003cscript\u003e\u0026\"\\\n\u0001\ufffd\u2028é","a":[-1,2,0.25,1e+21,1e-7,true,null],"e":{}})");
}

TEST(JsonEncodeTest, IndentedLayoutAndDocumentValues) {
  std::string out;
  // With a width of 4, each member sits on its own line indented four spaces, with a space after
  // the colon and none after the closing brace.
  Writer w(out, 4);
  w.BeginObject();
  w.Key("a");
  w.String("x");
  w.Key("b");
  w.Int(1);
  w.EndObject();
  EXPECT_EQ(out, "{\n    \"a\": \"x\",\n    \"b\": 1\n}");

  // The repeated key "b" keeps its last value 3, and Encode writes members sorted by key at every
  // depth, so "x" comes before "y".
  Result<Value> v = Parse(R"({"b":1,"a":{"y":2,"x":[]},"b":3})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(Encode(*v), R"({"a":{"x":[],"y":2},"b":3})");
}

// Long strings are decoded apart from nlohmann's lexer (all strings with a
// threshold of 0, none with SIZE_MAX): documents and error texts must not
// differ, for well-formed strings and for every way a string can be
// ill-formed, on one line and after line ends.
TEST(JsonParseTest, LongStringsDecodedApartGiveTheSameResults) {
  const std::string x(200, 'x');
  std::string mixed;
  for (int i = 0; i < 40; i++) mixed += "ab\\n\\u00e9\xC3\xA9\xF0\x9F\x98\x80\\ud83d\\ude00\\\"\\/";
  const std::vector<std::string> inputs = {
      R"("abc")",
      R"({"k\u00e9y":"v\n\t\"\\\/\b\f\r","":""})",
      "[\"\\ud83d\\ude00\",\"\\u0000x\",\"\xC3\xA9\xF0\x9F\x98\x80\xE4\xB8\xAD\"]",
      R"({"a":"x","a":"y","b":{"c":["d"]}})",
      R"([1,-2,3.5e2,18446744073709551615,18446744073709551616,-9223372036854775809,true,null])",
      "{\"" + mixed + "\":[\"" + mixed + "\",\"" + x + "\"]}",
      "{\"a\":\n  \"" + x + "\",\n  \"" + mixed + "\": 1}",
      // Ill-formed strings, the part in error after a long start.
      "\"abc",
      "[\"" + x,
      "[\"" + x + "\\",
      "[\"" + x + "\\x\"]",
      "[\"" + x + "\\u12\"]",
      "[\"" + x + "\\u12G4\"]",
      "[\"" + x + "\\ud800\"]",
      "[\"" + x + "\\ud800\\u0041\"]",
      "[\"" + x + "\\ud800x\"]",
      "[\"" + x + "\\udc00\"]",
      "[\"" + x + "\x01\"]",
      "[\"" + x + "\n\"]",
      "[\"" + x + "\xC0\x80\"]",
      "[\"" + x + "\xE0\x80\x80\"]",
      "[\"" + x + "\xED\xA0\x80\"]",
      "[\"" + x + "\xF4\x90\x80\x80\"]",
      "[\"" + x + "\xFF\"]",
      "[\"" + x + "\xE2\x82",
      "[\"" + mixed + "\xE2\x82(\"]",
      "[\n\"" + x + "\",\n \"" + x + "\\q\"]",
      // Syntax errors after long strings on the same line and the next.
      "{\"a\":\"" + x + "\"  \"b\"}",
      "[\"" + x + "\", \"" + x + "\" x]",
      "[\"" + x + "\",\n \"" + x + "\" x]",
      "[\"" + x + "\"] 1",
      "{\"" + x + "\" 1}",
      "[\"short\", tru]",
      R"({"a" 1})",
      "[1,]",
      "[1e999]",
      "-",
  };
  for (const std::string& in : inputs) {
    SCOPED_TRACE(in.substr(0, 80));
    // A threshold of 0 sends every string through the separate decoder and SIZE_MAX sends none, so
    // the pair compares both paths on the same input.
    Result<Value> apart = detail::ParseWithLongStrings(in, 0);
    Result<Value> lexed = detail::ParseWithLongStrings(in, SIZE_MAX);
    // When only one side fails, the failing side's message is printed.
    ASSERT_EQ(apart.ok(), lexed.ok()) << (apart.ok() ? lexed : apart).error().message();
    if (apart.ok()) {
      EXPECT_EQ(*apart, *lexed);
      EXPECT_EQ(Encode(*apart), Encode(*lexed));
    } else {
      EXPECT_EQ(apart.error().message(), lexed.error().message());
    }
  }
}

// An error text quotes at most 64 bytes of the token, with the column
// counted over the whole input; short tokens are quoted whole.
TEST(JsonParseTest, ErrorTextsQuoteBoundedTokens) {
  const std::string prefix = "{\"a\":\"";
  // 1 MiB of x with no closing quote: the column is cut.size() + 1, one past the last byte, and
  // the quote is the opening quote plus 63 x, 64 bytes, then "...".
  std::string cut = prefix + std::string(1 << 20, 'x');
  Result<Value> v = Parse(cut);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(),
            "json: parse error at line 1, column " + std::to_string(cut.size() + 1) +
                ": syntax error while parsing value - invalid string: missing closing quote; "
                "last read: '\"" +
                std::string(63, 'x') + "...'");

  // A UTF-8 sequence is not cut: the quote ends before it.
  std::string wide = "[\"" + std::string(62, 'x') + "\xC3\xA9" + std::string(100, 'y') + "\x01\"]";
  v = Parse(wide);
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.error().message().find("last read: '\"" + std::string(62, 'x') + "...'"),
            std::string::npos)
      << v.error().message();

  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"a":tru})",
       "json: parse error at line 1, column 9: syntax error while parsing value - invalid "
       "literal; last read: '\"a\":tru}'"},
      {"[\"ab\ncd\"]",
       "json: parse error at line 2, column 0: syntax error while parsing value - invalid "
       "string: control character U+000A (LF) must be escaped to \\u000A or \\n; last read: "
       "'\"ab<U+000A>'"},
      {R"({"a" 1})",
       "json: parse error at line 1, column 6: syntax error while parsing object separator - "
       "unexpected number literal; expected ':'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    v = Parse(c.in);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), c.want);
  }
}

// A long string is decoded whole, escapes included.
TEST(JsonParseTest, LongStringValues) {
  std::string raw;
  std::string want;
  // The escaped text is repeated until it reaches 1 MiB, and want grows in step with each escape
  // resolved and the surrogate pair joined.
  while (raw.size() < (1 << 20)) {
    raw += "line \\\"quoted\\\" \\u00e9\\ud83d\\ude00\xC3\xA9\\n";
    want += "line \"quoted\" \xC3\xA9\xF0\x9F\x98\x80\xC3\xA9\n";
  }
  Result<Value> v = Parse("{\"" + raw + "\":[\"" + raw + "\"]}");
  ASSERT_TRUE(v.ok()) << v.error().message();
  ASSERT_EQ(v->members().size(), 1u);
  EXPECT_EQ(v->members()[0].first, want);
  // Looking up by the decoded text shows the key is stored decoded, not as written.
  const Value* item = v->Find(want);
  ASSERT_NE(item, nullptr);
  ASSERT_EQ(item->items().size(), 1u);
  EXPECT_EQ(item->items()[0].as_string(), want);
}

}  // namespace
}  // namespace halvoran::json
