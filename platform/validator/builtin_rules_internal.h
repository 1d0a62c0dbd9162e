#pragma once
// platform/validator/builtin_rules_internal.h: the rules every validator instance starts with.
// Included only by platform/validator/*.cc.

namespace nerova::platform::validator {
class Validator;
}  // namespace nerova::platform::validator

namespace nerova::platform::validator::internal {

/// Registers oneof, gt, gte, lt, lte, unique and ip.
void RegisterBuiltinRules(Validator& validator);

}  // namespace nerova::platform::validator::internal
