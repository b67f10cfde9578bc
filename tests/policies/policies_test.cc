/*
 * Tests how a policy document is decoded and how a policy and its capabilities are looked up by
 * consumption name and type. Each lookup case parses the shared document again, calls
 * GetPolicyAndCapabilities, and checks both the returned policy and capabilities and the log line
 * that records a match or a miss. Two further tests cover decoding: one accepts keys in any letter
 * case and ignores unknown fields, and one expects values of the wrong type, or input that is not
 * a JSON object, to fail.
 */
#include "policies/policies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/captured_log.h"

namespace halvoran::policies {
namespace {

// p2 repeats capability names in different orders with and without guardrails, so the lookup cases
// can show which entries are kept. p4 has a lower-case "uuid" and no capabilities, and p5 has an
// empty consumption name.
constexpr std::string_view kDoc = R"({
  "newDevice": false,
  "deviceUUID": "0b9c6f52-3f7e-4d0e-9c1a-5b2f8e7d6a41",
  "userUUID": null,
  "policies": [
    {"UUID": "p1", "consumptionName": "ChatGPT",
     "capabilities": [{"name": "image", "enforcementLevel": "enforce"}]},
    {"UUID": "p2", "consumptionName": "ChatGPT", "uiMessage": "Use the approved assistant.",
     "capabilities": [
       {"name": "chat", "enforcementLevel": "inform_guardrails", "guardrailUUIDs": ["g1"]},
       {"name": "chat", "enforcementLevel": "enforce_guardrails", "guardrailUUIDs": ["g2"]},
       {"name": "chat", "enforcementLevel": "bypass"},
       {"name": "file", "enforcementLevel": "enforce_guardrails", "guardrailUUIDs": ["g3"]},
       {"name": "file", "enforcementLevel": "inform_guardrails", "guardrailUUIDs": ["g4"]},
       {"name": "voice", "enforcementLevel": "none"},
       {"name": "voice", "enforcementLevel": "enforce"}]},
    {"UUID": "p3", "consumptionName": "ChatGPT",
     "capabilities": [{"name": "chat", "enforcementLevel": "enforce"},
                      {"name": "search", "enforcementLevel": "enforce"}]},
    {"uuid": "p4", "consumptionName": "Claude"},
    {"UUID": "p5", "consumptionName": "",
     "capabilities": [{"name": "unknown", "enforcementLevel": "informational"}]}
  ]
})";

struct LookupCase {
  const char* name;
  const char* type;
  const char* policy;  // UUID, or nullptr for none
  // Expected enforcement levels, in the order the lookup returns the capabilities.
  std::vector<std::string> levels;
  // Left empty, the guardrail lists are not compared at all (see the check before the match log
  // assertions).
  std::vector<std::vector<std::string>> guardrails = {};
};

class LookupTest : public ::testing::TestWithParam<LookupCase> {};

TEST_P(LookupTest, Table) {
  const LookupCase& c = GetParam();
  test::CapturedLog log;
  Result<Policies> doc = ParsePolicies(kDoc);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  PolicyMatch m = doc->GetPolicyAndCapabilities(c.name, c.type);
  std::vector<std::string> levels;
  std::vector<std::vector<std::string>> guardrails;
  for (const Capability& cap : m.capabilities) {
    levels.push_back(cap.EnforcementLevel);
    guardrails.push_back(cap.GuardrailUUIDs);
    // Every returned capability must carry exactly the requested type, so a case-differing type
    // such as "Chat" cannot slip through.
    EXPECT_EQ(cap.Name, c.type);
  }
  // A miss must leave no policy and no capabilities. It must also log exactly one "No policies
  // matched" line carrying the name and type attributes next to each other, name first.
  if (c.policy == nullptr) {
    EXPECT_FALSE(m.policy.has_value());
    EXPECT_TRUE(levels.empty());
    ASSERT_EQ(log.Count("No policies matched"), 1u);
    EXPECT_NE(log.WithMessage("No policies matched")[0].find(
                  test::CapturedLog::Attr("consumptionName", c.name) +
                  test::CapturedLog::Attr("consumptionType", c.type)),
              std::string::npos);
    return;
  }
  ASSERT_TRUE(m.policy.has_value());
  EXPECT_EQ(m.policy->UUID, c.policy);
  EXPECT_EQ(levels, c.levels);
  if (!c.guardrails.empty()) {
    EXPECT_EQ(guardrails, c.guardrails);
  }
  // A match may log more than once, for example once per kept capability, so only a lower bound is
  // checked.
  EXPECT_GE(log.Count("Matched policy and capability"), 1u);
  EXPECT_EQ(log.Count("No policies matched"), 0u);
}

// In the misses below, "chatgpt" and "Chat" differ from the document only in letter case. "Claude"
// names p4, which has no capabilities, and "Gemini" names no policy.
INSTANTIATE_TEST_SUITE_P(
    Lookups, LookupTest,
    ::testing::Values(
        LookupCase{"ChatGPT", "image", "p1", {"enforce"}},
        // A guardrail capability before a plain one is dropped.
        LookupCase{"ChatGPT", "chat", "p2", {"bypass"}},
        // Guardrail capabilities only: all of them, in order.
        LookupCase{
            "ChatGPT", "file", "p2", {"enforce_guardrails", "inform_guardrails"}, {{"g3"}, {"g4"}}},
        // Two plain capabilities: the first alone.
        LookupCase{"ChatGPT", "voice", "p2", {"none"}},
        // Earlier policies for the name without the type are passed over.
        LookupCase{"ChatGPT", "search", "p3", {"enforce"}},
        LookupCase{"chatgpt", "chat", nullptr, {}}, LookupCase{"ChatGPT", "Chat", nullptr, {}},
        LookupCase{"Claude", "chat", nullptr, {}}, LookupCase{"Gemini", "chat", nullptr, {}},
        // The classification defaults match only a policy naming them.
        LookupCase{"", "unknown", "p5", {"informational"}}));

// A null userUUID decodes to an empty optional, and a policy without "capabilities" gets an empty
// list. The second document mixes letter cases in its keys and adds unknown keys at every level;
// an object-valued projectUUID is kept as a JSON object.
TEST(PoliciesDocumentTest, DecodesLeniently) {
  Result<Policies> doc = ParsePolicies(kDoc);
  ASSERT_TRUE(doc.ok()) << doc.error().message();
  EXPECT_EQ(doc->DeviceUUID, "0b9c6f52-3f7e-4d0e-9c1a-5b2f8e7d6a41");
  EXPECT_FALSE(doc->UserUUID.has_value());
  ASSERT_EQ(doc->PolicyList.size(), 5u);
  EXPECT_EQ(doc->PolicyList[1].UIMessage, "Use the approved assistant.");
  EXPECT_EQ(doc->PolicyList[3].UUID, "p4") << "\"uuid\" fills UUID";
  EXPECT_TRUE(doc->PolicyList[3].Capabilities.empty());

  Result<Policies> folded = ParsePolicies(
      R"({"DEVICEuuid":"d","Policies":[{"CONSUMPTIONNAME":"x","projectUUID":{"a":1},)"
      R"("extra":[1],"capabilities":[{"NAME":"chat","EnforcementLevel":"enforce"}]}],"more":1})");
  ASSERT_TRUE(folded.ok()) << folded.error().message();
  EXPECT_EQ(folded->DeviceUUID, "d");
  ASSERT_EQ(folded->PolicyList.size(), 1u);
  EXPECT_EQ(folded->PolicyList[0].ConsumptionName, "x");
  EXPECT_TRUE(folded->PolicyList[0].ProjectUUID.is_object());
  EXPECT_EQ(folded->PolicyList[0].Capabilities[0].EnforcementLevel, "enforce");
}

// A string where a boolean belongs, a number where a string belongs, an object or string where an
// array belongs, a top-level array, non-JSON text and empty input must each fail the whole
// document.
TEST(PoliciesDocumentTest, WrongTypesRejectTheDocument) {
  for (const char* body : {
           R"({"newDevice":"false"})",
           R"({"deviceUUID":7})",
           R"({"policies":{}})",
           R"({"policies":[{"capabilities":[{"guardrailUUIDs":"g1"}]}]})",
           R"({"policies":[{"domains":[1]}]})",
           R"({"userUUID":5})",
           R"([])",
           "not json",
           "",
       }) {
    // The offending body is printed so a failing entry can be identified.
    EXPECT_FALSE(ParsePolicies(body).ok()) << body;
  }
}

}  // namespace
}  // namespace halvoran::policies
