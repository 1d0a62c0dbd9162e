// lib/validator/v3/struct_rules.cc: the struct rules of the record types, registered family by
// family (each family compiles in a file of its own).

#include "lib/validator/v3/rules_internal.h"
#include "lib/validator/v3/struct_rules_internal.h"

namespace nerova::validator::v3::internal {

void RegisterStructRules(platform::validator::Validator& validator) {
  RegisterMetadataRules(validator);
  RegisterRuleRules(validator);
  RegisterResourceRules(validator);
}

}  // namespace nerova::validator::v3::internal
