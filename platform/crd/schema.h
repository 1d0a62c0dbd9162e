#pragma once
// platform/crd/schema.h: resource definitions and the schemas of their versions.
//
//   CustomResourceDefinition  a definition file's record: group, names, scope, versions
//   DecodeCustomResourceDefinition  a YAML or JSON definition file to its record
//   Schema                    the internal form of a version's OpenAPI v3 schema
//   ConvertSchema             the published schema (generic form) to the internal form
//   Structural                the structural schema: every node typed, or int-or-string, or
//                             keeping unknown fields; built only from such a schema
//   ApplyDefaults             structural defaulting: absent fields with a default get it,
//                             wherever their enclosing object is present, array items included
//   ValidateSchema            OpenAPI validation: findings in the API server's wording
//   ValidateListTypes         entries of a set distinct, entries of a map list distinct by key
//
// Schemas are read only after they are built, so one may serve any number of threads.

#include "lib/std/errors/errors.h"
#include "platform/crd/value.h"
#include "platform/k8s/field/field.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace nerova::platform::crd {

/// One rule of a schema node, kept for the rule evaluator.
struct ValidationRule {
  std::string rule;
  std::string message;
  std::string reason;
};

/// One node of a schema in internal form.
struct Schema {
  std::string type;  // "object", "array", "string", "integer", "number", "boolean" or empty
  std::vector<std::pair<std::string, std::shared_ptr<const Schema>>> properties;
  std::vector<std::string> required;
  std::shared_ptr<const Schema> items;
  std::shared_ptr<const Schema> additionalProperties;
  std::vector<Value> enumValues;
  std::string pattern;
  std::shared_ptr<const re2::RE2> compiledPattern;
  std::string format;
  std::optional<double> minimum, maximum;
  bool exclusiveMinimum = false, exclusiveMaximum = false;
  std::optional<int64_t> minLength, maxLength, minItems, maxItems, minProperties, maxProperties;
  bool uniqueItems = false;
  bool nullable = false;
  std::optional<Value> defaultValue;
  bool intOrString = false;
  bool preserveUnknownFields = false;
  bool embeddedResource = false;
  std::string listType;  // "atomic", "set", "map" or empty
  std::vector<std::string> listMapKeys;
  std::vector<ValidationRule> validations;

  const Schema* Property(std::string_view name) const;
};

struct CRDNames {
  std::string kind, listKind, plural, singular;
};

struct CRDVersion {
  std::string name;
  bool served = false;
  bool storage = false;
  /// The version's schema.openAPIV3Schema in generic form; none when the version has none.
  std::optional<Value> openAPIV3Schema;
  bool statusSubresource = false;
};

struct CustomResourceDefinition {
  std::string apiVersion, kind, name;
  std::string group;
  CRDNames names;
  std::string scope;
  std::vector<CRDVersion> versions;
};

/// One step of a schema path: a property, and whether the path goes on into its list's items.
struct SchemaPathStep {
  std::string_view property;
  bool items = false;
};

/// The steps of a schema path as findings name fields, "spec.ingress[*].source" ("[*]" steps
/// into a list's items); "." is the root, with no steps. Fails on an empty step.
Result<std::vector<SchemaPathStep>> ParseSchemaPath(std::string_view path);

/// A definition file to its record; fails naming what is missing or mistyped.
Result<CustomResourceDefinition> DecodeCustomResourceDefinition(std::string_view text);

/// The published schema to its internal form: fails on a keyword of the wrong type, an
/// unknown type, or a pattern that does not compile.
Result<std::shared_ptr<const Schema>> ConvertSchema(const Value& published);

/// The structural form of schema: fails naming the first node that has no type while neither
/// int-or-string nor keeping unknown fields, or a default that does not fit its node.
Result<std::shared_ptr<const Schema>> Structural(std::shared_ptr<const Schema> schema);

/// Whether value has the JSON type schema names (any type when it names none).
bool HasSchemaType(const Schema& schema, const Value& value);

/// Writes schema's defaults into object (see the header comment).
void ApplyDefaults(const Schema& schema, Value& object);

/// The findings of OpenAPI validation of object, in document order.
k8s::field::ErrorList ValidateSchema(const Schema& schema, const Value& object);

/// The metadata of embedded resources (objects the schema marks so) must be objects; the object
/// itself is not treated as a resource root.
k8s::field::ErrorList ValidateEmbeddedMetadata(const Schema& schema, const Value& object);

/// The list-type checks, each list checked in linear time.
k8s::field::ErrorList ValidateListTypes(const Schema& schema, const Value& object);

}  // namespace nerova::platform::crd
