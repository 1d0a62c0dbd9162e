#pragma once
// lib/validator/v3/rules_internal.h: the rules resource validation registers, and the instance
// that holds them. Included only by lib/validator/v3/*.cc and the folder's tests.

#include "platform/validator/validator.h"

#include <memory>
#include <string_view>
#include <vector>

namespace nerova::validator::v3::internal {

/// One tag rule with its name.
struct NamedTagRule {
  std::string_view name;
  platform::validator::TagRuleFn fn;
  platform::validator::TagRuleOptions options;
};

/// The 34 tag rules, in the order they are registered.
std::vector<NamedTagRule> TagRules();

/// Where the struct rules of the record types are registered, one per type.
void RegisterStructRules(platform::validator::Validator& validator);

/// A new validator holding the tag rules and the struct rules. A registration that fails is an
/// impossible state: "Failed to register validator %q" at panic level.
std::unique_ptr<platform::validator::Validator> NewValidator();

/// The process-wide instance Validate uses, made on first use and never changed.
const platform::validator::Validator& Instance();

/// Validate with a given instance (tests register struct rules of their own on a NewValidator).
Result<void> ValidateWith(const platform::validator::Validator& validator, platform::validator::Value object,
                          void* mutableObject, std::string_view kind);

}  // namespace nerova::validator::v3::internal
