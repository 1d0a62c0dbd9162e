#pragma once
// lib/validator/v3/validator_testing.h: the fields of a validation failure, for the folder's tests.

#include "lib/errors/errors.h"
#include "lib/std/errors/errors.h"

#include <gtest/gtest.h>

#include <vector>

namespace nerova::validator::v3::testing {

// The fields of a validation failure, or a test failure when r is something else.
inline std::vector<errors::ErroredField> FieldsOf(const Result<void>& r) {
  if (r) {
    ADD_FAILURE() << "expected a validation failure";
    return {};
  }
  const auto* validation = errors::As<errors::ErrorValidation>(r.error());
  if (validation == nullptr) {
    ADD_FAILURE() << "not an ErrorValidation: " << r.error();
    return {};
  }
  return validation->ErroredFields();
}

}  // namespace nerova::validator::v3::testing
