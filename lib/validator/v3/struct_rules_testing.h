#pragma once
// lib/validator/v3/struct_rules_testing.h: the findings of a validation as the struct-rule tests
// compare them. Included only by the folder's tests.

#include "lib/errors/errors.h"
#include "lib/validator/v3/validator.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nerova::validator::v3::testing {

using Findings = std::vector<std::string>;

// Every field of the failure as "name = 'value' (reason)", or, with nameAndReason, as
// "name (reason)". Tag-rule failures are left out unless withTags: the tables here are about
// the struct rules, and some fixtures break a tag rule on purpose.
template <class T>
Findings FindingsOf(T& object, bool withTags = false, bool nameAndReason = false) {
  const Result<void> r = Validate(object);
  if (r) {
    return {};
  }
  const auto* validation = errors::As<errors::ErrorValidation>(r.error());
  if (validation == nullptr) {
    ADD_FAILURE() << "not an ErrorValidation: " << r.error().Message();
    return {};
  }
  Findings out;
  for (const errors::ErroredField& field : validation->ErroredFields()) {
    if (!withTags && field.reason.starts_with("Reason: failed to validate Field:")) {
      continue;
    }
    out.push_back(nameAndReason ? field.name + " (" + field.reason + ")" : field.String());
  }
  return out;
}

}  // namespace nerova::validator::v3::testing
