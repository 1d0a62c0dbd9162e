#pragma once
// lib/validator/v3/schema_internal.h: the schema layer's registry, behind the process-wide
// switch. Included only by lib/validator/v3/*.cc and the folder's tests.

#include "platform/validator/type_info.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nerova::validator::v3::internal {

/// One schema finding: the field path from the object's root ("spec.vxlanMode"; empty or
/// "<nil>" for the object itself), the detail text and the field error's body ("Required value").
struct SchemaFinding {
  std::string path{};
  std::string detail{};
  std::string body{};
};

/// The schemas of the resource kinds. Safe for concurrent use.
class SchemaRegistry {
 public:
  virtual ~SchemaRegistry() = default;
  /// Writes the defaults of kind's schema into object (a record of type) and gives the schema's
  /// findings; none for a kind without a schema.
  virtual std::vector<SchemaFinding> DefaultAndValidate(std::string_view kind, void* object,
                                                        const platform::validator::TypeInfo& type) const;
};

/// The installed registry; null while the layer is off.
std::shared_ptr<const SchemaRegistry> CurrentSchemaRegistry();
/// Installs registry (null switches the layer off), as SetCRDValidationEnabled does.
void InstallSchemaRegistryForTest(std::shared_ptr<const SchemaRegistry> registry);
/// Installs make()'s registry only when none is installed (the registry already installed keeps
/// what it has loaded and compiled).
void InstallSchemaRegistryIfNone(const std::function<std::shared_ptr<const SchemaRegistry>()>& make);

}  // namespace nerova::validator::v3::internal
