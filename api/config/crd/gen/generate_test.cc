/*
 * Tests the definition generator from its parts up to its finished files. The generated documents
 * are compared with the committed ones, a made-up record shows how field types turn into schema
 * types, and a real pool schema is used to try constraints that apply and constraints that must be
 * refused.
 */
#include "api/config/crd/gen/generate.h"
#include "api/config/crd/gen/schema_of.h"
#include "api/ippool.h"
#include "tests/support/golden.h"
#include "tests/support/results.h"

#include <gtest/gtest.h>

namespace nerova::api::crd::gen {
namespace {

TEST(GeneratedDefinitions, MatchTheCommittedFiles) {
  auto files = GenerateDefinitions();
  ASSERT_OK(files);
  // The loop below looks only at files that were returned, so a kind missing from the output would
  // go unnoticed without this count. Adding or removing a kind means changing the number.
  ASSERT_EQ(files->size(), 22u);
  for (const GeneratedFile& file : *files) {
    EXPECT_GOLDEN("api/config/crd/" + file.name, file.text);
  }
}

// Inlined into Sample below, so its origin key is expected beside Sample's own keys and not under
// a "base" property.
struct Base {
  std::string origin{};
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Base", json::Field("origin", &Base::origin, json::kOmitEmpty));
  }
};

struct Sample {
  Base base{};
  platform::k8s::meta::ObjectMeta meta{};
  std::string name{};
  std::optional<bool> enabled{};
  // Optional like enabled above, but declared without kOmitEmpty. The expected schema marks limit
  // as nullable and enabled as not, so the two fields together pin that difference.
  std::optional<int64_t> limit{};
  double ratio = 0;
  // The elements are optional as well as the list. Only the elements come out nullable, since the
  // list itself is declared with kOmitEmpty.
  std::optional<std::vector<std::optional<int64_t>>> slots{};
  std::optional<std::map<std::string, std::string>> labels{};
  numorstring::Protocol protocol{};
  numorstring::ASNumber as{};
  platform::k8s::meta::Time since{};
  api::IptablesBackend backend{};
  stdx::json::RawJson free{};
  static constexpr auto JsonFields() {
    namespace json = stdx::json;
    return json::Fields("Sample", json::Inline(&Sample::base), json::Field("metadata", &Sample::meta),
                        json::Field("name", &Sample::name), json::Field("enabled", &Sample::enabled, json::kOmitEmpty),
                        json::Field("limit", &Sample::limit), json::Field("ratio", &Sample::ratio),
                        json::Field("slots", &Sample::slots, json::kOmitEmpty),
                        json::Field("labels", &Sample::labels, json::kOmitEmpty),
                        json::Field("protocol", &Sample::protocol), json::Field("as", &Sample::as),
                        json::Field("since", &Sample::since), json::Field("backend", &Sample::backend),
                        json::Field("free", &Sample::free));
  }
};

// Every JSON key of a record becomes a property with its JSON type, in declaration order.
TEST(SchemaOf, EveryKeyWithItsJsonType) {
  EXPECT_EQ(WriteYaml(SchemaOf<Sample>()), R"(type: "object"
properties:
  origin:
    type: "string"
  metadata:
    type: "object"
  name:
    type: "string"
  enabled:
    type: "boolean"
  limit:
    type: "integer"
    nullable: true
  ratio:
    type: "number"
  slots:
    type: "array"
    items:
      type: "integer"
      nullable: true
  labels:
    type: "object"
    additionalProperties:
      type: "string"
  protocol:
    x-kubernetes-int-or-string: true
  as:
    type: "integer"
    minimum: 0
    maximum: 4294967295
  since:
    type: "string"
    nullable: true
  backend:
    type: "string"
    pattern: "^(?i)(Legacy|NFT|Auto)?$"
  free:
    x-kubernetes-preserve-unknown-fields: true
)");
}

TEST(ApplyConstraints, SetsAndRemovesKeywordsAndRefusesStalePaths) {
  Yaml schema = internal::RootSchema(SchemaOf<api::IPPool>());
  // Covers a plain field, an array element, the removal of a keyword with null, and "." for the
  // root node.
  auto constraints = platform::crd::ParseYaml(R"yaml(
"spec.cidr": {maxLength: 49, format: cidr}
"spec.allowedUses[*]": {enum: [Workload]}
"status.conditions[*].lastTransitionTime": {nullable: null}
".": {x-kubernetes-validations: [{rule: "true"}]}
)yaml");
  ASSERT_OK(constraints);
  ASSERT_OK(ApplyConstraints("IPPool", *constraints, schema));
  // Scalars are held as text in the tree, hence the comparison with "49" and not with a number.
  EXPECT_EQ(internal::NodeAt(schema, "spec.cidr")->Find("maxLength")->scalar(), "49");
  EXPECT_EQ(internal::NodeAt(schema, "spec.allowedUses[*]")->Find("enum")->items().size(), 1u);
  EXPECT_EQ(internal::NodeAt(schema, "status.conditions[*].lastTransitionTime")->Find("nullable"), nullptr);
  EXPECT_NE(schema.Find("x-kubernetes-validations"), nullptr);

  // Each text must fail with its exact message. "spec.cidr[*]" names a field that exists but is
  // not an array, so the step into its elements finds nothing and is reported like an unknown
  // field.
  for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
           {R"("spec.poolName": {maxLength: 1})", "IPPool: the record has no field at spec.poolName"},
           {R"("spec.cidr[*]": {maxLength: 1})", "IPPool: the record has no field at spec.cidr[*]"},
           {R"("spec": {properties: {}})", "IPPool spec: properties come from the record"},
           {R"("spec": [1])", "IPPool spec: expected keywords"},
       }) {
    auto stale = platform::crd::ParseYaml(text);
    ASSERT_OK(stale);
    Result<void> applied = ApplyConstraints("IPPool", *stale, schema);
    ASSERT_FALSE(applied) << text;
    EXPECT_EQ(applied.error().Message(), error);
  }
}

}  // namespace
}  // namespace nerova::api::crd::gen
