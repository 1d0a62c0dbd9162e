// lib/validator/v3/struct_rules.cc: the struct rules of the record types.

#include "lib/validator/v3/rules_internal.h"

namespace nerova::validator::v3::internal {

void RegisterStructRules(platform::validator::Validator& validator) {
  // The per-record cross-field checks register here, one call per record type.
  (void)validator;
}

}  // namespace nerova::validator::v3::internal
