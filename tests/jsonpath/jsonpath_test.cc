/*
 * Tests JSONPath evaluation against one fixed chat-request document. A parameterized table pairs
 * each expression with expected JSON text or an error substring, and further tests cover
 * Path::Parse's definite flag, Select's pointers into the document, very deep input and the
 * result-size limit. Definite paths (names and indices only) yield the single value and fail on
 * missing keys, bad indices or a wrong container type. Wildcards, descent, slices, unions and
 * filters yield arrays, empty when nothing matches. Results are compared after re-encoding both
 * sides with json::Encode, so spacing in expected text does not matter.
 */
#include "jsonpath/jsonpath.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"

namespace halvoran::jsonpath {
namespace {

// A chat request with enough shape for every kind of selector.
constexpr std::string_view kDoc = R"({
  "model": "gpt-4o",
  "stream": true,
  "temperature": 0.7,
  "max-tokens": 256,
  "messages": [
    {"role": "system", "content": "Be brief."},
    {"role": "user", "content": "What is 2+2?", "n": 1},
    {"role": "assistant", "content": ["4", "four"], "n": 2},
    {"role": "user", "content": {"parts": ["thanks"]}, "n": 3}
  ],
  "meta": {"dup": 1, "x": {"dup": 2}, "dup": 3},
  "odd key": "spaced",
  "empty": [],
  "nothing": null
})";

// Parses afresh on every call; the dereference relies on kDoc being valid JSON.
json::Value Doc() { return *json::Parse(kDoc); }

struct Case {
  const char* expr;
  const char* want;  // JSON text of the result, or nullptr for an error
  // A substring looked for in the error message; the default "" matches any message.
  const char* error = "";
};

// In an error case, want is nullptr and error holds the expected fragment.
class EvaluateTest : public ::testing::TestWithParam<Case> {};

TEST_P(EvaluateTest, Table) {
  const Case& c = GetParam();
  Result<json::Value> got = Evaluate(c.expr, Doc());
  if (c.want == nullptr) {
    ASSERT_FALSE(got.ok()) << c.expr << " gave " << json::Encode(*got);
    EXPECT_NE(got.error().message().find(c.error), std::string::npos)
        << c.expr << ": " << got.error().message();
    return;
  }
  ASSERT_TRUE(got.ok()) << c.expr << ": " << got.error().message();
  // Both sides go through the same encoder, so want may be written with any spacing.
  EXPECT_EQ(json::Encode(*got), json::Encode(*json::Parse(c.want))) << c.expr;
}

// Notable cases: meta holds "dup" twice, so "$.meta.dup" gives the later 3 while "$..dup" gives 3
// and the nested 2. Negative indices fail in definite paths and count from the end in slices, yet
// unions drop them and out-of-range entries, so [0,-1,9] keeps only 0. A slice step of 0 gives [].
// In filters, a missing field is false, number-versus-string comparisons match nothing, strings
// compare by order, and $ refers to the whole document. Whitespace outside filters and an index
// too large to parse are malformed.
INSTANTIATE_TEST_SUITE_P(
    Paths, EvaluateTest,
    ::testing::Values(
        // Definite paths give the value itself.
        Case{"$.model", R"("gpt-4o")"}, Case{"$['model']", R"("gpt-4o")"},
        Case{"$[\"model\"]", R"("gpt-4o")"}, Case{"$.max-tokens", "256"},
        Case{"$['odd key']", R"("spaced")"}, Case{"$.messages[1].content", R"("What is 2+2?")"},
        Case{"$.messages[2].content[1]", R"("four")"},
        Case{"$.messages[3]['content'].parts[0]", R"("thanks")"}, Case{"$.meta.dup", "3"},
        Case{"$.nothing", "null"}, Case{"$.stream", "true"},
        // Errors of definite paths.
        Case{"$.absent", nullptr, "unknown key \"absent\""},
        Case{"$.messages[4]", nullptr, "index 4 out of range: length 4"},
        Case{"$.messages[-1]", nullptr, "index -1 out of range"},
        Case{"$.model.name", nullptr, "of string value"},
        Case{"$.model[0]", nullptr, "of string value"},
        Case{"$.nothing.x", nullptr, "of null value"},
        Case{"$.messages.role", nullptr, "of array value"},
        Case{"$.meta[0]", nullptr, "of object value"},
        Case{"$.empty[0]", nullptr, "out of range: length 0"},
        // Wildcards, descent, slices, unions and filters give lists.
        Case{"$.messages[*].role", R"(["system","user","assistant","user"])"},
        Case{"$.messages.*.n", "[1,2,3]"}, Case{"$.meta.*", R"([{"dup":2},3])"},
        Case{"$.model.*", "[]"}, Case{"$.absent[*]", "[]"}, Case{"$..dup", "[3,2]"},
        Case{"$..parts[0]", R"(["thanks"])"},
        Case{"$.messages[2]..*", R"(["assistant",["4","four"],2,"4","four"])"},
        Case{"$.messages[0:2].role", R"(["system","user"])"}, Case{"$.messages[-2:].n", "[2,3]"},
        Case{"$.messages[::2].role", R"(["system","assistant"])"},
        Case{"$.messages[::-1].n", "[3,2,1]"}, Case{"$.messages[1:3:0]", "[]"},
        Case{"$.messages[10:20]", "[]"}, Case{"$.messages[0,2].role", R"(["system","assistant"])"},
        Case{"$.messages[0,-1,9].role", R"(["system"])"},
        Case{"$['model','stream']", R"(["gpt-4o",true])"},
        Case{"$.messages[?(@.role == 'user')].n", "[1,3]"},
        Case{"$.messages[?(@.n >= 2)].role", R"(["assistant","user"])"},
        Case{"$.messages[?(@.n)].n", "[1,2,3]"}, Case{"$.messages[?(!@.n)].role", R"(["system"])"},
        Case{"$.messages[?(@.n > 1 && @.role != \"user\")].n", "[2]"},
        Case{"$.messages[?(@.n < 2 || @.role == 'system')].role", R"(["system","user"])"},
        Case{"$.messages[?(@.content =~ /^what/i)].n", "[1]"},
        Case{"$.messages[?(@.content =~ 'is 2')].n", "[1]"},
        Case{"$.messages[?(@.content == $.messages[2].content)].n", "[2]"},
        Case{"$.messages[?(@ == $.messages[3])].n", "[3]"},
        Case{"$.messages[?(@.content[0] == '4')].n", "[2]"},
        Case{"$.messages[?(@.n == $.messages[3].n)].role", R"(["user"])"},
        Case{"$.messages[?(@.role > 'b')].role", R"(["system","user","user"])"},
        Case{"$.messages[?(@.n < 'x')]", "[]"}, Case{"$.meta[?(@ == 3)]", "[3]"},
        Case{"$.empty[*]", "[]"},
        // Malformed expressions.
        Case{"", nullptr, "malformed"}, Case{"model", nullptr, "malformed"},
        Case{"$.", nullptr, "malformed"}, Case{"$..", nullptr, "malformed"},
        Case{"$[", nullptr, "malformed"}, Case{"$[1", nullptr, "malformed"},
        Case{"$['a", nullptr, "malformed"}, Case{"$[?(@.a ==)]", nullptr, "malformed"},
        Case{"$[?(@.a =~ /(/)]", nullptr, "invalid regular expression"},
        Case{"$[?('x')]", nullptr, "malformed"}, Case{"$ .model", nullptr, "malformed"},
        Case{"$.model ", nullptr, "malformed"},
        Case{"$[99999999999999999999]", nullptr, "malformed"},
        Case{"$[?(@.a == 1]", nullptr, "malformed"}));

TEST(EvaluateTest, RootIsTheWholeDocument) {
  json::Value doc = Doc();
  Result<json::Value> got = Evaluate("$", doc);
  ASSERT_TRUE(got.ok());
  // A bare $ returns the whole document, equal by value.
  EXPECT_EQ(*got, doc);
}

TEST(PathTest, DefiniteOnlyForNamesAndIndices) {
  // Parse results are dereferenced unchecked because every expression here is valid.
  EXPECT_TRUE(Path::Parse("$.a[0]['b']")->definite());
  EXPECT_TRUE(Path::Parse("$")->definite());
  for (const char* e : {"$.a[*]", "$..a", "$[0:1]", "$[0,1]", "$[?(@)]", "$.*"}) {
    EXPECT_FALSE(Path::Parse(e)->definite()) << e;
  }
}

TEST(PathTest, SelectPointsIntoTheDocument) {
  json::Value doc = Doc();
  Result<Path> p = Path::Parse("$.messages[*].content");
  ASSERT_TRUE(p.ok());
  Result<std::vector<const json::Value*>> nodes = p->Select(doc);
  ASSERT_TRUE(nodes.ok());
  ASSERT_EQ(nodes->size(), 4u);
  // Select returns pointers into doc itself, so they are valid only while doc lives unchanged.
  EXPECT_EQ((*nodes)[0], doc.Find("messages")->items()[0].Find("content"));
}

TEST(PathTest, DeepDocumentsDoNotExhaustTheStack) {
  std::string deep;
  // 5000 nested levels, where each a[0] is the next object and the innermost is the number 1, so
  // descent must yield exactly 5000 nodes.
  for (int i = 0; i < 5000; i++) deep += "{\"a\":[";
  deep += "1";
  for (int i = 0; i < 5000; i++) deep += "]}";
  Result<json::Value> doc = json::Parse(deep);
  ASSERT_TRUE(doc.ok());
  Result<Path> p = Path::Parse("$..a[0]");
  ASSERT_TRUE(p.ok());
  Result<std::vector<const json::Value*>> nodes = p->Select(*doc);
  ASSERT_TRUE(nodes.ok());
  EXPECT_EQ(nodes->size(), 5000u);
  EXPECT_TRUE(nodes->back()->is_number());
}

TEST(PathTest, ExplodingResultsAreRefused) {
  // Two descents over a chain of 2000 lists match about two million values.
  std::string chain(2000, '[');
  chain += std::string(2000, ']');
  Result<json::Value> doc = json::Parse(chain);
  ASSERT_TRUE(doc.ok());
  // Evaluate must fail with "too many" instead of building the roughly two million results.
  Result<json::Value> got = Evaluate("$..*..*", *doc);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("too many"), std::string::npos);
}

}  // namespace
}  // namespace halvoran::jsonpath
