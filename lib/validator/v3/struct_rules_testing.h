#pragma once
// lib/validator/v3/struct_rules_testing.h: the findings of a validation as the struct-rule tests
// compare them. Included only by the folder's tests.

#include "lib/errors/errors.h"
#include "lib/validator/v3/validator.h"
#include "tests/support/validation.h"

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
  const auto structRuleOnly = [](const errors::ErroredField& field) {
    return !field.reason.starts_with("Reason: failed to validate Field:");
  };
  return tests::ValidationFindings(Validate(object),
                                   nameAndReason ? tests::FindingForm::kNameReason : tests::FindingForm::kNameValueReason,
                                   withTags ? nullptr : +structRuleOnly);
}

}  // namespace nerova::validator::v3::testing
