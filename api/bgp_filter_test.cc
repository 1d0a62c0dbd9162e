/*
 * Tests the BGP filter types from three sides: their JSON form, their deep copy and their
 * validation tables. Two builders give a filter with its fields filled and one with an empty spec;
 * the golden, Go comparison and copy tests start from them, and the full V4 rule also serves as a
 * passing row in the rule checks. The JSON tests turn values into text and text into values, with
 * care for the difference between an absent list and an empty one. The check tests run tables of
 * named cases, each pairing a value with the messages it should produce, where an empty message
 * list means the value passes.
 */
#include "api/bgp_filter.h"

#include "api/bgp_testing.h"
#include "api/numorstring/asnumber.h"
#include "lib/std/json/json.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace nerova::api {
namespace {

namespace json = stdx::json;
using bgp_testing::CheckCase;
using tests::EncodeJsonOrFail;
using numorstring::ASNumber;

// The rule must stay valid as well as full, because RuleChecks expects no messages for it: cidr
// goes with matchOperator, operations go with Accept, and there is one community value.
// DeepCopyIsIndependent also relies on its contents, reaching operation 0 as addCommunity and
// operation 1 as prependASPath, so reordering the operations breaks that test. In the list members
// the outer braces build the optional and the inner ones the list. 65546 is 1 * 65536 + 10, the
// number that the dotted text "1.10" reads as.
BGPFilterRuleV4 FullRuleV4() {
  return BGPFilterRuleV4{
      .cidr = "10.0.0.0/8",
      .prefixLength = BGPFilterPrefixLengthV4{.min = 0, .max = 32},
      .source = "RemotePeers",
      .interface = "eth*",
      .matchOperator = "In",
      .peerType = "eBGP",
      .communities = BGPFilterCommunityMatch{.values = {{"65000:100"}}},
      .asPathPrefix = {{ASNumber(65000), ASNumber(65546)}},
      .priority = 512,
      .action = "Accept",
      .operations = {{BGPFilterOperation{.addCommunity = BGPFilterAddCommunity{.value = "65000:7:1"}},
                      BGPFilterOperation{.prependASPath = BGPFilterPrependASPath{.prefix = {{ASNumber(65000)}}}},
                      BGPFilterOperation{.setPriority = BGPFilterSetPriority{.value = 1}}}},
  };
}

// Changing a value here changes the text compared with the full golden file. The four lists differ
// on purpose: the V4 export rule is full, while others leave members absent, so one encoding
// covers both written and omitted members.
BGPFilter FullFilter() {
  BGPFilter f{.typeMeta = {.kind = "BGPFilter", .apiVersion = "nerova.dev/v3"}, .metadata = {.name = "edge"}};
  f.spec.exportV4 = {{FullRuleV4()}};
  f.spec.importV4 = {{BGPFilterRuleV4{.cidr = "192.168.0.0/16", .matchOperator = "NotIn", .action = "Reject"}}};
  f.spec.exportV6 = {{BGPFilterRuleV6{
      .cidr = "fd00::/8",
      .prefixLength = BGPFilterPrefixLengthV6{.min = 48, .max = 128},
      .matchOperator = "Equal",
      .peerType = "iBGP",
      .priority = 2147483646,
      .action = "Accept",
      .operations = {{BGPFilterOperation{.setPriority = BGPFilterSetPriority{.value = 100}}}},
  }}};
  // Just an action, so the list is present while the other members of its rule are absent.
  // DeepCopyIsIndependent later drops this list from the copy, which needs it to be present here.
  f.spec.importV6 = {{BGPFilterRuleV6{.action = "Reject"}}};
  return f;
}

// The type and name are still set, so the encoded object is not empty; only the spec is left at
// its defaults.
BGPFilter EmptyFilter() {
  return BGPFilter{.typeMeta = {.kind = "BGPFilter", .apiVersion = "nerova.dev/v3"}, .metadata = {.name = "none"}};
}

// Every field set and none set, against the checked-in forms; both read back equal.
TEST(BGPFilter, GoldenForms) {
  bgp_testing::ExpectGoldenJsonRoundTrip("api/testdata/bgp/bgp_filter_full.golden", FullFilter());
  bgp_testing::ExpectGoldenJsonRoundTrip("api/testdata/bgp/bgp_filter_empty.golden", EmptyFilter());
  // An absent rule list leaves no key at all, neither null nor [], so a default spec shrinks to an
  // empty object.
  EXPECT_EQ(EncodeJsonOrFail(EmptyFilter().spec), "{}");
}

// Go's encoding/json writes our bytes for the same filters, nulls, empty lists and dotted AS
// numbers included.
TEST(BGPFilter, MatchesGoReference) {
  NEROVA_REQUIRE_GO();
  // The first two inputs come from the builders; the rest are JSON texts for shapes the builders
  // lack, such as null values, empty objects and empty lists. The two adjacent literals without a
  // comma between them join into one input, and the comma ending the first belongs to the JSON. A
  // C++ comma there would split it into two incomplete texts.
  const std::vector<std::string> inputs = {
      EncodeJsonOrFail(FullFilter()),
      EncodeJsonOrFail(EmptyFilter()),
      R"({"spec":{"exportV4":[{"asPathPrefix":[65000,"1.10"],"action":"Accept"}]}})",
      R"({"spec":{"importV4":[{"communities":{"values":[]},"operations":[{"prependASPath":{"prefix":[]}},)"
      R"({"prependASPath":{}},{"addCommunity":{}},{"setPriority":{"value":null}},{}]}]}})",
      R"({"spec":{"exportV6":[{"communities":{},"prefixLength":{},"operations":[]},{}],"importV6":[]}})",
  };
  bgp_testing::ExpectGoWritesSameJson(tests::ReencodedCases<BGPFilter>("BGPFilter", inputs));
}

// Members written always keep null apart from an empty list; a rule of only an action writes
// only "action"; AS numbers read from numbers and dotted texts are written as numbers.
TEST(BGPFilter, AlwaysWrittenMembers) {
  EXPECT_EQ(EncodeJsonOrFail(BGPFilterRuleV4{.action = "Reject"}), R"({"action":"Reject"})");
  // An empty action is still written, as "", while the other unset members of the rule disappear.
  EXPECT_EQ(EncodeJsonOrFail(BGPFilterRuleV6{}), R"({"action":""})");
  EXPECT_EQ(EncodeJsonOrFail(BGPFilterAddCommunity{}), R"({"value":null})");
  EXPECT_EQ(EncodeJsonOrFail(BGPFilterSetPriority{}), R"({"value":null})");
  EXPECT_EQ(EncodeJsonOrFail(BGPFilterCommunityMatch{}), R"({"values":null})");

  auto empty = json::Decode<BGPFilterPrependASPath>(R"({"prefix":[]})");
  ASSERT_TRUE(empty) << empty.error();
  // This must hold before the next line dereferences the optional, hence an assertion that ends
  // the test rather than an expectation that lets it go on.
  ASSERT_TRUE(empty->prefix.has_value()) << "present and empty stays present";
  EXPECT_TRUE(empty->prefix->empty());
  EXPECT_EQ(EncodeJsonOrFail(*empty), R"({"prefix":[]})");
  // A null is accepted and reads as an absent list, the counterpart of the present but empty list
  // above.
  auto absent = json::Decode<BGPFilterPrependASPath>(R"({"prefix":null})");
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_FALSE(absent->prefix.has_value());
  EXPECT_EQ(EncodeJsonOrFail(*DeepCopy(&*empty)), R"({"prefix":[]})") << "a copy keeps the empty list";

  // Mixes both spellings of an AS number in one list: 65000 stays as it is and "1.10" becomes 1 *
  // 65536 + 10 = 65546.
  auto path = json::Decode<BGPFilterRuleV4>(R"({"asPathPrefix":[65000,"1.10"],"action":"Accept"})");
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path->asPathPrefix, (std::vector<ASNumber>{ASNumber(65000), ASNumber(65546)}));
  EXPECT_EQ(EncodeJsonOrFail(*path), R"({"asPathPrefix":[65000,65546],"action":"Accept"})");
}

// A copy's rule lists, operations and AS-number lists are its own.
TEST(BGPFilter, DeepCopyIsIndependent) {
  const BGPFilter source = FullFilter();
  // The text is taken before the copy is changed. Comparing the source with the copy afterwards
  // could not tell which of them moved, whereas this snapshot exposes a write that reaches the
  // source through shared storage.
  const std::string before = EncodeJsonOrFail(source);
  std::unique_ptr<BGPFilter> copy = DeepCopy(&source);
  ASSERT_NE(copy, nullptr);
  // Refers into the copy's own list, so the edits below go through it; resetting importV6 later
  // leaves this reference valid because it is a different list.
  BGPFilterRuleV4& rule = copy->spec.exportV4->front();
  rule.asPathPrefix->push_back(ASNumber(1));
  rule.communities->values->front() = "1:1";
  *rule.prefixLength->max = 24;
  // Entry 1 is the prepend operation and entry 0 the community one, following the order in
  // FullRuleV4.
  rule.operations->at(1).prependASPath->prefix->clear();
  *rule.operations->at(0).addCommunity->value = "2:2";
  copy->spec.importV6.reset();
  EXPECT_EQ(EncodeJsonOrFail(source), before);
  EXPECT_EQ(OpenAPIModelName<BGPFilterRuleV4>(), "dev.nerova.api.v3.BGPFilterRuleV4");
  EXPECT_EQ(OpenAPIModelName<BGPFilterPrefixLengthV6>(), "dev.nerova.api.v3.BGPFilterPrefixLengthV6");
}

// The community value form: ranges per number, no leading zeros, signs or blanks.
TEST(BGPFilter, CommunityValues) {
  // The number of parts decides the range: two parts go up to 65535 each, three parts up to
  // 4294967295 each. A lone 0 is fine although leading zeros are not.
  for (const char* good : {"0:0", "65535:65535", "4294967295:0:1", "1:2:3", "65000:100", "0:4294967295:0"}) {
    EXPECT_TRUE(IsBGPCommunityValue(good)) << good;
  }
  // 65536 fails in the two-part form only for its size. The large values also guard against
  // wrapping in 32 bits: 4294967296 would become 0 and 42949672950 would become 4294967286, both
  // of which would then look in range.
  for (const char* bad : {"", "65536:1", "1:65536", "01:2", "1:02", "1:2:4294967296", "4294967296:0:0", "+1:2", " 1:2",
                          "1:2 ", "1", "1:2:3:4", "1::2", ":1:2", "a:1", "00:1", "4294967295:4294967295:42949672950"}) {
    EXPECT_FALSE(IsBGPCommunityValue(bad)) << bad;
  }
}

// The definition's rules on each rule of both families.
TEST(BGPFilter, RuleChecks) {
  const BGPFilterOperation priority{.setPriority = BGPFilterSetPriority{.value = 10}};
  // Rows are built to trip one rule at a time: prefixLength without cidr also leaves matchOperator
  // empty, so the pairing rule stays quiet. The last row does the reverse and gathers four
  // messages from one rule, with "ebgp" showing that case matters. Empty operations with Reject
  // pass, since only a list with entries counts as use. That list is spelled out as a vector
  // because plain {} would make the optional absent.
  const std::vector<CheckCase<BGPFilterRuleV4>> v4 = {
      {"full rule", FullRuleV4(), {}},
      {"action only", {.action = "Reject"}, {}},
      {"cidr without operator",
       {.cidr = "10.0.0.0/8", .action = "Accept"},
       {"cidr and matchOperator must both be set or both be empty"}},
      {"operator without cidr",
       {.matchOperator = "In", .action = "Accept"},
       {"cidr and matchOperator must both be set or both be empty"}},
      {"prefixLength without cidr",
       {.prefixLength = BGPFilterPrefixLengthV4{.min = 8}, .action = "Accept"},
       {"cidr is required when prefixLength is set"}},
      {"operations with Reject",
       {.action = "Reject", .operations = {{priority}}},
       {"operations may only be used with action Accept"}},
      {"operations with Accept", {.action = "Accept", .operations = {{priority}}}, {}},
      {"empty operations with Reject", {.action = "Reject", .operations = std::vector<BGPFilterOperation>{}}, {}},
      {"no action", {}, {"action in body is required"}},
      {"two community values",
       {.communities = BGPFilterCommunityMatch{.values = {{"1:2", "3:4"}}}, .action = "Accept"},
       {"communities.values in body must hold exactly one community value"}},
      {"bad community value",
       {.communities = BGPFilterCommunityMatch{.values = {{"65536:1"}}}, .action = "Accept"},
       {"communities.values in body must hold exactly one community value"}},
      {"eleven operations",
       {.action = "Accept", .operations = std::vector<BGPFilterOperation>(11, priority)},
       {"operations in body should have at most 10 items"}},
      {"unlisted enumeration values",
       {.cidr = "10.0.0.0/8", .source = "Peers", .matchOperator = "Contains", .peerType = "ebgp", .action = "Drop"},
       {"source in body should be one of [RemotePeers]",
        "matchOperator in body should be one of [Equal NotEqual In NotIn]",
        "peerType in body should be one of [eBGP iBGP]", "action in body should be one of [Accept Reject]"}},
  };
  bgp_testing::ExpectChecks(kBGPFilterRuleV4Checks, std::span(v4));

  // The V6 rules have their own check table, so the pairing of cidr and matchOperator is tried
  // again here, along with a prefixLength that sets only max.
  const std::vector<CheckCase<BGPFilterRuleV6>> v6 = {
      {"cidr and operator", {.cidr = "fd00::/8", .matchOperator = "NotEqual", .action = "Reject"}, {}},
      {"prefixLength with cidr",
       {.cidr = "fd00::/8",
        .prefixLength = BGPFilterPrefixLengthV6{.max = 64},
        .matchOperator = "In",
        .action = "Accept"},
       {}},
      {"cidr without operator",
       {.cidr = "fd00::/8", .action = "Reject"},
       {"cidr and matchOperator must both be set or both be empty"}},
  };
  bgp_testing::ExpectChecks(kBGPFilterRuleV6Checks, std::span(v6));
}

// Each operation entry holds exactly one operation, and that one is complete.
TEST(BGPFilter, OperationChecks) {
  // An operation counts as set once its member is present, even with nothing inside. So
  // addCommunity without a value passes the exactly-one rule and is reported for its value
  // instead. Absent and out-of-range values share a message, as with priority 0 and no priority.
  // The limits are tried at their edges: 2147483646 passes, and eleven AS numbers exceed the ten
  // allowed.
  const std::vector<CheckCase<BGPFilterOperation>> cases = {
      {"add community", {.addCommunity = BGPFilterAddCommunity{.value = "65000:1"}}, {}},
      {"prepend", {.prependASPath = BGPFilterPrependASPath{.prefix = {{ASNumber(1)}}}}, {}},
      {"set priority", {.setPriority = BGPFilterSetPriority{.value = 2147483646}}, {}},
      {"empty entry", {}, {"exactly one of addCommunity, prependASPath and setPriority must be set"}},
      {"two operations",
       {.addCommunity = BGPFilterAddCommunity{.value = "65000:1"}, .setPriority = BGPFilterSetPriority{.value = 5}},
       {"exactly one of addCommunity, prependASPath and setPriority must be set"}},
      {"community without value",
       {.addCommunity = BGPFilterAddCommunity{}},
       {"addCommunity.value in body must be a community value aa:nn or aa:nn:mm"}},
      {"community out of range",
       {.addCommunity = BGPFilterAddCommunity{.value = "1:2:4294967296"}},
       {"addCommunity.value in body must be a community value aa:nn or aa:nn:mm"}},
      {"empty prepend",
       {.prependASPath = BGPFilterPrependASPath{.prefix = std::vector<ASNumber>{}}},
       {"prependASPath.prefix in body must hold 1 to 10 AS numbers"}},
      {"eleven prepended",
       {.prependASPath = BGPFilterPrependASPath{.prefix = std::vector<ASNumber>(11)}},
       {"prependASPath.prefix in body must hold 1 to 10 AS numbers"}},
      {"priority zero",
       {.setPriority = BGPFilterSetPriority{.value = 0}},
       {"setPriority.value in body must be between 1 and 2147483646"}},
      {"priority absent",
       {.setPriority = BGPFilterSetPriority{}},
       {"setPriority.value in body must be between 1 and 2147483646"}},
  };
  bgp_testing::ExpectChecks(kBGPFilterOperationChecks, std::span(cases));
}

}  // namespace
}  // namespace nerova::api
