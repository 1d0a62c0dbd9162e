// The schema layer over the embedded definitions while it is switched on: defaults, limits and
// enumerations of each kind, the agent configuration's fields, and switching it on and off.

#include "api/bgp_configuration.h"
#include "api/bgp_filter.h"
#include "api/ipam.h"
#include "api/ippool.h"
#include "api/kube_controllers_configuration.h"
#include "api/network_policy.h"
#include "api/network_set.h"
#include "api/profile.h"
#include "api/tier.h"
#include "api/tovak_configuration.h"
#include "lib/apis/internalapi/workload_endpoint.h"
#include "lib/std/json/json.h"
#include "lib/validator/v3/crd_registry_internal.h"
#include "lib/validator/v3/validator.h"
#include "lib/validator/v3/validator_testing.h"
#include "tests/support/results.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace nerova::validator::v3 {
namespace {

namespace crd = platform::crd;
namespace json = stdx::json;
using internal::CRDFile;
using internal::CRDSchemaRegistry;

using testing::FieldsOf;
using testing::SchemaLayer;

// Validate writes defaults into the object it is handed, so one pool shows both states: blank
// modes after the pass with the layer off, then the schema's defaults after the pass with it on.
// The profile and the workload endpoint that follow come through the layer unchanged.
TEST_F(SchemaLayer, FillsAPoolsDefaultsOnlyWhileOn) {
  api::IPPool pool{.metadata = {.name = "pool"}, .spec = {.cidr = "10.0.0.0/16"}};
  // The pass with the layer off has to come first: once the defaults are in the pool they stay
  // there, and the blank fields could no longer be observed.
  SetCRDValidationEnabled(false);
  ASSERT_OK(Validate(pool));
  EXPECT_EQ(pool.spec.vxlanMode, "");
  EXPECT_FALSE(pool.spec.assignmentMode);

  SetCRDValidationEnabled(true);
  ASSERT_OK(Validate(pool));
  EXPECT_EQ(pool.spec.vxlanMode, "Never");
  EXPECT_EQ(pool.spec.ipipMode, "Never");
  EXPECT_EQ(pool.spec.nodeSelector, "all()");
  EXPECT_EQ(pool.spec.assignmentMode, "Automatic");
  EXPECT_EQ(pool.metadata.name, "pool");

  api::Profile profile{.metadata = {.name = "p"}};
  // Copied before the call, because Validate may change its argument. Comparing whole records also
  // catches a change in fields this test does not name.
  const api::Profile profileBefore = profile;
  ASSERT_OK(Validate(profile));
  EXPECT_EQ(profile, profileBefore);
  apis::internalapi::WorkloadEndpoint wep;
  wep.metadata.name = "wep";
  // An empty interface name is refused by the field rules, and ASSERT_OK would then end the test
  // before the comparison.
  wep.spec.interfaceName = "cali0";
  const auto wepBefore = wep;
  ASSERT_OK(Validate(wep));
  EXPECT_EQ(wep, wepBefore);
}

// The schema's findings carry the landed check tables' wording, path first.
TEST_F(SchemaLayer, LimitsAndEnumerationsOfEachKind) {
  // The result is computed while the table is being filled, so an object can end with its block;
  // the loop below needs just the stored result, the path and the reason.
  struct Case {
    std::string name;
    Result<void> result;
    std::string path;
    std::string reason;
  };
  std::vector<Case> cases;
  {
    api::IPPool pool{.metadata = {.name = "p"}, .spec = {.cidr = "10.0.0.0/16", .vxlanMode = "Sometimes"}};
    cases.push_back({"unknown vxlan mode", Validate(pool), "spec.vxlanMode",
                     "spec.vxlanMode in body should be one of [Never Always CrossSubnet]"});
  }
  {
    api::IPPool pool{.metadata = {.name = "p"}, .spec = {.cidr = "10.0.0.0/16", .blockSize = 129}};
    cases.push_back({"block size 129", Validate(pool), "spec.blockSize",
                     "spec.blockSize in body should be less than or equal to 128"});
  }
  {
    api::GlobalNetworkPolicy policy{.metadata = {.name = "p"}};
    policy.spec.ingress = std::vector<api::Rule>(1025, api::Rule{.action = "Allow"});
    cases.push_back({"1,025 rules", Validate(policy), "spec.ingress", "spec.ingress in body should have at most 1024 items"});
  }
  {
    api::NetworkPolicy policy{.metadata = {.name = "p", .namespaceName = "ns"}};
    api::Rule rule{.action = "Allow"};
    rule.source.nets = std::vector<std::string>{"10.0.0.0/8", "10.0.0.0/8"};
    policy.spec.egress = std::vector<api::Rule>{rule};
    cases.push_back({"repeated rule nets", Validate(policy), "spec.egress[0].source.nets",
                     "spec.egress[0].source.nets in body shouldn't contain duplicates"});
  }
  {
    api::GlobalNetworkSet set{.metadata = {.name = "s"}};
    std::vector<std::string> nets;
    // The three low octets spell i in base 256, so no two nets are alike and the length is what
    // gets refused, not a repeat. The last one, i = 100000, is 1 * 65536 + 134 * 256 + 160, which
    // gives 10.1.134.160.
    for (int i = 0; i < 100001; ++i) {
      nets.push_back(fmt::format("10.{}.{}.{}", i >> 16, (i >> 8) & 255, i & 255));
    }
    set.spec.nets = std::move(nets);
    cases.push_back({"100,001 nets", Validate(set), "spec.nets", "spec.nets in body should have at most 100000 items"});
  }
  {
    api::GlobalNetworkSet set{.metadata = {.name = "s"}};
    set.spec.nets = std::vector<std::string>{"10.0.0.1", "10.0.0.1"};
    cases.push_back({"repeated set nets", Validate(set), "spec.nets", "spec.nets in body shouldn't contain duplicates"});
  }
  {
    api::BGPConfiguration config{.metadata = {.name = "default"}};
    config.spec.bindMode = "All";
    cases.push_back({"unknown bind mode", Validate(config), "spec.bindMode",
                     "spec.bindMode in body should be one of [None NodeIP]"});
  }
  {
    api::IPAMConfiguration config{.metadata = {.name = "default"}};
    config.spec.maxBlocksPerHost = 1000001;
    cases.push_back({"too many blocks per host", Validate(config), "spec.maxBlocksPerHost",
                     "spec.maxBlocksPerHost in body should be less than or equal to 1000000"});
  }
  {
    api::BGPFilter filter{.metadata = {.name = "f"}};
    // The address takes 15 characters, the slash 1 and "032" 3, which makes 19. The same address
    // with /32 would just fit, at 18.
    api::BGPFilterRuleV4 rule{.cidr = "100.100.100.100/032", .matchOperator = "Equal", .action = "Accept"};
    filter.spec.exportV4 = std::vector<api::BGPFilterRuleV4>{rule};
    cases.push_back({"a 19-character IPv4 filter cidr", Validate(filter), "spec.exportV4[0].cidr",
                     "spec.exportV4[0].cidr in body should be at most 18 chars long"});
  }
  {
    api::BGPFilter filter{.metadata = {.name = "f"}};
    api::BGPFilterRuleV6 rule{.action = "Accept"};
    rule.communities = api::BGPFilterCommunityMatch{.values = std::vector<std::string>{"65000:1", "65000:2"}};
    filter.spec.importV6 = std::vector<api::BGPFilterRuleV6>{rule};
    cases.push_back({"two community values", Validate(filter), "spec.importV6[0].communities.values",
                     "spec.importV6[0].communities.values in body should have at most 1 items"});
  }
  {
    api::BGPFilter filter{.metadata = {.name = "f"}};
    api::BGPFilterRuleV4 rule{.action = "Accept"};
    // An operation holds its action as a property, so setting addCommunity and setPriority in the
    // same element gives two where one is allowed. The finding therefore names the operation and
    // neither of its fields.
    rule.operations = std::vector<api::BGPFilterOperation>{{.addCommunity = api::BGPFilterAddCommunity{.value = "1:1"},
                                                            .setPriority = api::BGPFilterSetPriority{.value = 5}}};
    filter.spec.exportV4 = std::vector<api::BGPFilterRuleV4>{rule};
    cases.push_back({"two actions in one operation", Validate(filter), "spec.exportV4[0].operations[0]",
                     "spec.exportV4[0].operations[0] in body should have at most 1 properties"});
  }
  {
    api::GlobalNetworkPolicy policy{.metadata = {.name = "p"}};
    api::Rule rule{.action = "Allow"};
    // The upper-case B and the underscore both fall outside the pattern's characters. The path
    // goes down to names[0], since a pattern applies to the item, while the limits on size and
    // repeats above are reported on the list.
    rule.source.serviceAccounts = api::ServiceAccountMatch{.names = std::vector<std::string>{"Build_Bot"}};
    policy.spec.ingress = std::vector<api::Rule>{rule};
    cases.push_back({"a service-account name that is no dotted name", Validate(policy),
                     "spec.ingress[0].source.serviceAccounts.names[0]",
                     "spec.ingress[0].source.serviceAccounts.names[0] in body should match "
                     "'^[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*$'"});
  }
  for (const Case& c : cases) {
    const std::vector<errors::ErroredField> fields = FieldsOf(c.result);
    // Looks for one finding with both the path and the exact reason, and accepts others beside it,
    // because further rules may object to the same object.
    const auto it = std::find_if(fields.begin(), fields.end(), [&](const errors::ErroredField& f) {
      return f.name == c.path && f.reason == c.reason;
    });
    // This expectation can also fail for an object that passed, so the message asks the result
    // before reading its error.
    EXPECT_NE(it, fields.end()) << c.name << ": " << (c.result ? "passed" : c.result.error().Message());
  }
}

// A community is two numbers of 16 bits or three of 32 bits, joined by colons.
TEST_F(SchemaLayer, BGPFilterCommunitiesKeepTheirNumbersInRange) {
  // Both forms are tried at their largest number and one above it: 65535 and 65536 for the pair,
  // 4294967295 and 4294967296 for the triple. "1:065" is refused for its leading zero, as 65
  // itself is in range; "1:2:3:4" and "1" have too many and too few numbers.
  for (const auto& [value, valid] : std::vector<std::pair<std::string, bool>>{
           {"0:0", true},
           {"65535:65535", true},
           {"65536:1", false},
           {"1:065", false},
           {"4294967295:0:4294967295", true},
           {"4294967296:0:1", false},
           {"1:2:3:4", false},
           {"1", false},
       }) {
    api::BGPFilter filter{.metadata = {.name = "f"}};
    api::BGPFilterRuleV4 rule{.action = "Accept"};
    rule.operations =
        std::vector<api::BGPFilterOperation>{{.addCommunity = api::BGPFilterAddCommunity{.value = value}}};
    filter.spec.importV4 = std::vector<api::BGPFilterRuleV4>{rule};
    Result<void> result = Validate(filter);
    const std::vector<errors::ErroredField> fields = result ? std::vector<errors::ErroredField>{} : FieldsOf(result);
    // Counts as a refusal only a pattern finding at the value's own path. Otherwise an error from
    // another rule or field could make an invalid value look caught by the schema.
    const bool refused = std::any_of(fields.begin(), fields.end(), [](const errors::ErroredField& f) {
      return f.name == "spec.importV4[0].operations[0].addCommunity.value" && f.reason.find("should match") != std::string::npos;
    });
    EXPECT_EQ(refused, !valid) << value;
  }
}

// The agent configuration's schema takes its words, ranges and patterns from the field table.
TEST_F(SchemaLayer, AgentConfigurationFieldsFollowTheirTableColumns) {
  using std::chrono::milliseconds;
  using Spec = api::TovakConfigurationSpec;
  struct Case {
    std::string name;
    void (*set)(Spec&);
    std::string path;    // empty: the schema layer finds nothing
    std::string reason;
  };
  // Several numbers lie one past their limit: 65536 against 65535, -2 against -1, 2^32 =
  // 4294967296 against 4294967295. That shift starts from int64_t{1}, since shifting a 32-bit int
  // by 32 places is undefined. The (?i) in a pattern is why "append" and "nft" pass, and the ?
  // after the group admits the empty text. Durations match with the units ms, s, m and h alone:
  // 1,500 milliseconds pass, while 5 microseconds come out in a form that does not match.
  const std::vector<Case> cases = {
      {"a mode word in another case", [](Spec& s) { s.chainInsertMode = "append"; }, "", ""},
      {"an unknown mode word", [](Spec& s) { s.chainInsertMode = "Sideways"; }, "spec.chainInsertMode",
       "spec.chainInsertMode in body should match '^(?i)(Insert|Append)?$'"},
      {"an enumeration type's word in another case", [](Spec& s) { s.iptablesBackend = api::IptablesBackend("nft"); },
       "", ""},
      {"an enumeration type's unknown word", [](Spec& s) { s.iptablesBackend = api::IptablesBackend("Fast"); },
       "spec.iptablesBackend", "spec.iptablesBackend in body should match '^(?i)(Legacy|NFT|Auto)?$'"},
      {"a port above its range", [](Spec& s) { s.metadataPort = 65536; }, "spec.metadataPort",
       "spec.metadataPort in body should be less than or equal to 65535"},
      {"a port at 0 where it may not be", [](Spec& s) { s.wireguardListeningPort = -1; },
       "spec.wireguardListeningPort", "spec.wireguardListeningPort in body should be greater than or equal to 1"},
      {"a mark mask above 32 bits", [](Spec& s) { s.iptablesMarkMask = int64_t{1} << 32; }, "spec.iptablesMarkMask",
       "spec.iptablesMarkMask in body should be less than or equal to 4294967295"},
      {"a runtime setting below -1", [](Spec& s) { s.goGCThreshold = -2; }, "spec.goGCThreshold",
       "spec.goGCThreshold in body should be greater than or equal to -1"},
      {"an address of 46 characters", [](Spec& s) { s.natOutgoingAddress = std::string(46, '1'); },
       "spec.natOutgoingAddress", "spec.natOutgoingAddress in body should be at most 45 chars long"},
      {"eight node-port ranges",
       [](Spec& s) { s.kubeNodePortRanges = std::vector<api::numorstring::Port>(8, api::numorstring::Port::Single(80)); },
       "spec.kubeNodePortRanges", "spec.kubeNodePortRanges in body should have at most 7 items"},
      {"a duration", [](Spec& s) { s.routeRefreshInterval = platform::k8s::meta::Duration{milliseconds(1500)}; }, "",
       ""},
      {"a duration below a millisecond",
       [](Spec& s) { s.routeRefreshInterval = platform::k8s::meta::Duration{std::chrono::microseconds(5)}; },
       "spec.routeRefreshInterval",
       "spec.routeRefreshInterval in body should match '^([0-9]+(\\.[0-9]+)?(ms|s|m|h))*$'"},
      {"a connection-tracking time-out of Auto",
       [](Spec& s) { s.bpfConntrackTimeouts = api::BPFConntrackTimeouts{.tcpFinsSeen = "Auto"}; }, "", ""},
      {"a connection-tracking time-out of Never",
       [](Spec& s) { s.bpfConntrackTimeouts = api::BPFConntrackTimeouts{.tcpFinsSeen = "Never"}; },
       "spec.bpfConntrackTimeouts.tcpFinsSeen",
       "spec.bpfConntrackTimeouts.tcpFinsSeen in body should match '^(([0-9]+(\\.[0-9]+)?(ms|s|m|h))*|Auto)$'"},
  };
  for (const Case& c : cases) {
    api::TovakConfiguration config{.metadata = {.name = "default"}};
    c.set(config.spec);
    Result<void> result = Validate(config);
    if (c.path.empty()) {
      // error() can be read here without a check: gtest evaluates the streamed operands only when
      // the expectation fails, and then the result holds an error.
      EXPECT_TRUE(result) << c.name << ": " << result.error().Message();
      continue;
    }
    const std::vector<errors::ErroredField> fields = FieldsOf(result);
    // Searches by path alone and compares the reason afterwards, so a different wording is printed
    // beside the expected one. With several findings at that path, the first is the one compared.
    const auto it = std::find_if(fields.begin(), fields.end(),
                                 [&](const errors::ErroredField& f) { return f.name == c.path; });
    ASSERT_NE(it, fields.end()) << c.name << ": " << (result ? "passed" : result.error().Message());
    EXPECT_EQ(it->reason, c.reason) << c.name;
  }
}

// Follows one tier through two registries. Switching on again while on keeps the current registry
// and what it has compiled; switching off and on puts a new one in its place, which starts with
// nothing loaded.
TEST_F(SchemaLayer, SwitchingOnTwiceKeepsTheRegistryAndOffThenOnReloads) {
  api::Tier tier{.metadata = {.name = "t"}};
  tier.spec.order = 5;
  // The check of Compiled("Tier") below depends on this call: a definition is loaded on first use,
  // so before it the registry would not have the kind.
  ASSERT_OK(Validate(tier));
  auto first = std::dynamic_pointer_cast<const CRDSchemaRegistry>(internal::CurrentSchemaRegistry());
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->Compiled("Tier"));
  SetCRDValidationEnabled(true);
  EXPECT_EQ(internal::CurrentSchemaRegistry(), first);
  // first still holds the old registry at this point, so the new one cannot be placed at the same
  // address, and comparing the two pointers does tell them apart.
  SetCRDValidationEnabled(false);
  SetCRDValidationEnabled(true);
  auto second = std::dynamic_pointer_cast<const CRDSchemaRegistry>(internal::CurrentSchemaRegistry());
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->Loads(), 0) << "nothing is loaded before first use";
  EXPECT_FALSE(second->Compiled("Tier"));
  ASSERT_OK(Validate(tier));
  // One object validated gives one load, not one for each kind the layer covers.
  EXPECT_EQ(second->Loads(), 1);
  EXPECT_EQ(tier.spec.defaultAction, "Deny");
}

// With the kind blank, the lookup has the record's own name to go by, and an ipipMode of "Never"
// shows that the pool's schema was found that way.
TEST_F(SchemaLayer, AnObjectWithoutKindIsFoundByItsRecordName) {
  api::IPPool pool{.metadata = {.name = "p"}, .spec = {.cidr = "10.0.0.0/16"}};
  pool.typeMeta.kind = "";
  ASSERT_OK(Validate(pool));
  EXPECT_EQ(pool.spec.ipipMode, "Never");
  // A kind naming another record's type is not mistaken for that record.
  api::IPPool mislabelled{.metadata = {.name = "p"}, .spec = {.cidr = "10.0.0.0/16"}};
  mislabelled.typeMeta.kind = "Tier";
  ASSERT_OK(Validate(mislabelled));
  // The empty mode shows that the pool's defaults were not applied: had the lookup ignored the
  // kind and gone by the record, this would read "Never".
  EXPECT_EQ(mislabelled.spec.ipipMode, "");
}

}  // namespace
}  // namespace nerova::validator::v3
