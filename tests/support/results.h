#pragma once
// tests/support/results.h: test assertions over Result values, each printing the error it met.
//
//   EXPECT_OK(client->Put(ctx, "/a", "1"));                 // Result<void> or Result<T>
//   ASSERT_OK(written);                                      // ends the test on an error
//   NEROVA_ASSERT_OK_AND_ASSIGN(auto pool, LoadPool(path));  // binds the value, or ends the test
//
// NEROVA_ASSERT_OK_AND_ASSIGN declares a hidden local and returns from the enclosing function on
// failure, so it belongs in a function returning void (a test body, SetUp, a void helper) and
// on a line of its own; the bound name may be a new declaration or an existing variable.

#include "lib/std/errors/errors.h"

#include <gtest/gtest.h>

#include <utility>

namespace nerova::tests::internal {

// Success when result holds a value; otherwise a failure naming the expression and the error.
template <class T>
::testing::AssertionResult ResultIsOk(const char* expression, const Result<T>& result) {
  if (result.ok()) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << expression << " failed: " << result.error();
}

}  // namespace nerova::tests::internal

/// Fails the test (and goes on) when the Result expression holds an error, printing it.
#define EXPECT_OK(expr) EXPECT_PRED_FORMAT1(::nerova::tests::internal::ResultIsOk, expr)

/// Fails and ends the test when the Result expression holds an error, printing it.
#define ASSERT_OK(expr) ASSERT_PRED_FORMAT1(::nerova::tests::internal::ResultIsOk, expr)

/// Evaluates the Result expression once; on a value, moves it into lhs, else ends the test
/// with the error.
#define NEROVA_ASSERT_OK_AND_ASSIGN(lhs, expr) \
  NEROVA_ASSERT_OK_AND_ASSIGN_IMPL(NEROVA_TRY_CONCAT(nerova_assert_ok_, __LINE__), lhs, expr)
#define NEROVA_ASSERT_OK_AND_ASSIGN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                                      \
  if (!tmp.ok()) GTEST_FAIL() << #expr " failed: " << tmp.error(); \
  lhs = std::move(tmp).value()
