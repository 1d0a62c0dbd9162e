/*
 * Checks the agent configuration from three sides: the field table against the JSON description
 * built from it, the JSON text against golden bytes and Go's encoder, and the copy and table-count
 * helpers. Two sources of data feed the JSON tests: one configuration with every field set, and a
 * set of small specs paired with their exact text. Most comparisons are made on encoded text, so
 * key order and the difference between absent and empty values count as well as the values. The
 * index-based tests rely on the table and the description listing fields in the same order, which
 * the first test establishes.
 */
#include "api/tovak_configuration.h"

#include "api/constants/constants.h"
#include "api/tovak_configuration_testing.h"
#include "lib/std/json/json.h"
#include "tests/support/go_compare.h"
#include "tests/support/go_reference.h"
#include "tests/support/golden.h"
#include "tests/support/json_golden.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace nerova::api {
namespace {

namespace json = stdx::json;
namespace meta = platform::k8s::meta;
using numorstring::DSCP;
using numorstring::Port;
using namespace std::chrono_literals;

constexpr std::string_view kReference = "api/testdata/tovak_configuration/reference.go";
constexpr std::string_view kFullGolden = "api/testdata/tovak_configuration/full.golden";

// The round-trip and deep-copy tests need every field set here: an unset field would drop out of
// the encoded text, and the copy test dereferences optionals and calls front() on lists without
// checking them.
TovakConfigurationSpec FullTovakSpec() { return tovak_testing::FullTovakConfigurationSpec(); }

TovakConfiguration FullTovakConfiguration() {
  TovakConfiguration config;
  config.typeMeta = {.kind = "TovakConfiguration", .apiVersion = std::string(constants::kGroupVersion)};
  config.metadata.name = "default";
  config.metadata.resourceVersion = "42";
  config.spec = FullTovakSpec();
  return config;
}

using tests::EncodeJsonOrFail;

// The keys of a JSON object, in the order written.
std::vector<std::string> KeysOf(std::string_view objectText) {
  // A text that does not parse records a failure and yields an empty list, so the caller carries
  // on. EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in a
  // function that returns one. The keys are copied into strings, as the document ends with this
  // function.
  std::vector<std::string> keys;
  auto document = json::Document::Parse(objectText);
  EXPECT_TRUE(document) << document.error();
  if (document) {
    document->Root().ForEachMember([&](std::string_view key, const json::Value&) { keys.emplace_back(key); });
  }
  return keys;
}

// The table feeds the JSON description: the same keys in the same order, 103 general fields
// followed by 87 eBPF, routing and runtime fields, with unique names and a meaning each.
TEST(TovakConfigurationFields, DescriptionFollowsTheTable) {
  // These counts are checked at compile time, so adding or removing a table row stops the build
  // here. The group sizes 103 and 87 and the boundary indexes below must then be brought into line
  // with the new table.
  static_assert(kTovakConfigurationFields.size() == 190);
  static_assert(json::kEntryCount<TovakConfigurationSpec> == 190);
  std::vector<std::string_view> descriptorKeys;
  json::ForEachField<TovakConfigurationSpec>([&](const auto& entry) { descriptorKeys.push_back(entry.key); });
  std::vector<std::string_view> tableKeys;
  size_t general = 0;
  std::set<std::string_view> names;
  for (const TovakConfigurationField& field : kTovakConfigurationFields) {
    SCOPED_TRACE(field.name);
    tableKeys.push_back(field.key);
    EXPECT_FALSE(field.meaning.empty());
    EXPECT_TRUE(names.insert(field.name).second) << "duplicate name";
    if (field.group == TovakFieldGroup::kGeneral) {
      // Before the increment, general is the number of general fields seen so far and
      // tableKeys.size() - 1 is the index of this row. They are equal only while no field of the
      // other group has come earlier: if row 50 were in the other group, general would stay at 50
      // and a general row 51 would compare 50 with 51.
      EXPECT_EQ(general, tableKeys.size() - 1) << "general fields come first";
      ++general;
    }
  }
  EXPECT_EQ(descriptorKeys, tableKeys);
  EXPECT_EQ(general, 103u);
  EXPECT_EQ(kTovakConfigurationFields.size() - general, 87u);
  // The ends of both groups are pinned by key: index 102 is the last of the 103 general fields and
  // index 103 the first of the rest. Moving a field across the boundary is noticed even when the
  // totals still add up.
  EXPECT_EQ(kTovakConfigurationFields.front().key, "nodeSelector");
  EXPECT_EQ(kTovakConfigurationFields[102].key, "nftablesMarkMask");
  EXPECT_EQ(kTovakConfigurationFields[103].key, "bpfEnabled");
  EXPECT_EQ(kTovakConfigurationFields.back().key, "bpfMaglevMaxServices");
}

// The v1 conversion: the listed fields get their own parameter names and units, every other
// field keeps its name, and every other duration becomes seconds.
TEST(TovakConfigurationFields, V1NamesAndUnits) {
  struct V1Case {
    std::string_view name, v1Name;
    DurationUnit unit;
  };
  // Only the exceptions to the naming rule belong here, plus durations whose v1 name carries a
  // unit suffix. A new field that keeps its name, and whose unit is seconds if it is a duration,
  // needs no entry.
  constexpr V1Case kListed[] = {
      {"NodeSelector", "", DurationUnit::kNone},
      {"IPv6Support", "Ipv6Support", DurationUnit::kNone},
      {"IptablesPostWriteCheckInterval", "IptablesPostWriteCheckIntervalSecs", DurationUnit::kSeconds},
      {"IptablesLockProbeInterval", "IptablesLockProbeIntervalMillis", DurationUnit::kMilliseconds},
      {"NetlinkTimeout", "NetlinkTimeoutSecs", DurationUnit::kSeconds},
      {"IPIPEnabled", "IpInIpEnabled", DurationUnit::kNone},
      {"IPIPMTU", "IpInIpMtu", DurationUnit::kNone},
      {"ReportingInterval", "ReportingIntervalSecs", DurationUnit::kSeconds},
      {"ReportingTTL", "ReportingTTLSecs", DurationUnit::kSeconds},
      {"EndpointReportingDelay", "EndpointReportingDelaySecs", DurationUnit::kSeconds},
      {"UsageReportingInitialDelay", "UsageReportingInitialDelaySecs", DurationUnit::kSeconds},
      {"UsageReportingInterval", "UsageReportingIntervalSecs", DurationUnit::kSeconds},
  };
  std::map<std::string_view, const V1Case*> listed;
  for (const V1Case& c : kListed) {
    listed[c.name] = &c;
  }
  std::vector<bool> isDuration;
  // The member type is known only inside the visitor, so the answer is stored by position and read
  // back with the table index below. That works because entry i of the description and row i of
  // the table are the same field.
  json::ForEachField<TovakConfigurationSpec>([&](const auto& entry) {
    using Member = typename std::remove_cvref_t<decltype(entry)>::MemberType;
    isDuration.push_back(std::is_same_v<Member, std::optional<meta::Duration>>);
  });
  std::map<std::string_view, std::string_view> byKey;
  for (size_t i = 0; i < kTovakConfigurationFields.size(); ++i) {
    const TovakConfigurationField& field = kTovakConfigurationFields[i];
    SCOPED_TRACE(field.name);
    // Filled before the listed fields leave the loop by continue, so that the lookups at the end
    // can reach every row.
    byKey[field.key] = field.v1Name;
    if (auto it = listed.find(field.name); it != listed.end()) {
      EXPECT_EQ(field.v1Name, it->second->v1Name);
      EXPECT_EQ(field.v1Unit, it->second->unit);
      // Matched entries are removed, so whatever remains after the loop is a listed name that no
      // table row has, for example after a field was renamed.
      listed.erase(it);
      continue;
    }
    EXPECT_EQ(field.v1Name, field.name);
    EXPECT_EQ(field.v1Unit, isDuration[i] ? DurationUnit::kSeconds : DurationUnit::kNone);
  }
  EXPECT_TRUE(listed.empty()) << listed.size() << " listed fields are missing";
  // Fields whose JSON key is not their name convert under the name.
  EXPECT_EQ(byKey["bpfConntrackMode"], "BPFConntrackCleanupMode");
  // A key missing from the table makes operator[] insert an empty name, which fails the comparison
  // rather than ending the test.
  EXPECT_EQ(byKey["wireguardKeepAlive"], "WireguardPersistentKeepAlive");
  EXPECT_EQ(byKey["flowLogsLumivaleServer"], "FlowLogsLumivaleServer");
  EXPECT_EQ(byKey["externalNodesList"], "ExternalNodesCIDRList");
}

// A configuration with every field set writes every key in table order, matches the golden
// bytes and reads back equal.
TEST(TovakConfigurationJson, FullConfigurationRoundTrips) {
  const TovakConfiguration config = FullTovakConfiguration();
  const std::string text = EncodeJsonOrFail(config);
  // The newline is added for the golden file alone; the encoder's text is used without it
  // everywhere below.
  EXPECT_GOLDEN(kFullGolden, text + "\n");

  const std::string specText = EncodeJsonOrFail(config.spec);
  std::vector<std::string> tableKeys;
  for (const TovakConfigurationField& field : kTovakConfigurationFields) {
    tableKeys.emplace_back(field.key);
  }
  // Empty fields are left out of the text, so equality here also shows that the full spec sets
  // every field. A new table row fails at this point until the full spec gives it a value.
  EXPECT_EQ(KeysOf(specText), tableKeys);

  auto back = json::Decode<TovakConfiguration>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(*back == config);
  // Encoding the decoded value again also catches a difference that the equality operator might
  // not see.
  EXPECT_EQ(EncodeJsonOrFail(*back), text);
}

// One spec and its exact JSON text. The text serves both as the expected output and as the input
// for decoding, so it must be in the form the encoder writes, with keys in table order.
struct SpecCase {
  std::string_view name;
  TovakConfigurationSpec spec;
  std::string_view json;
};

std::vector<SpecCase> SpecCases() {
  std::vector<SpecCase> cases;
  cases.push_back({"empty", {}, "{}"});
  {
    TovakConfigurationSpec s;
    // Three kinds of empty value that leave no key behind: a plain list, an empty text and an
    // absent optional. The cases below show the contrast, where a present optional is written even
    // though its content is empty.
    s.healthTimeoutOverrides = {};
    s.logPrefix = "";
    s.bpfAttachType = std::nullopt;
    cases.push_back({"plain list and texts empty", s, "{}"});
  }
  {
    TovakConfigurationSpec s;
    s.ipv6Support = false;
    cases.push_back({"ipv6Support false", s, R"({"ipv6Support":false})"});
  }
  {
    TovakConfigurationSpec s;
    s.failsafeInboundHostPorts = std::vector<ProtoPort>{};
    cases.push_back({"failsafe ports present and empty", s, R"({"failsafeInboundHostPorts":[]})"});
  }
  {
    TovakConfigurationSpec s;
    // Protocol and net are empty and left out, whereas port has no omit-empty option and is
    // written whatever its value.
    s.failsafeOutboundHostPorts = std::vector<ProtoPort>{ProtoPort{.port = 22}};
    cases.push_back({"port only", s, R"({"failsafeOutboundHostPorts":[{"port":22}]})"});
  }
  {
    TovakConfigurationSpec s;
    // Presence alone decides whether these are written. Testing the contained value for emptiness
    // instead would turn an explicit 0 or "" into an unset field after a round trip.
    s.metadataPort = 0;
    s.healthHost = "";
    s.bpfLogFilters = std::map<std::string, std::string>{};
    s.bpfDSROptoutCIDRs = std::vector<std::string>{};
    cases.push_back({"present zero values", s,
                     R"({"metadataPort":0,"healthHost":"","bpfLogFilters":{},"bpfDSROptoutCIDRs":[]})"});
  }
  {
    // Durations are written in Go's form: 90s becomes "1m30s", 1500ms becomes "1.5s", and 24h
    // keeps its zero parts as "24h0m0s". The health override is assigned last but appears before
    // usageReportingInterval, since output follows the table and not the order of assignment.
    TovakConfigurationSpec s;
    s.routeRefreshInterval = meta::Duration{90s};
    s.iptablesLockProbeInterval = meta::Duration{50ms};
    s.reportingTTL = meta::Duration{1500ms};
    s.usageReportingInterval = meta::Duration{24h};
    s.bpfKubeProxyMinSyncPeriod = meta::Duration{0s};
    s.healthTimeoutOverrides = {{"CalculationGraph", {1h + 30min}}};
    cases.push_back({"durations", s,
                     R"({"routeRefreshInterval":"1m30s","iptablesLockProbeInterval":"50ms","reportingTTL":"1.5s",)"
                     R"("healthTimeoutOverrides":[{"name":"CalculationGraph","timeout":"1h30m0s"}],)"
                     R"("usageReportingInterval":"24h0m0s","bpfKubeProxyMinSyncPeriod":"0s"})"});
  }
  {
    TovakConfigurationSpec s;
    s.iptablesBackend = IptablesBackend::kNFT;
    s.bpfConntrackCleanupMode = BPFConntrackMode::kBPFProgram;
    // Only one of the eight timers is set, so the nested object holds a single key; the other
    // seven are absent and left out.
    s.bpfConntrackTimeouts = BPFConntrackTimeouts{.tcpFinsSeen = "Auto"};
    s.routeTableRanges = RouteTableRanges{{1, 250}, {260, 300}};
    // A present range with both bounds 0 is still written in full, because min and max are not
    // marked to be omitted when empty.
    s.routeTableRange = RouteTableRange{};
    s.istioDSCPMark = DSCP::FromName("AF11");
    s.bpfPSNATPorts = Port{20000, 29999, ""};
    // A port range is written as the string "30000:32767" and a single port as the number 80, so
    // one list can mix both JSON types.
    s.kubeNodePortRanges = std::vector<Port>{Port{30000, 32767, ""}, Port::Single(80)};
    cases.push_back({"nested records and enums", s,
                     R"({"iptablesBackend":"NFT","kubeNodePortRanges":["30000:32767",80],)"
                     R"("bpfConntrackMode":"BPFProgram","bpfConntrackTimeouts":{"tcpFinsSeen":"Auto"},)"
                     R"("bpfPSNATPorts":"20000:29999","istioDSCPMark":"AF11",)"
                     R"("routeTableRanges":[{"min":1,"max":250},{"min":260,"max":300}],)"
                     R"("routeTableRange":{"min":0,"max":0}})"});
  }
  return cases;
}

// Each spec writes exactly its expected text (absent optionals left out, present ones written
// even when empty) and reads back equal, absent and empty kept apart.
TEST(TovakConfigurationJson, SpecForms) {
  for (const SpecCase& c : SpecCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeJsonOrFail(c.spec), c.json);
    // Decoding starts from the expected text and not from the text just encoded, so a mistake
    // shared by writer and reader cannot cancel itself out.
    auto back = json::Decode<TovakConfigurationSpec>(c.json);
    ASSERT_TRUE(back) << back.error();
    // Empty plain lists and texts are left out, so they read back as their zero values.
    EXPECT_EQ(EncodeJsonOrFail(*back), c.json);
  }
  // A missing key and an explicit null both give an absent list, while [] gives a present, empty
  // one. The difference matters for the failsafe ports, where an empty list means that no port is
  // opened.
  auto absent = json::Decode<TovakConfigurationSpec>("{}");
  auto empty = json::Decode<TovakConfigurationSpec>(R"({"failsafeInboundHostPorts":[]})");
  auto null = json::Decode<TovakConfigurationSpec>(R"({"failsafeInboundHostPorts":null})");
  ASSERT_TRUE(absent && empty && null);
  EXPECT_FALSE(absent->failsafeInboundHostPorts.has_value());
  ASSERT_TRUE(empty->failsafeInboundHostPorts.has_value());
  EXPECT_TRUE(empty->failsafeInboundHostPorts->empty());
  EXPECT_FALSE(null->failsafeInboundHostPorts.has_value());
  EXPECT_FALSE(*absent == *empty);
}

// Go's encoding/json, given each of our texts for the same structure, writes the same bytes.
TEST(TovakConfigurationJson, MatchesGo) {
  NEROVA_REQUIRE_GO();
  // The reference reads one configuration a line: the cases have no type.
  std::vector<tests::GoJsonCase> cases = {
      {.type = "", .json = EncodeJsonOrFail(FullTovakConfiguration()), .name = "full configuration"}};
  for (const SpecCase& c : SpecCases()) {
    TovakConfiguration config;
    // Only the spec is filled in, so the comparison with Go also covers how unset type and object
    // metadata are written.
    config.spec = c.spec;
    cases.push_back({.type = "", .json = EncodeJsonOrFail(config), .name = std::string(c.name)});
  }
  tests::ExpectGoWritesSameJson(
      {kReference, "platform/k8s/meta/testdata/meta_types.go", "api/numorstring/testdata/numorstring_types.go"}, cases);
}

// Reading is lenient where Go is: keys match without regard to case, unknown keys are ignored,
// enumeration values outside their set are kept as written; a wrong type names the field.
TEST(TovakConfigurationJson, Reading) {
  auto spec = json::Decode<TovakConfigurationSpec>(
      R"({"IPV6SUPPORT":true,"unknownSetting":1,"nftablesMode":"Sometimes","bpfKubeProxyHealthzPort":0,)"
      R"("bpfLogFilters":{"all":"tcp"},"wireguardKeepAlive":"25s"})");
  ASSERT_TRUE(spec) << spec.error();
  EXPECT_EQ(spec->ipv6Support, true);
  // "Sometimes" is not among the values of NFTablesMode, yet decoding succeeds and keeps it for
  // validation to report.
  EXPECT_EQ(spec->nftablesMode, std::string_view("Sometimes"));
  EXPECT_EQ(spec->bpfKubeProxyHealthzPort, 0);
  using Filters = decltype(spec->bpfLogFilters);
  // The expected map is wrapped in the member's own type, so the comparison requires the field to
  // be present as well as equal.
  EXPECT_EQ(spec->bpfLogFilters, Filters(std::map<std::string, std::string>{{"all", "tcp"}}));
  EXPECT_EQ(spec->wireguardPersistentKeepAlive, meta::Duration{25s});

  struct BadCase {
    std::string_view text, field;
  };
  // One example for each kind of mismatch: an object in place of a list, a duration without a
  // unit, a number in place of a text, and a text in place of a number.
  constexpr BadCase kBad[] = {
      {R"({"failsafeInboundHostPorts":{}})", "failsafeInboundHostPorts"},
      {R"({"routeRefreshInterval":"90"})", "routeRefreshInterval"},
      {R"({"bpfConntrackMode":5})", "bpfConntrackMode"},
      {R"({"vxlanVNI":"4096"})", "vxlanVNI"},
  };
  for (const BadCase& c : kBad) {
    SCOPED_TRACE(c.text);
    auto bad = json::Decode<TovakConfigurationSpec>(c.text);
    ASSERT_FALSE(bad);
    // Only the field's key is looked for, which leaves the rest of the error wording free to
    // change.
    EXPECT_NE(bad.error().Message().find(c.field), std::string::npos) << bad.error();
  }
}

// A copy shares nothing with its source: changing every list, map and nested record of the
// copy leaves the source as it was.
TEST(TovakConfiguration, DeepCopyIsIndependent) {
  const TovakConfiguration source = FullTovakConfiguration();
  // The text is taken before any change to the copy, so shared storage would show up as a
  // difference when the source is encoded again.
  const std::string before = EncodeJsonOrFail(source);
  std::unique_ptr<TovakConfiguration> copy = DeepCopy(&source);
  ASSERT_NE(copy, nullptr);
  // The edits reach different kinds of storage: clearing, changing and growing lists, erasing from
  // a map, and altering or resetting nested optionals. A copy that was shallow for just one of
  // them would alter the source.
  TovakConfigurationSpec& s = copy->spec;
  s.failsafeInboundHostPorts->clear();
  s.failsafeOutboundHostPorts->front().port = 1;
  s.bpfLogFilters->erase("all");
  s.bpfConntrackTimeouts->icmpTimeout.reset();
  s.routeTableRanges->push_back({1, 2});
  s.routeTableRange->max = 7;
  s.kubeNodePortRanges->front().portName = "changed";
  s.healthTimeoutOverrides.clear();
  s.istioDSCPMark->strVal = "CS1";
  s.bpfDSROptoutCIDRs.reset();
  copy->metadata.name = "node.worker-1";
  EXPECT_EQ(EncodeJsonOrFail(source), before);
  // Guards against an empty proof: if the edits had not changed the copy, the unchanged source
  // would say nothing.
  EXPECT_FALSE(*copy == source);
  // A null source gives a null copy. The type is spelled out because it cannot be deduced from
  // nullptr.
  EXPECT_EQ(DeepCopy<TovakConfiguration>(nullptr), nullptr);
}

// The designated table count adds max - min + 1 over the ranges, without checking them.
TEST(RouteTableRanges, NumDesignatedTables) {
  struct Case {
    RouteTableRanges ranges;
    int64_t want;
  };
  // In the first case 1 to 250 gives 250 and 260 to 300 gives 41, together 291. The reversed range
  // 10 to 5 gives -4, and 1 to 3 adds 3, leaving -1. The full 64-bit range holds 2^64 indexes,
  // which wraps to 0. In the last case 2^63 + 1 read as a signed number is the minimum plus 1.
  const Case kCases[] = {
      {{{1, 250}, {260, 300}}, 291},
      {{}, 0},
      {{{5, 5}}, 1},
      {{{10, 20}, {15, 25}}, 22},  // overlapping ranges are counted twice
      {{{10, 9}}, 0},
      {{{10, 5}, {1, 3}}, -1},  // a reversed range subtracts
      // Extreme bounds from a stored resource wrap around instead of overflowing.
      {{{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}}, 0},
      {{{0, std::numeric_limits<int64_t>::max()}, {1, 1}}, std::numeric_limits<int64_t>::min() + 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.want));
    EXPECT_EQ(NumDesignatedTables(c.ranges), c.want);
  }
}

}  // namespace
}  // namespace nerova::api
