#pragma once
// api/config/crd/gen/generate.h: the generator of the resource definition files of
// api/config/crd from the records' JSON descriptors.
//
//   GenerateDefinitions()   every definition file's name and text, in name order
//
// Each kind's schema is its record's: every JSON key with its type (schema_of.h), so fields the
// records do not know are pruned. On top of that come the constraints of constraints.yaml
// (defaults, limits, enumerations, patterns and required fields, by kind and schema path) and,
// for the agent configuration, the columns of api/tovak_configuration_fields.inc. A constraint
// on a path that the record does not have fails the generation, so a renamed or removed field
// cannot leave a stale constraint behind. The committed files are held to this output by the
// generator's golden test.

#include "api/config/crd/gen/yaml_tree.h"
#include "lib/std/errors/errors.h"

#include <string>
#include <string_view>
#include <vector>

namespace nerova::api::crd::gen {

struct GeneratedFile {
  /// "nerova.dev_ippools.yaml".
  std::string name;
  std::string text;
};

/// The definition files, in name order.
Result<std::vector<GeneratedFile>> GenerateDefinitions();

/// The constraints of one kind applied to its schema: for each schema path ("spec.cidr",
/// "spec.ingress[*]", "." for the root) the keywords set on that node; a null keyword removes
/// the one the record gave.
Result<void> ApplyConstraints(std::string_view kind, const platform::crd::Value& constraints, Yaml& schema);

namespace internal {

/// One kind's schema as its record describes it (the openAPIV3Schema root).
struct KindSchema {
  std::string_view kind;
  Yaml (*schema)();
};

// The kinds of each generator source.
std::vector<KindSchema> PolicyKindSchemas();
std::vector<KindSchema> NetworkKindSchemas();
std::vector<KindSchema> ConfigurationKindSchemas();
std::vector<KindSchema> TovakConfigurationKindSchemas();

/// Sets the agent configuration's `spec` fields from the schema columns of its field table.
Result<void> ApplyTovakConfigurationColumns(Yaml& schema);

/// The schema node at path, or null.
Yaml* NodeAt(Yaml& schema, std::string_view path);

/// The root schema of kind K: its typed members, metadata and `spec` required.
Yaml RootSchema(Yaml record);

}  // namespace internal
}  // namespace nerova::api::crd::gen
