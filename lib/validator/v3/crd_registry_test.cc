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

// Switches the layer on over the embedded files for one test, and off after it.
class SchemaLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCRDValidationEnabled(false);
    SetCRDValidationEnabled(true);
  }
  void TearDown() override { SetCRDValidationEnabled(false); }
};

TEST(EmbeddedDefinitions, OneFilePerStoredKindInNameOrder) {
  auto crds = internal::AllCRDs(internal::EmbeddedCRDSource());
  ASSERT_TRUE(crds) << crds.error().Message();
  ASSERT_EQ(crds->size(), 22u);
  std::vector<std::string> kinds;
  for (const crd::CustomResourceDefinition& d : *crds) {
    kinds.push_back(d.names.kind);
    EXPECT_EQ(d.group, "nerova.dev");
    EXPECT_EQ(d.names.listKind, d.names.kind + "List");
    ASSERT_EQ(d.versions.size(), 1u);
    EXPECT_EQ(d.versions[0].name, "v3");
    EXPECT_TRUE(d.versions[0].served && d.versions[0].storage);
    const bool namespaced = d.names.kind == "NetworkPolicy" || d.names.kind == "NetworkSet" ||
                            d.names.kind == "StagedNetworkPolicy" || d.names.kind == "StagedKubernetesNetworkPolicy";
    EXPECT_EQ(d.scope, namespaced ? "Namespaced" : "Cluster") << d.names.kind;
    const bool status = d.names.kind == "IPPool" || d.names.kind == "Tier" || d.names.kind == "NerovaNodeStatus" ||
                        d.names.kind == "KubeControllersConfiguration";
    EXPECT_EQ(d.versions[0].statusSubresource, status) << d.names.kind;
    auto schema = crd::ConvertSchema(*d.versions[0].openAPIV3Schema);
    ASSERT_TRUE(schema) << d.names.kind << ": " << schema.error().Message();
    EXPECT_TRUE(crd::Structural(*schema)) << d.names.kind;
  }
  EXPECT_EQ(kinds.front(), "BGPConfiguration");
  EXPECT_EQ(kinds.back(), "TovakConfiguration");
  for (const char* absent : {"Profile", "WorkloadEndpoint", "Node", "LiveMigration"}) {
    EXPECT_EQ(std::find(kinds.begin(), kinds.end(), absent), kinds.end()) << absent;
  }
}

TEST_F(SchemaLayer, FillsAPoolsDefaultsOnlyWhileOn) {
  api::IPPool pool{.metadata = {.name = "pool"}, .spec = {.cidr = "10.0.0.0/16"}};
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
  const api::Profile profileBefore = profile;
  ASSERT_OK(Validate(profile));
  EXPECT_EQ(profile, profileBefore);
  apis::internalapi::WorkloadEndpoint wep;
  wep.metadata.name = "wep";
  wep.spec.interfaceName = "cali0";
  const auto wepBefore = wep;
  ASSERT_OK(Validate(wep));
  EXPECT_EQ(wep, wepBefore);
}

// The schema's findings carry the landed check tables' wording, path first.
TEST_F(SchemaLayer, LimitsAndEnumerationsOfEachKind) {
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
    rule.operations = std::vector<api::BGPFilterOperation>{{.addCommunity = api::BGPFilterAddCommunity{.value = "1:1"},
                                                            .setPriority = api::BGPFilterSetPriority{.value = 5}}};
    filter.spec.exportV4 = std::vector<api::BGPFilterRuleV4>{rule};
    cases.push_back({"two actions in one operation", Validate(filter), "spec.exportV4[0].operations[0]",
                     "spec.exportV4[0].operations[0] in body should have at most 1 properties"});
  }
  {
    api::GlobalNetworkPolicy policy{.metadata = {.name = "p"}};
    api::Rule rule{.action = "Allow"};
    rule.source.serviceAccounts = api::ServiceAccountMatch{.names = std::vector<std::string>{"Build_Bot"}};
    policy.spec.ingress = std::vector<api::Rule>{rule};
    cases.push_back({"a service-account name that is no dotted name", Validate(policy),
                     "spec.ingress[0].source.serviceAccounts.names[0]",
                     "spec.ingress[0].source.serviceAccounts.names[0] in body should match "
                     "'^[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*$'"});
  }
  for (const Case& c : cases) {
    const std::vector<errors::ErroredField> fields = FieldsOf(c.result);
    const auto it = std::find_if(fields.begin(), fields.end(), [&](const errors::ErroredField& f) {
      return f.name == c.path && f.reason == c.reason;
    });
    EXPECT_NE(it, fields.end()) << c.name << ": " << (c.result ? "passed" : c.result.error().Message());
  }
}

// A community is two numbers of 16 bits or three of 32 bits, joined by colons.
TEST_F(SchemaLayer, BGPFilterCommunitiesKeepTheirNumbersInRange) {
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
      EXPECT_TRUE(result) << c.name << ": " << result.error().Message();
      continue;
    }
    const std::vector<errors::ErroredField> fields = FieldsOf(result);
    const auto it = std::find_if(fields.begin(), fields.end(),
                                 [&](const errors::ErroredField& f) { return f.name == c.path; });
    ASSERT_NE(it, fields.end()) << c.name << ": " << (result ? "passed" : result.error().Message());
    EXPECT_EQ(it->reason, c.reason) << c.name;
  }
}

// The definitions' defaults give the objects the C++ default functions give.
// Objects that reach the registry in generic form name their missing required fields; defaults
// are filled in before the check.
TEST(EmbeddedDefinitions, RequiredFieldsOfGenericObjects) {
  CRDSchemaRegistry registry(internal::EmbeddedCRDSource());
  struct Case {
    std::string kind;
    std::string object;
    std::vector<std::string> missing;
  };
  const std::vector<Case> cases = {
      {"BlockAffinity", R"({"metadata":{},"spec":{"cidr":"10.0.0.0/26"}})", {"spec.node", "spec.state"}},
      {"IPAMBlock", R"({"metadata":{},"spec":{"cidr":"10.0.0.0/26","allocations":[],"unallocated":[],"attributes":[]}})",
       {"spec.strictAffinity"}},
      {"IPAMConfiguration", R"({"metadata":{},"spec":{}})", {}},
      {"IPAMHandle", R"({"metadata":{},"spec":{"block":{}}})", {"spec.handleID"}},
      {"IPPool", R"({"spec":{}})", {"metadata", "spec.cidr"}},
  };
  for (const Case& c : cases) {
    auto generic = crd::ParseJson(c.object);
    ASSERT_OK(generic);
    std::vector<std::string> missing;
    for (const platform::k8s::field::FieldError& error : registry.DefaultAndValidate(c.kind, *generic, nullptr)) {
      EXPECT_EQ(error.type, platform::k8s::field::ErrorType::kRequired) << c.kind << ": " << error.detail;
      missing.push_back(error.path);
    }
    std::sort(missing.begin(), missing.end());
    EXPECT_EQ(missing, c.missing) << c.kind;
  }
}

TEST(EmbeddedDefinitions, DefaultsEqualTheDefaultFunctions) {
  CRDSchemaRegistry registry(internal::EmbeddedCRDSource());
  auto defaulted = [&](std::string_view kind, std::string_view object) {
    auto generic = crd::ParseJson(object);
    EXPECT_TRUE(generic);
    EXPECT_TRUE(registry.DefaultAndValidate(kind, *generic, nullptr).empty()) << kind;
    return crd::ToJson(*generic);
  };
  {
    auto pool = json::Decode<api::IPPool>(defaulted("IPPool", R"({"metadata":{},"spec":{"cidr":"10.0.0.0/16"}})"));
    ASSERT_TRUE(pool);
    api::IPPoolSpec expected{.cidr = "10.0.0.0/16"};
    api::SetIPPoolDefinitionDefaults(expected);
    EXPECT_EQ(pool->spec, expected);
  }
  {
    auto config = json::Decode<api::IPAMConfiguration>(defaulted("IPAMConfiguration", R"({"metadata":{},"spec":{}})"));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->spec, api::IPAMConfigurationDefinitionDefaults());
  }
  {
    auto kcc = json::Decode<api::KubeControllersConfiguration>(defaulted(
        "KubeControllersConfiguration",
        R"({"metadata":{},"spec":{"controllers":{"loadBalancer":{},"migration":{}}},"status":{"runningConfig":{"controllers":{"loadBalancer":{}}}}})"));
    ASSERT_TRUE(kcc);
    api::KubeControllersConfigurationSpec expected;
    expected.controllers.loadBalancer.emplace();
    expected.controllers.migration.emplace();
    api::ApplySchemaDefaults(expected);
    EXPECT_EQ(kcc->spec, expected);
    api::KubeControllersConfigurationSpec running;
    running.controllers.loadBalancer.emplace();
    api::ApplySchemaDefaults(running);
    ASSERT_TRUE(kcc->status.runningConfig);
    EXPECT_EQ(*kcc->status.runningConfig, running);
  }
  {
    auto tier = json::Decode<api::Tier>(defaulted("Tier", R"({"metadata":{},"spec":{}})"));
    ASSERT_TRUE(tier);
    api::TierSpec expected;
    api::ApplySchemaDefaults(expected);
    EXPECT_EQ(tier->spec, expected);
  }
  {
    auto policy = json::Decode<api::StagedGlobalNetworkPolicy>(defaulted("StagedGlobalNetworkPolicy", R"({"metadata":{},"spec":{}})"));
    ASSERT_TRUE(policy);
    api::StagedGlobalNetworkPolicySpec expected;
    api::ApplySchemaDefaults(expected);
    EXPECT_EQ(policy->spec, expected);
  }
  {
    auto config = json::Decode<api::BGPConfiguration>(defaulted("BGPConfiguration", R"({"metadata":{},"spec":{}})"));
    ASSERT_TRUE(config);
    EXPECT_EQ(config->spec.logSeverityScreen, "Info");
    EXPECT_EQ(config->spec.programClusterRoutes, "EnabledNoEncapOnly");
    EXPECT_EQ(config->spec.serviceLoadBalancerAggregation, "Enabled");
  }
}

CRDFile File(std::string name, std::string text) { return {.name = std::move(name), .text = std::move(text)}; }

std::string Definition(std::string_view kind, std::string_view specSchema) {
  return fmt::format(R"(apiVersion: apiextensions.k8s.io/v1
kind: CustomResourceDefinition
spec:
  group: nerova.dev
  names: {{kind: {0}, plural: x}}
  scope: Cluster
  versions:
  - name: v3
    served: true
    storage: true
    schema:
      openAPIV3Schema:
        type: object
        properties:
          spec: {1}
)",
                     kind, specSchema);
}

TEST(CRDSchemaRegistry, LoadsOnceAndCompilesEachKindOnce) {
  int listed = 0;
  CRDSchemaRegistry registry([&]() -> Result<std::vector<CRDFile>> {
    ++listed;
    return std::vector<CRDFile>{
        File("b.yaml", Definition("Pool", "{type: object, properties: {mode: {type: string, default: Never}}}")),
        File("notes.txt", "not a definition"),
        {.name = "sub.yaml", .text = "", .directory = true},
        File("a.yaml", Definition("Pool", "{type: object, properties: {mode: {type: string, default: Old}}}"))};
  });
  EXPECT_FALSE(registry.Compiled("Pool"));
  crd::Value object = *crd::ParseJson(R"({"spec":{}})");
  EXPECT_TRUE(registry.DefaultAndValidate("Pool", object, nullptr).empty());
  EXPECT_EQ(crd::ToJson(object), R"({"spec":{"mode":"Never"}})") << "a later file of a kind replaces an earlier one";
  EXPECT_TRUE(registry.Compiled("Pool"));
  crd::Value other = *crd::ParseJson(R"({"spec":{}})");
  EXPECT_TRUE(registry.DefaultAndValidate("Other", other, nullptr).empty());
  EXPECT_EQ(listed, 1);
  EXPECT_EQ(registry.Loads(), 1);
}

TEST(CRDSchemaRegistry, FailuresOfTheSourceAndOfSchemas) {
  struct Case {
    std::string name;
    std::vector<CRDFile> files;
    std::string loadError;     // every call gives it
    bool defaulted;            // the kind's defaults still apply
    bool validated;            // the kind's schema still refuses a mistyped mode
  };
  const std::string good = "{type: object, properties: {mode: {type: string, default: Never}}}";
  const std::vector<Case> cases = {
      {"corrupt file", {File("a.yaml", "spec: [unclosed\n")}, "failed to load CRDs: failed to unmarshal CRD a.yaml: ", false, false},
      {"unconvertible schema", {File("a.yaml", Definition("Pool", "{type: object, properties: [mode]}"))}, "", false, false},
      {"non-structural schema",
       {File("a.yaml", Definition("Pool", "{type: object, properties: {mode: {type: string, default: Never}, free: {}}}"))},
       "", false, true},
      {"good schema", {File("a.yaml", Definition("Pool", good))}, "", true, true},
  };
  for (const Case& c : cases) {
    CRDSchemaRegistry registry([files = c.files]() -> Result<std::vector<CRDFile>> { return files; });
    for (int call = 0; call < 2; ++call) {
      crd::Value object = *crd::ParseJson(R"({"spec":{}})");
      platform::k8s::field::ErrorList errors = registry.DefaultAndValidate("Pool", object, nullptr);
      if (!c.loadError.empty()) {
        ASSERT_EQ(errors.size(), 1u) << c.name;
        EXPECT_EQ(errors[0].type, platform::k8s::field::ErrorType::kInternal);
        EXPECT_TRUE(errors[0].path.empty());
        EXPECT_TRUE(errors[0].detail.starts_with(c.loadError)) << errors[0].detail;
        continue;
      }
      EXPECT_TRUE(errors.empty()) << c.name;
      EXPECT_EQ(object.Find("spec")->Find("mode") != nullptr, c.defaulted) << c.name;
      crd::Value mistyped = *crd::ParseJson(R"({"spec":{"mode":5}})");
      EXPECT_EQ(!registry.DefaultAndValidate("Pool", mistyped, nullptr).empty(), c.validated) << c.name;
    }
    EXPECT_EQ(registry.Loads(), 1) << c.name;
  }
  CRDSchemaRegistry unreadable([]() -> Result<std::vector<CRDFile>> { return Error::New("gone"); });
  crd::Value object = *crd::ParseJson("{}");
  const auto errors = unreadable.DefaultAndValidate("Pool", object, nullptr);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].detail, "failed to load CRDs: failed to read embedded CRD directory: gone");
}

TEST(EmbeddedDefinitions, RulesTableAttachesToTheNodesItNames) {
  const std::string spec =
      "{type: object, properties: {uses: {type: array, items: {type: string}}, mode: {type: string, "
      "x-kubernetes-validations: [{rule: own, message: m, reason: FieldValueInvalid}]}}}";
  auto attached = [&](std::string table) {
    return internal::AllCRDs([&]() -> Result<std::vector<CRDFile>> {
      return std::vector<CRDFile>{File("a.yaml", Definition("Pool", spec)),
                                  File(std::string(internal::kValidationRulesFile), table)};
    });
  };
  auto crds = attached(R"yaml(Pool:
  ".":
    - {rule: "has(self.spec)", message: "root", reason: FieldValueRequired}
  "spec.mode":
    - {rule: "self != 'x'", message: "mode", reason: FieldValueForbidden}
  "spec.uses[*]":
    - {rule: "size(self) > 0", message: "use", reason: FieldValueInvalid}
)yaml");
  ASSERT_OK(crds);
  ASSERT_EQ(crds->size(), 1u) << "the table is not a definition";
  auto schema = crd::ConvertSchema(*(*crds)[0].versions[0].openAPIV3Schema);
  ASSERT_OK(schema);
  auto messages = [](const crd::Schema* node) {
    std::vector<std::string> out;
    for (const crd::ValidationRule& rule : node->validations) {
      out.push_back(rule.message + "/" + rule.reason);
    }
    return out;
  };
  const crd::Schema* specNode = (*schema)->Property("spec");
  EXPECT_EQ(messages(schema->get()), (std::vector<std::string>{"root/FieldValueRequired"}));
  EXPECT_EQ(messages(specNode->Property("mode")),
            (std::vector<std::string>{"m/FieldValueInvalid", "mode/FieldValueForbidden"}))
      << "the file's own rules come first";
  EXPECT_EQ(messages(specNode->Property("uses")->items.get()), (std::vector<std::string>{"use/FieldValueInvalid"}));

  ASSERT_OK(attached("{}"));
  for (const auto& [table, error] : std::vector<std::pair<std::string, std::string>>{
           {"Other: {spec: []}", "Other: no definition of that kind"},
           {R"(Pool: {"spec.missing": []})", "Pool: no schema node at spec.missing"},
           {R"(Pool: {"spec.mode[*]": []})", "Pool: no schema node at spec.mode[*]"},
           {R"(Pool: {"spec": [{message: m}]})", "Pool spec: a rule needs its expression under \"rule\""},
           {"[1]", "expected kinds mapped to schema paths"},
       }) {
    auto failed = attached(table);
    ASSERT_FALSE(failed) << table;
    EXPECT_NE(failed.error().Message().find(error), std::string::npos) << failed.error().Message();
    EXPECT_TRUE(failed.error().Message().starts_with("failed to attach the rules of validations.yaml"))
        << failed.error().Message();
  }
}

TEST_F(SchemaLayer, SwitchingOnTwiceKeepsTheRegistryAndOffThenOnReloads) {
  api::Tier tier{.metadata = {.name = "t"}};
  tier.spec.order = 5;
  ASSERT_OK(Validate(tier));
  auto first = std::dynamic_pointer_cast<const CRDSchemaRegistry>(internal::CurrentSchemaRegistry());
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->Compiled("Tier"));
  SetCRDValidationEnabled(true);
  EXPECT_EQ(internal::CurrentSchemaRegistry(), first);
  SetCRDValidationEnabled(false);
  SetCRDValidationEnabled(true);
  auto second = std::dynamic_pointer_cast<const CRDSchemaRegistry>(internal::CurrentSchemaRegistry());
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->Loads(), 0) << "nothing is loaded before first use";
  EXPECT_FALSE(second->Compiled("Tier"));
  ASSERT_OK(Validate(tier));
  EXPECT_EQ(second->Loads(), 1);
  EXPECT_EQ(tier.spec.defaultAction, "Deny");
}

TEST_F(SchemaLayer, AnObjectWithoutKindIsFoundByItsRecordName) {
  api::IPPool pool{.metadata = {.name = "p"}, .spec = {.cidr = "10.0.0.0/16"}};
  pool.typeMeta.kind = "";
  ASSERT_OK(Validate(pool));
  EXPECT_EQ(pool.spec.ipipMode, "Never");
  // A kind naming another record's type is not mistaken for that record.
  api::IPPool mislabelled{.metadata = {.name = "p"}, .spec = {.cidr = "10.0.0.0/16"}};
  mislabelled.typeMeta.kind = "Tier";
  ASSERT_OK(Validate(mislabelled));
  EXPECT_EQ(mislabelled.spec.ipipMode, "");
}

}  // namespace
}  // namespace nerova::validator::v3
