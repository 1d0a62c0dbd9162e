/*
 * Checks the embedded custom resource definitions and the registry that loads, compiles and
 * applies such definitions. The embedded tests read internal::EmbeddedCRDSource, while the
 * registry tests and the rules table test feed small definitions, built by File and Definition,
 * through a lambda source. In a typical test an object is parsed to a generic value,
 * DefaultAndValidate fills in defaults in place and returns field errors, and the value is turned
 * back to JSON or searched for the result. No registry outlives its test, so compiled schemas and
 * load counts don't carry over from one test to another.
 */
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

TEST(EmbeddedDefinitions, OneFilePerStoredKindInNameOrder) {
  auto crds = internal::AllCRDs(internal::EmbeddedCRDSource());
  ASSERT_TRUE(crds) << crds.error().Message();
  // Adding or removing a definition has to be matched here. The check is fatal so that front() and
  // back() below never run on an empty list.
  ASSERT_EQ(crds->size(), 22u);
  std::vector<std::string> kinds;
  for (const crd::CustomResourceDefinition& d : *crds) {
    kinds.push_back(d.names.kind);
    EXPECT_EQ(d.group, "nerova.dev");
    EXPECT_EQ(d.names.listKind, d.names.kind + "List");
    // Stops the test before versions[0] is read, which would be out of bounds for a definition
    // without versions.
    ASSERT_EQ(d.versions.size(), 1u);
    EXPECT_EQ(d.versions[0].name, "v3");
    EXPECT_TRUE(d.versions[0].served && d.versions[0].storage);
    // Kinds not listed are expected to be Cluster scoped, so a new namespaced kind fails here
    // until its name is added.
    const bool namespaced = d.names.kind == "NetworkPolicy" || d.names.kind == "NetworkSet" ||
                            d.names.kind == "StagedNetworkPolicy" || d.names.kind == "StagedKubernetesNetworkPolicy";
    EXPECT_EQ(d.scope, namespaced ? "Namespaced" : "Cluster") << d.names.kind;
    // The comparison works both ways: a listed kind without a status subresource fails, and so
    // does an unlisted kind that has one.
    const bool status = d.names.kind == "IPPool" || d.names.kind == "Tier" || d.names.kind == "NerovaNodeStatus" ||
                        d.names.kind == "KubeControllersConfiguration";
    EXPECT_EQ(d.versions[0].statusSubresource, status) << d.names.kind;
    auto schema = crd::ConvertSchema(*d.versions[0].openAPIV3Schema);
    ASSERT_TRUE(schema) << d.names.kind << ": " << schema.error().Message();
    // Defaults depend on this property: the registry validates with a non-structural schema but
    // doesn't apply its defaults, as FailuresOfTheSourceAndOfSchemas shows.
    EXPECT_TRUE(crd::Structural(*schema)) << d.names.kind;
  }
  // Only the two ends of the name order are compared, so a misplaced kind between them would go
  // unnoticed here.
  EXPECT_EQ(kinds.front(), "BGPConfiguration");
  EXPECT_EQ(kinds.back(), "TovakConfiguration");
  // A kind without a definition gets no errors from DefaultAndValidate, as the kind Other shows
  // further down, so a definition added for one of these would change what is checked.
  for (const char* absent : {"Profile", "WorkloadEndpoint", "Node", "LiveMigration"}) {
    EXPECT_EQ(std::find(kinds.begin(), kinds.end(), absent), kinds.end()) << absent;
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
  // The IPPool object leaves out metadata altogether, which gives a path without the spec prefix.
  // In the other cases an empty metadata object is enough to satisfy the requirement.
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
    // The value is changed by this call, which is why each case parses an object of its own.
    for (const platform::k8s::field::FieldError& error : registry.DefaultAndValidate(c.kind, *generic, nullptr)) {
      EXPECT_EQ(error.type, platform::k8s::field::ErrorType::kRequired) << c.kind << ": " << error.detail;
      missing.push_back(error.path);
    }
    // Sorting makes the test independent of the order in which errors are found. The lists in the
    // table have to be sorted too, as with spec.node before spec.state.
    std::sort(missing.begin(), missing.end());
    EXPECT_EQ(missing, c.missing) << c.kind;
  }
}

TEST(EmbeddedDefinitions, DefaultsEqualTheDefaultFunctions) {
  CRDSchemaRegistry registry(internal::EmbeddedCRDSource());
  // Gives back the defaulted object as JSON, which the blocks below decode into API types. Most of
  // them then compare the whole spec with one that a C++ default function filled in, so a default
  // that differs on either side shows up.
  auto defaulted = [&](std::string_view kind, std::string_view object) {
    auto generic = crd::ParseJson(object);
    EXPECT_TRUE(generic);
    EXPECT_TRUE(registry.DefaultAndValidate(kind, *generic, nullptr).empty()) << kind;
    return crd::ToJson(*generic);
  };
  {
    auto pool = json::Decode<api::IPPool>(defaulted("IPPool", R"({"metadata":{},"spec":{"cidr":"10.0.0.0/16"}})"));
    ASSERT_TRUE(pool);
    // The cidr is set on both sides because it's required and has no default; the remaining fields
    // have to come out equal.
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
    // The empty loadBalancer and migration objects matter: schema defaults inside an optional
    // object are filled in only when that object is present. The status repeats loadBalancer under
    // runningConfig, so defaults are checked at that depth too.
    auto kcc = json::Decode<api::KubeControllersConfiguration>(defaulted(
        "KubeControllersConfiguration",
        R"({"metadata":{},"spec":{"controllers":{"loadBalancer":{},"migration":{}}},"status":{"runningConfig":{"controllers":{"loadBalancer":{}}}}})"));
    ASSERT_TRUE(kcc);
    api::KubeControllersConfigurationSpec expected;
    expected.controllers.loadBalancer.emplace();
    expected.controllers.migration.emplace();
    api::ApplySchemaDefaults(expected);
    EXPECT_EQ(kcc->spec, expected);
    // Migration stays unset here because runningConfig in the JSON has only loadBalancer.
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
    // Here the expected values are written out instead of coming from a default function, so a
    // changed default in the definition has to be repeated here.
    EXPECT_EQ(config->spec.logSeverityScreen, "Info");
    EXPECT_EQ(config->spec.programClusterRoutes, "EnabledNoEncapOnly");
    EXPECT_EQ(config->spec.serviceLoadBalancerAggregation, "Enabled");
  }
}

CRDFile File(std::string name, std::string text) { return {.name = std::move(name), .text = std::move(text)}; }

// Builds a one-version definition from a template in which {0} is the kind, {1} the schema of
// spec, and doubled braces come out as single ones. The schema text should be in one-line flow
// style, because it's inserted after "spec:" without any indentation being added.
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
    // The text file and the directory entry have to be passed over without an error. The two
    // definitions of Pool are listed with b.yaml first on purpose, so that list order and name
    // order disagree.
    return std::vector<CRDFile>{
        File("b.yaml", Definition("Pool", "{type: object, properties: {mode: {type: string, default: Never}}}")),
        File("notes.txt", "not a definition"),
        {.name = "sub.yaml", .text = "", .directory = true},
        File("a.yaml", Definition("Pool", "{type: object, properties: {mode: {type: string, default: Old}}}"))};
  });
  // Compilation is lazy: the kind counts as compiled only after the first DefaultAndValidate call
  // for it.
  EXPECT_FALSE(registry.Compiled("Pool"));
  crd::Value object = *crd::ParseJson(R"({"spec":{}})");
  EXPECT_TRUE(registry.DefaultAndValidate("Pool", object, nullptr).empty());
  // Later refers to the file name, not to the position in the list: b.yaml comes first in the
  // list, yet its default Never wins over Old from a.yaml.
  EXPECT_EQ(crd::ToJson(object), R"({"spec":{"mode":"Never"}})") << "a later file of a kind replaces an earlier one";
  EXPECT_TRUE(registry.Compiled("Pool"));
  crd::Value other = *crd::ParseJson(R"({"spec":{}})");
  // Other has no definition, so its object passes unchecked, and looking it up doesn't trigger a
  // second load.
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
  // The unconvertible schema gives properties as a list instead of a map, and the kind then goes
  // unchecked without an error. In the non-structural schema the property free has no type, which
  // costs the kind its defaults but not its validation.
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
    // The second call shows that the outcome of the first load is kept, failures included: results
    // stay the same and Loads remains 1.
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
      // The object arrives without mode, so finding it afterwards means the default was filled in.
      EXPECT_EQ(object.Find("spec")->Find("mode") != nullptr, c.defaulted) << c.name;
      crd::Value mistyped = *crd::ParseJson(R"({"spec":{"mode":5}})");
      // The number 5 can't satisfy type string, so errors come back exactly when the schema is in
      // use for validation.
      EXPECT_EQ(!registry.DefaultAndValidate("Pool", mistyped, nullptr).empty(), c.validated) << c.name;
    }
    EXPECT_EQ(registry.Loads(), 1) << c.name;
  }
  // When the source itself fails, the message speaks of reading the directory and ends with the
  // source's own error; a file that doesn't parse is named instead.
  CRDSchemaRegistry unreadable([]() -> Result<std::vector<CRDFile>> { return Error::New("gone"); });
  crd::Value object = *crd::ParseJson("{}");
  const auto errors = unreadable.DefaultAndValidate("Pool", object, nullptr);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].detail, "failed to load CRDs: failed to read embedded CRD directory: gone");
}

TEST(EmbeddedDefinitions, RulesTableAttachesToTheNodesItNames) {
  // The rule called own already sits on mode, which lets the test see where the table's rule for
  // the same node is placed.
  const std::string spec =
      "{type: object, properties: {uses: {type: array, items: {type: string}}, mode: {type: string, "
      "x-kubernetes-validations: [{rule: own, message: m, reason: FieldValueInvalid}]}}}";
  auto attached = [&](std::string table) {
    return internal::AllCRDs([&]() -> Result<std::vector<CRDFile>> {
      return std::vector<CRDFile>{File("a.yaml", Definition("Pool", spec)),
                                  File(std::string(internal::kValidationRulesFile), table)};
    });
  };
  // In the table's paths "." is the root of the schema, dotted names step through properties, and
  // [*] goes to the items of an array.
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
  // The rules are read from the converted schema, so AllCRDs must have attached them to the
  // unconverted one it returns.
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
  // A bad table fails the whole load. Kind and path are resolved even when the list of rules is
  // empty, and spec.mode[*] fails because mode is a string and has no items.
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

}  // namespace
}  // namespace nerova::validator::v3
