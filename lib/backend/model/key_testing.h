#pragma once
// lib/backend/model/key_testing.h: checks the model's tests share.
//
//   ExpectMissingIdentifier(key.DefaultPath(), "name");

#include "lib/errors/errors.h"
#include "lib/std/errors/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace nerova::backend::model {

/// result is the insufficient-identifiers error naming the field `name`.
inline void ExpectMissingIdentifier(const stdx::errors::Result<std::string>& result, std::string_view name) {
  ASSERT_FALSE(result);
  const auto* insufficient = errors::As<errors::ErrorInsufficientIdentifiers>(result.error());
  ASSERT_NE(insufficient, nullptr) << result.error();
  EXPECT_EQ(insufficient->Name(), name);
}

}  // namespace nerova::backend::model
