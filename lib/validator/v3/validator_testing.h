#pragma once
// lib/validator/v3/validator_testing.h: the fields of a validation failure, and a fixture with the
// schema layer on, for the folder's tests.

#include "lib/errors/errors.h"
#include "lib/std/errors/errors.h"
#include "lib/validator/v3/validator.h"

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

// Switches the layer on over the embedded files for one test, and off after it.
class SchemaLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCRDValidationEnabled(false);
    SetCRDValidationEnabled(true);
  }
  void TearDown() override { SetCRDValidationEnabled(false); }
};

}  // namespace nerova::validator::v3::testing
