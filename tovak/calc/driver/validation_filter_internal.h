#pragma once
// tovak/calc/driver/validation_filter_internal.h: the validators of the filter, by the type a stored
// value holds. Included only by tovak/calc/validation_filter*.cc.
//
// Each table compiles its validators in files of their own, so that no one file builds the
// descriptions of every record.

#include "lib/backend/model/key.h"
#include "lib/std/errors/errors.h"
#include "lib/validator/v3/validator.h"

#include <absl/container/flat_hash_map.h>

#include <typeindex>

namespace nerova::tovak::calc::internal {

/// Validates the record a value holds (the value holds the table's type).
using ValueValidator = Result<void> (*)(const backend::model::Value& value);
using ValidatorTable = absl::flat_hash_map<std::type_index, ValueValidator>;

/// The resource validator for every resource kind the datastore registers.
const ValidatorTable& ResourceValidators();
/// Adds the network, address and internal kinds' entries (compiled apart).
void AddNetworkResourceValidators(ValidatorTable& table);
/// Adds the policy kinds' entries (compiled apart: their records are large).
void AddPolicyResourceValidators(ValidatorTable& table);

// The validator may write defaults into what it checks, and a stored value is shared and never
// changed: it checks a copy.
template <class T>
Result<void> ValidateResourceCopy(const backend::model::Value& value) {
  T copy = *value.Get<T>();
  return validator::v3::Validate(copy);
}

template <class... T>
ValidatorTable ResourceTableOf() {
  return ValidatorTable{{std::type_index(typeid(T)), &ValidateResourceCopy<T>}...};
}
/// The legacy v1 validator for every v1 model value.
const ValidatorTable& ModelValidators();

}  // namespace nerova::tovak::calc::internal
