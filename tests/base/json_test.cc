#include "base/json.h"

#include <gtest/gtest.h>

#include <map>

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

Result<Doc> DecodeDoc(std::string_view text) {
  Doc d;
  Status s = DecodeDocument(text, d, "Doc");
  if (!s) return s.error();
  return d;
}

TEST(JsonDecodeTest, LenientRules) {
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
  Result<Doc> d = DecodeDoc("null");
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->text, "");
  d = DecodeDoc(R"({"text":null,"items":null,"n":null,"flag":null})");
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->items.empty());
}

TEST(JsonDecodeTest, Rejections) {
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
  EXPECT_EQ(out,
            R"({"z":"\u003cscript\u003e\u0026\"\\\n\u0001\ufffd\u2028é","a":[-1,2,0.25,1e+21,1e-7,true,null],"e":{}})");
}

TEST(JsonEncodeTest, IndentedLayoutAndDocumentValues) {
  std::string out;
  Writer w(out, 4);
  w.BeginObject();
  w.Key("a");
  w.String("x");
  w.Key("b");
  w.Int(1);
  w.EndObject();
  EXPECT_EQ(out, "{\n    \"a\": \"x\",\n    \"b\": 1\n}");

  Result<Value> v = Parse(R"({"b":1,"a":{"y":2,"x":[]},"b":3})");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(Encode(*v), R"({"a":{"x":[],"y":2},"b":3})");
}

}  // namespace
}  // namespace halvoran::json
