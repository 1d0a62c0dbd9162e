/*
 * Feeds small YAML schemas and JSON objects through conversion, defaulting and validation and
 * compares the outcome with exact text. SchemaOf and ObjectOf turn the literals into a Schema and
 * a Value, and one shared schema, kPoolLike, serves the defaulting, validation and list-type
 * tests. The conversion test calls ConvertSchema and Structural separately, because some schemas
 * must pass the first and fail the second. The last test builds its findings by hand and looks
 * only at how they print.
 */
#include "platform/crd/schema.h"

#include <gtest/gtest.h>

namespace nerova::platform::crd {
namespace {

using k8s::field::ErrorType;

// For literals known to be valid. gtest's ASSERT macros need a function returning void, so the
// EXPECTs here record a failure but do not stop the dereference that follows.
std::shared_ptr<const Schema> SchemaOf(std::string_view yaml) {
  auto published = ParseYaml(yaml);
  EXPECT_TRUE(published) << published.error().Message();
  auto schema = ConvertSchema(*published);
  EXPECT_TRUE(schema) << schema.error().Message();
  return *schema;
}

Value ObjectOf(std::string_view json) {
  auto v = ParseJson(json);
  EXPECT_TRUE(v) << v.error().Message();
  return *v;
}

constexpr std::string_view kPoolLike = R"(
type: object
required: [spec]
properties:
  spec:
    type: object
    required: [cidr]
    properties:
      cidr: {type: string, format: cidr, maxLength: 18}
      mode: {type: string, enum: [Never, Always], default: Never}
      blockSize: {type: integer, minimum: 20, maximum: 32}
      port: {x-kubernetes-int-or-string: true}
      uses: {type: array, maxItems: 2, uniqueItems: true, items: {type: string}}
      peers:
        type: array
        x-kubernetes-list-type: map
        x-kubernetes-list-map-keys: [name]
        items:
          type: object
          properties:
            name: {type: string}
            state: {type: string, default: up}
      tags: {type: array, x-kubernetes-list-type: set, items: {type: string, pattern: '^[a-z]+$'}}
      choice: {type: object, minProperties: 1, maxProperties: 1, properties: {a: {type: string}, b: {type: string}}}
)";

TEST(StructuralDefaulting, FillsAbsentFieldsOfPresentObjectsAndArrayItems) {
  const auto schema = SchemaOf(kPoolLike);
  // The first peer lacks state and receives "up", while the second keeps its own "down". In spec,
  // mode is filled in, but blockSize has no default and must stay absent.
  Value object = ObjectOf(R"({"spec":{"cidr":"10.0.0.0/16","peers":[{"name":"a"},{"name":"b","state":"down"}]}})");
  ApplyDefaults(*schema, object);
  EXPECT_EQ(ToJson(object),
            R"({"spec":{"cidr":"10.0.0.0/16","mode":"Never","peers":[{"name":"a","state":"up"},{"name":"b","state":"down"}]}})");
  // spec is absent and has no default of its own, so it is not created just to hold the default of
  // mode.
  Value noSpec = ObjectOf("{}");
  ApplyDefaults(*schema, noSpec);
  EXPECT_EQ(ToJson(noSpec), "{}");
}

TEST(OpenAPIValidation, ReportsEachFailureInTheServersWording) {
  const auto schema = SchemaOf(kPoolLike);
  struct Case {
    std::string_view spec;
    ErrorType type;
    std::string_view path;
    std::string_view detail;
  };
  const Case cases[] = {
      {R"({})", ErrorType::kRequired, "spec.cidr", "spec.cidr in body is required"},
      {R"({"cidr":"10.0.0.0/255"})", ErrorType::kInvalid, "spec.cidr", "spec.cidr in body must be of type cidr"},
      {R"({"cidr":"1000:1000:1000::0/64"})", ErrorType::kTooLong, "spec.cidr",
       "spec.cidr in body should be at most 18 chars long"},
      {R"({"cidr":"10.0.0.0/8","mode":"Sometimes"})", ErrorType::kNotSupported, "spec.mode",
       "spec.mode in body should be one of [Never Always]"},
      {R"({"cidr":"10.0.0.0/8","blockSize":19})", ErrorType::kInvalid, "spec.blockSize",
       "spec.blockSize in body should be greater than or equal to 20"},
      {R"({"cidr":"10.0.0.0/8","blockSize":33})", ErrorType::kInvalid, "spec.blockSize",
       "spec.blockSize in body should be less than or equal to 32"},
      {R"({"cidr":"10.0.0.0/8","blockSize":"26"})", ErrorType::kInvalid, "spec.blockSize",
       R"(spec.blockSize in body must be of type integer: "string")"},
      {R"({"cidr":"10.0.0.0/8","blockSize":26.5})", ErrorType::kInvalid, "spec.blockSize",
       R"(spec.blockSize in body must be of type integer: "number")"},
      {R"({"cidr":"10.0.0.0/8","port":true})", ErrorType::kInvalid, "spec.port",
       R"(spec.port in body must be of type integer,string: "boolean")"},
      {R"({"cidr":"10.0.0.0/8","uses":["a","b","c"]})", ErrorType::kTooMany, "spec.uses",
       "spec.uses in body should have at most 2 items"},
      {R"({"cidr":"10.0.0.0/8","uses":["a","a"]})", ErrorType::kDuplicate, "spec.uses",
       "spec.uses in body shouldn't contain duplicates"},
      {R"({"cidr":"10.0.0.0/8","tags":["ok","No"]})", ErrorType::kInvalid, "spec.tags[1]",
       "spec.tags[1] in body should match '^[a-z]+$'"},
      {R"({"cidr":"10.0.0.0/8","choice":{"a":"x","b":"y"}})", ErrorType::kTooMany, "spec.choice",
       "spec.choice in body should have at most 1 properties"},
      {R"({"cidr":"10.0.0.0/8","choice":{}})", ErrorType::kInvalid, "spec.choice",
       "spec.choice in body should have at least 1 properties"},
  };
  for (const Case& c : cases) {
    const Value object = ObjectOf(std::string(R"({"spec":)") + std::string(c.spec) + "}");
    const auto errors = ValidateSchema(*schema, object);
    // Guards the errors[0] reads below and proves that the row triggers no second finding.
    ASSERT_EQ(errors.size(), 1u) << c.spec;
    EXPECT_EQ(errors[0].type, c.type) << c.spec;
    EXPECT_EQ(errors[0].path, c.path) << c.spec;
    EXPECT_EQ(errors[0].detail, c.detail) << c.spec;
  }
  // port takes both a number and a string. mode is missing in these objects and no defaults were
  // applied, which is fine because only cidr is required.
  EXPECT_TRUE(ValidateSchema(*schema, ObjectOf(R"({"spec":{"cidr":"10.0.0.0/8","port":80,"uses":["a"]}})")).empty());
  EXPECT_TRUE(ValidateSchema(*schema, ObjectOf(R"({"spec":{"cidr":"10.0.0.0/8","port":"http"}})")).empty());
  EXPECT_TRUE(ValidateSchema(*schema, ObjectOf(R"({"spec":{"cidr":"10.0.0.0/8","choice":{"b":"y"}}})")).empty());
}

TEST(ListTypeChecks, SetsAndMapListsRefuseRepeatedEntries) {
  const auto schema = SchemaOf(kPoolLike);
  // The two x entries differ in state, yet they collide because name is the only key, and the
  // finding shows just that key. The index is that of the repeat, not of the first entry. peers is
  // reported before tags although the JSON has tags first: findings follow the iteration order of
  // the parsed object, not the input text.
  const auto errors = ValidateListTypes(
      *schema, ObjectOf(R"({"spec":{"tags":["a","b","a"],"peers":[{"name":"x"},{"name":"y"},{"name":"x","state":"down"}]}})"));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].path, "spec.peers[2]");
  EXPECT_EQ(errors[0].Body(), R"(Duplicate value: {"name":"x"})");
  EXPECT_EQ(errors[1].path, "spec.tags[2]");
  EXPECT_EQ(errors[1].Body(), R"(Duplicate value: "a")");
}

TEST(SchemaConversion, RefusesMistypedKeywordsAndNonStructuralSchemas) {
  // In turn: properties given as a list, an unknown type name, a pattern RE2 cannot compile, a
  // negative length and an unknown keyword. All are valid YAML, so the refusal has to come from
  // ConvertSchema.
  for (const std::string_view bad : {"type: object\nproperties: [a]\n", "type: thing\n", "pattern: '(['\n",
                                     "type: object\nmaxLength: -1\n", "frobnicate: 1\n"}) {
    auto published = ParseYaml(bad);
    ASSERT_TRUE(published) << bad;
    EXPECT_FALSE(ConvertSchema(*published)) << bad;
  }
  // Conversion accepts a property without a type; Structural is the step that refuses it and names
  // the node.
  auto untyped = ConvertSchema(*ParseYaml("type: object\nproperties:\n  spec: {description: x}\n"));
  ASSERT_TRUE(untyped);
  auto structural = Structural(*untyped);
  ASSERT_FALSE(structural);
  EXPECT_NE(structural.error().Message().find("openAPIV3Schema.properties[spec].type: Required value"),
            std::string::npos);
  // The default x is a string on an integer node, which again only Structural notices.
  auto badDefault = ConvertSchema(*ParseYaml("type: object\nproperties:\n  n: {type: integer, default: x}\n"));
  ASSERT_TRUE(badDefault);
  EXPECT_FALSE(Structural(*badDefault));
}

TEST(FieldErrors, BodyShowsTheBadValueWhereTheTypeCarriesOne) {
  using k8s::field::FieldError;
  // A bad value is supplied here on purpose to show that a kRequired finding leaves it out of its
  // text.
  EXPECT_EQ((FieldError{.type = ErrorType::kRequired, .path = "spec.cidr", .badValue = "\"\""}).Body(), "Required value");
  EXPECT_EQ((FieldError{.type = ErrorType::kInvalid, .path = "spec.x", .badValue = "\"y\"", .detail = "bad"}).Error(),
            R"(spec.x: Invalid value: "y": bad)");
  // With no path the message starts directly with the kind of error, without a leading colon.
  EXPECT_EQ((FieldError{.type = ErrorType::kInternal, .detail = "boom"}).Error(), "Internal error: boom");
}

}  // namespace
}  // namespace nerova::platform::crd
